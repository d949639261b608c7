#!/usr/bin/env bash
# Builds frameburst for Linux and, with MinGW-w64, for Windows, and runs both on the same table of
# inputs: the Linux build natively, frameburst.exe under Wine, each case in a directory of its own
# per build. Every output file, standard output, standard error and the exit status must be equal
# byte for byte. Prints one line per case; the exit status is 0 only when every case is equal.
#
#   scripts/windows-compare.sh [--work DIR] [--keep]
#
#   --work DIR   where the inputs and the case directories go (default: a new directory in /tmp);
#                the input beyond 4 GiB is sparse and its outputs are checksummed and removed as
#                they appear; a stack of it takes its 4.3 GB while it is written, so a run needs
#                that much free disk
#   --keep       keep the work directory
#
# Compressed files (--compress) are compared decoded: the Linux build compresses with ISA-L and
# libdeflate, frameburst.exe with zlib, so their strips differ in their bytes but must decode to
# the same pixels, page by page, and everything else about the files must be the same: every tag of every
# page, but for the places and sizes of the strips and the places of the directories, which
# follow from the compressed sizes. So are the chunks of a compressed Zarr store (--zarr): each must
# be one whole zlib stream, and the two sides' chunks must decode to the same samples.
#
# A case's output directory is compared as a tree, with everything in it: the names of its files
# and directories at every depth (a Zarr store's chunks lie three levels down) and the bytes of
# every file.
#
# Needs cmake, g++, g++-mingw-w64-x86-64-posix, libz-mingw-w64-dev, wine, wine64, libtiff-tools
# and python3 (Debian packages). Builds in build-compare-linux/ and build-windows/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

work=""
keep=0
while [ $# -gt 0 ]; do
    case "$1" in
        --work) work=$2; shift 2 ;;
        --keep) keep=1; shift ;;
        *) echo "usage: scripts/windows-compare.sh [--work DIR] [--keep]" >&2; exit 2 ;;
    esac
done

started=$(date +%s)

echo "== building for Linux (build-compare-linux/) and Windows (build-windows/)"
cmake -S . -B build-compare-linux -DFRAMEBURST_TESTS=OFF >/dev/null
cmake --build build-compare-linux -j"$(nproc)" --target frameburst hisgen >/dev/null
toolchain=()
[ -e build-windows/CMakeCache.txt ] || toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake)
cmake -S . -B build-windows "${toolchain[@]}" -DFRAMEBURST_TESTS=OFF >/dev/null
cmake --build build-windows -j"$(nproc)" --target frameburst >/dev/null
linux_bin=$root/build-compare-linux/frameburst
hisgen=$root/build-compare-linux/hisgen
windows_exe=$root/build-windows/frameburst.exe

# Wine: no debugging output; names and the command line are UTF-8 on the Linux side.
export WINEDEBUG=-all
export LC_ALL=C.UTF-8
wine wineboot --init >/dev/null 2>&1 || true  # creates the prefix on the first start
wineserver --persistent=60 >/dev/null 2>&1 || true

if [ -z "$work" ]; then
    work=$(mktemp -d /tmp/frameburst-windows-compare.XXXXXX)
else
    rm -rf "$work"
    mkdir -p "$work"
fi
work=$(cd "$work" && pwd)
cleanup() {
    if [ "$keep" = 0 ]; then
        rm -rf "$work"
    fi
}
trap cleanup EXIT

# ---- inputs ------------------------------------------------------------------------------------
in=$work/in
mkdir -p "$in"
gen() { "$hisgen" "$@"; }
# Overwrites bytes at OFFSET of FILE with the bytes of the printf format TEXT.
patch_bytes() { printf "$3" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none; }

gen "$in/16bit.his" --frames 4 --width 64 --height 48 --comment "sixteen-bit frames"
gen "$in/12bit.his" --frames 4 --width 64 --height 48 --type 6 --comment "packed"
gen "$in/announces-10000.his" --frames 3 --width 5 --height 3 --announce 10000
gen "$in/12bit-odd.his" --frames 3 --width 5 --height 3 --type 6
gen "$in/12bit-odd-1x1.his" --frames 2 --width 1 --height 1 --type 6
gen "$in/strips.his" --frames 2 --width 300 --height 41  # several strips, odd row count
# Comments that the record must escape: quotes, a backslash, a tab, control bytes, and bytes
# that are not UTF-8.
gen "$in/awkward-comments.his" --frames 3 --width 8 --height 6 \
    --comment $'say "hi"\\ tab\there \x01\x1f cr\r lf\n \xe4\xff exposure=1'
frame16=$((64 + 18 + 64 * 48 * 2))   # one frame of 16bit.his
frame12=$((64 + 6 + 64 * 48 * 3 / 2)) # one frame of 12bit.his
head -c 30 "$in/16bit.his" >"$in/cut-first-header.his"
head -c $((64 + 5)) "$in/16bit.his" >"$in/cut-first-comment.his"
head -c $((frame16 + 40)) "$in/16bit.his" >"$in/cut-later-header.his"
head -c $((frame16 + 64 + 7)) "$in/16bit.his" >"$in/cut-later-comment.his"
head -c $((2 * frame16 + 64 + 18 + 1001)) "$in/16bit.his" >"$in/cut-pixels-16bit.his"
head -c $((frame12 + 64 + 6 + 1001)) "$in/12bit.his" >"$in/cut-pixels-12bit.his"
cp "$in/16bit.his" "$in/bad-im-first.his"
patch_bytes "$in/bad-im-first.his" 0 'XM'
cp "$in/16bit.his" "$in/bad-im-later.his"
patch_bytes "$in/bad-im-later.his" "$((2 * frame16))" 'IX'
cp "$in/16bit.his" "$in/negative-width.his"
patch_bytes "$in/negative-width.his" 4 '\375\377'
cp "$in/16bit.his" "$in/negative-height.his"
patch_bytes "$in/negative-height.his" 6 '\375\377'
cp "$in/16bit.his" "$in/negative-comment.his"
patch_bytes "$in/negative-comment.his" 2 '\376\377'
cp "$in/16bit.his" "$in/negative-comment-later.his"
patch_bytes "$in/negative-comment-later.his" "$((frame16 + 2))" '\376\377'
cp "$in/16bit.his" "$in/zero-width.his"
patch_bytes "$in/zero-width.his" 4 '\000\000'
cp "$in/16bit.his" "$in/zero-height.his"
patch_bytes "$in/zero-height.his" 6 '\000\000'
cp "$in/16bit.his" "$in/unsupported-type.his"
patch_bytes "$in/unsupported-type.his" 12 '\003\000'
cp "$in/16bit.his" "$in/unsupported-type-later.his"
patch_bytes "$in/unsupported-type-later.his" "$((frame16 + 12))" '\003\000'
gen "$in/other-size.part1" --frames 2 --width 64 --height 48
gen "$in/other-size.part2" --frames 1 --width 32 --height 48
cat "$in/other-size.part1" "$in/other-size.part2" >"$in/other-size-later.his"
rm "$in/other-size.part1" "$in/other-size.part2"
cp "$in/16bit.his" "$in/Messung_ä_日本.his"
# An input path of exactly 1000 characters, as given on the command line from a case directory.
long_dir=$in/long
long_arg=../../in/long
for part in a b c d; do
    segment=$(printf "%0200d" 0 | tr 0 "$part")
    long_dir=$long_dir/$segment
    long_arg=$long_arg/$segment
done
mkdir -p "$long_dir"
pad=$((1000 - ${#long_arg} - 1 - 4))
long_name=$(printf "%0${pad}d" 0 | tr 0 n).his
long_arg=$long_arg/$long_name
cp "$in/12bit.his" "$long_dir/$long_name"
# Twelve frames to choose from: small ones, which come with their headers through the stream, and
# larger packed 12-bit ones in two pieces each, read at their offsets (through the stream when
# they come from a pipe). Two cuts in the larger ones' pixel data: in frame 6, which
# --frames 2-11 --every 3 passes over, and in the second piece of frame 8, which it converts.
gen "$in/12-frames.his" --frames 12 --width 40 --height 30 --comment "twelve"
gen "$in/12-large-frames.his" --frames 12 --width 400 --height 330 --type 6 --comment "large"
frame_large=$((64 + 5 + 400 * 330 * 3 / 2))
head -c $((5 * frame_large + 64 + 5 + 12345)) "$in/12-large-frames.his" >"$in/cut-large-6.his"
head -c $((7 * frame_large + 64 + 5 + 197001)) "$in/12-large-frames.his" >"$in/cut-large-8.his"
# A file read as the standard input from where it stands, 7 bytes in: what comes before is no part
# of the sequence.
{ printf 'skip me'; cat "$in/16bit.his"; } >"$in/after-7-bytes.his"
# No sequence of frames at all: a text file given as the input.
printf 'Measurement notes, 12 December: four frames at 64 x 48 pixels, sixteen bits each.\n' \
    >"$in/notes.txt"
# What a write that stopped in the middle leaves: the first half of a complete a0002.tif of
# 16bit.his, taken from a first run.
mkdir "$in/first-run"
(cd "$in/first-run" && "$linux_bin" --frames 2 ../16bit.his >/dev/null)
first_file=$in/first-run/a0002.tif
head -c $(($(stat -c %s "$first_file") / 2)) "$first_file" >"$in/a0002-half.tif"
rm -r "$in/first-run"
# Beyond 4 GiB: 33 frames of 8192 x 8192 16-bit samples, their pixel bytes left as holes.
gen "$in/beyond-4gib.his" --frames 33 --width 8192 --height 8192 --pixels holes
# A stack of 16bit.his from a first run, its first half (what a copy that stopped leaves) and all
# of it but its last 10 bytes (the end of the last directory), for --no-clobber; and the stack of
# another input of frames of the same size, two pages where 16bit.his has four.
mkdir "$in/first-stack"
(cd "$in/first-stack" && "$linux_bin" --stack s.tif ../16bit.his >/dev/null)
cp "$in/first-stack/s.tif" "$in/stack-16bit.tif"
head -c $(($(stat -c %s "$in/stack-16bit.tif") / 2)) "$in/stack-16bit.tif" >"$in/stack-half.tif"
head -c $(($(stat -c %s "$in/stack-16bit.tif") - 10)) "$in/stack-16bit.tif" >"$in/stack-cut-end.tif"
gen "$in/first-stack/2-frames.his" --frames 2 --width 64 --height 48 --comment "two"
(cd "$in/first-stack" && "$linux_bin" --stack s2.tif 2-frames.his >/dev/null)
cp "$in/first-stack/s2.tif" "$in/stack-2-pages.tif"
rm -r "$in/first-stack"
# Stores of first runs, for --no-clobber: of 16bit.his, finished; of 12bit.his, another conversion
# to a run on 16bit.his; of 12-large-frames.his in chunks of 5 frames.
(cd "$in" && "$linux_bin" --quiet --zarr store-16bit.zarr 16bit.his)
(cd "$in" && "$linux_bin" --quiet --zarr store-12bit.zarr 12bit.his)
(cd "$in" && "$linux_bin" --quiet --zarr store-large-5.zarr --chunks 5 12-large-frames.his)
# Frames whose pages, compressed, are more than a worker holds before its turn (8 MiB): such a
# page is placed at its turn with room for the most it could take, and written on from there.
gen "$in/3-huge-frames.his" --frames 3 --width 3200 --height 2000 --comment "huge"

# ---- running and comparing ---------------------------------------------------------------------
failures=0
cases=0

# Runs one side of a case in DIR: the command is the rest of the arguments. Standard output,
# standard error and the status go to DIR.out, DIR.err and DIR.status beside DIR. When
# $checksum_outputs is set, every TIFF file is checksummed into DIR.sums and removed as soon as
# it appears (a file appears under its name only once complete); one the case's setup put there
# stays as it is until the run replaces it. When $stdin_file is set, the command's standard input
# is that file: through a pipe when $stdin_pipe is set, otherwise redirected from it, open
# $stdin_skip bytes in when that is set.
# blank_uuids_of FILE: writes zeros over the hexadecimal digits of every "urn:uuid:" in FILE's
# last MiB (the random UUIDs of a multi-file OME-TIFF's parts, which differ from run to run, in the
# document that follows the pixel data).
blank_uuids_of() {
    local size start at
    size=$(stat -c %s "$1")
    start=$((size > 1048576 ? size - 1048576 : 0))
    while read -r at; do
        printf '%08d-%04d-%04d-%04d-%012d' 0 0 0 0 0 |
            dd of="$1" bs=1 seek=$((start + at + 9)) conv=notrunc status=none
    done < <(tail -c +$((start + 1)) "$1" | LC_ALL=C grep -boa 'urn:uuid:' | cut -d: -f1)
}

run_side() {
    local dir=$1
    shift
    local status=0
    if [ -n "${stdin_file:-}" ] && [ -n "${stdin_pipe:-}" ]; then
        # The writer may be cut off when the run stops reading early; the status is the run's.
        (cd "$dir" && { cat "$stdin_file" 2>/dev/null || true; } | "$@" >"$dir.out" 2>"$dir.err") ||
            status=$?
    elif [ -n "${stdin_file:-}" ]; then
        (cd "$dir" && if [ -n "${stdin_skip:-}" ]; then
            dd bs="$stdin_skip" count=1 of=/dev/null status=none
        fi && "$@" >"$dir.out" 2>"$dir.err") <"$stdin_file" || status=$?
    elif [ -z "${checksum_outputs:-}" ]; then
        (cd "$dir" && "$@" >"$dir.out" 2>"$dir.err") || status=$?
    else
        : >"$dir.sums"
        local -A before=()  # the setup's files by their inode numbers
        for f in "$dir"/*.tif; do
            [ ! -e "$f" ] || before[$f]=$(stat -c %i "$f")
        done
        (cd "$dir" && exec "$@" >"$dir.out" 2>"$dir.err") &
        local pid=$!
        local running=1
        while [ "$running" = 1 ]; do
            kill -0 "$pid" 2>/dev/null || running=0
            for f in "$dir"/*.tif; do
                [ -e "$f" ] || continue
                [ "${before[$f]:-}" != "$(stat -c %i "$f" 2>/dev/null)" ] || continue
                [ -z "${blank_uuids:-}" ] || blank_uuids_of "$f"
                (cd "$dir" && sha256sum "$(basename "$f")") >>"$dir.sums"
                rm -f "$f"
            done
            [ "$running" = 0 ] || sleep 0.2
        done
        wait "$pid" || status=$?
        sort -o "$dir.sums" "$dir.sums"
    fi
    echo "$status" >"$dir.status"
}

# With $decode_tiffs set: notes in DIR.decoded, for every TIFF file in DIR, every tag of every
# page in full (the compression among them: Deflate on every page, as both sides must have it)
# but for the places of the directories and the places and sizes of the strips; then replaces
# each file by libtiff's uncompressed rewrite of all its pages, so that the two sides' pixels
# compare decoded, page by page. Every chunk of a Zarr store in DIR whose .zarray names the zlib
# codec is noted too, as one whole zlib stream or not, and replaced by its samples decoded.
decode_side() {
    local dir=$1
    local n='[0-9]+' x='\(0x[0-9a-f]+\)'
    local places=(
        -e "s/^(Directory $n: offset )$n $x next 0 \(0\)\$/\1(place) next 0/"
        -e "s/^(Directory $n: offset )$n $x next $n $x\$/\1(place) next (place)/"
        -e "s/^((StripOffsets|StripByteCounts) \($n\) \w+ \($n\) $n)<.*>\$/\1<(places)>/"
    )
    : >"$dir.decoded"
    for f in "$dir"/*.tif "$dir"/*/*.tif; do
        [ -e "$f" ] || continue
        local name=${f#"$dir"/}
        if ! (cd "$dir" && tiffdump -m 1000000000 "$name") | sed -E "${places[@]}" \
            >>"$dir.decoded"; then
            echo "$name: tiffdump failed" >>"$dir.decoded"
        fi
        tiffcp -c none "$f" "$f.plain" 2>/dev/null && mv "$f.plain" "$f"  # no warnings on tags
    done
    python3 - "$dir" >>"$dir.decoded" <<'EOF'
import json, os, sys, zlib

top = sys.argv[1]
notes = []
for array, _, names in os.walk(top):
    if ".zarray" not in names:
        continue
    with open(os.path.join(array, ".zarray"), encoding="utf-8") as f:
        compressor = json.load(f).get("compressor")
    if not compressor or compressor.get("id") != "zlib":
        continue
    for here, _, chunks in os.walk(array):
        for name in chunks:
            if name.startswith("."):
                continue
            path = os.path.join(here, name)
            with open(path, "rb") as f:
                data = f.read()
            stream = zlib.decompressobj()
            try:
                samples = stream.decompress(data) + stream.flush()
            except zlib.error as e:
                notes.append(f"{os.path.relpath(path, top)}: no zlib stream ({e})")
                continue
            if not stream.eof or stream.unused_data:
                notes.append(f"{os.path.relpath(path, top)}: not one whole zlib stream")
                continue
            notes.append(f"{os.path.relpath(path, top)}: zlib, {len(samples)} bytes decoded")
            with open(path, "wb") as f:
                f.write(samples)
print("".join(note + "\n" for note in sorted(notes)), end="")
EOF
}

# compare NAME [SETUP] -- ARGS...: runs `frameburst ARGS...` on both sides, each in
# $work/NAME/linux and $work/NAME/windows after running the shell code SETUP there, and compares.
compare() {
    local name=$1 setup=$2
    shift 3
    run_case "$name" "$setup" "" "$@"
}

# Keeps what DIR.out, DIR.err and DIR.status of an earlier run in DIR hold as DIR.earlier.*.
keep_earlier() {
    local dir=$1 kind
    for kind in out err status; do
        mv "$dir.$kind" "$dir.earlier.$kind"
    done
}

# run_case NAME SETUP STDOUT_FILTER ARGS...: as compare; the Windows side may get other arguments
# through windows_args (an array), and its standard output is passed through STDOUT_FILTER (a
# sed expression) before the comparison when one is given. With earlier_args set (an array), each
# side first runs `frameburst earlier_args...` in its directory, after the setup, and that run's
# standard output, standard error and status are compared too. With one_run_case set, the store
# z.zarr that each side leaves must be the one the case of that name left on the same side. With
# progress_summary set (--progress), each side's standard error must end with the summary line,
# whose time and rates are replaced by TIME before the comparison, and any progress line (one is
# due after 5 seconds) is left out.
# windows_side BASE SETUP ARGS...: the Windows side of run_case, in BASE/windows.
windows_side() {
    local base=$1
    shift 2
    if [ -n "${earlier_args+set}" ]; then
        run_side "$base/windows" wine "$windows_exe" "${earlier_args[@]}"
        keep_earlier "$base/windows"
    fi
    if [ -n "${windows_args+set}" ]; then
        run_side "$base/windows" wine "$windows_exe" "${windows_args[@]}"
    else
        run_side "$base/windows" wine "$windows_exe" "$@"
    fi
}

run_case() {
    local name=$1 setup=$2 filter=$3
    shift 3
    local base=$work/$name
    mkdir -p "$base/linux" "$base/windows"
    (cd "$base/linux" && eval "$setup")
    (cd "$base/windows" && eval "$setup")
    local t0 t1
    t0=$(date +%s.%N)
    if [ -n "${earlier_args+set}" ]; then
        run_side "$base/linux" "$linux_bin" "${earlier_args[@]}"
        keep_earlier "$base/linux"
    fi
    run_side "$base/linux" "$linux_bin" "$@"
    t1=$(date +%s.%N)
    windows_side "$base" "$setup" "$@"
    # frameburst prints its first line before it can fail with status 1; a Windows side that
    # printed nothing at all with a status other than 0 is Wine failing to start the program (seen
    # once in CI among hundreds of cases), and runs again once, from a fresh directory.
    if [ ! -s "$base/windows.out" ] && [ ! -s "$base/windows.err" ] &&
        [ -s "$base/linux.out" ] && [ "$(cat "$base/windows.status")" != 0 ]; then
        echo "note: $name: Wine gave status $(cat "$base/windows.status") and no output;" \
            "running the Windows side again"
        rm -rf "$base/windows" "$base/windows".*
        mkdir -p "$base/windows"
        (cd "$base/windows" && eval "$setup")
        windows_side "$base" "$setup" "$@"
    fi
    local t2
    t2=$(date +%s.%N)
    if [ -n "$filter" ]; then
        sed -e "$filter" "$base/windows.out" >"$base/windows.out.filtered"
        mv "$base/windows.out.filtered" "$base/windows.out"
    fi
    local what=()
    if [ -n "${decode_tiffs:-}" ]; then
        decode_side "$base/linux"
        decode_side "$base/windows"
        cmp -s "$base/linux.decoded" "$base/windows.decoded" || what+=("compression")
    fi
    if [ -n "${progress_summary:-}" ]; then
        local side summary='^(converted [0-9]+ frames?, [0-9]+ bytes \([0-9.]+ [kMGTPE]?B\) in )'
        for side in linux windows; do
            sed -E -i -e '/^[0-9]+(\/[0-9]+)? frames /d' \
                -e "s/${summary}[0-9]+:[0-9]{2}:[0-9]{2}(, [0-9.]+ [kMGTPE]?B\/s, [0-9.]+ frames\/s)?\$/\1TIME/" \
                "$base/$side.err"
            tail -n 1 "$base/$side.err" | grep -qE "${summary}TIME\$" || what+=("$side-summary")
        done
    fi
    diff -r "$base/linux" "$base/windows" >"$base/diff" 2>&1 || what+=("files")
    cmp -s "$base/linux.out" "$base/windows.out" || what+=("stdout")
    cmp -s "$base/linux.err" "$base/windows.err" || what+=("stderr")
    cmp -s "$base/linux.status" "$base/windows.status" || what+=("status")
    if [ -e "$base/linux.earlier.status" ]; then
        local kind
        for kind in out err status; do
            cmp -s "$base/linux.earlier.$kind" "$base/windows.earlier.$kind" ||
                what+=("earlier-$kind")
        done
    fi
    if [ -n "${one_run_case:-}" ]; then
        local side
        for side in linux windows; do
            diff -r "$work/$one_run_case/$side/z.zarr" "$base/$side/z.zarr" \
                >"$base/diff-one-run-$side" 2>&1 || what+=("$side-store-not-one-run's")
        done
    fi
    if [ -e "$base/linux.sums" ]; then
        cmp -s "$base/linux.sums" "$base/windows.sums" || what+=("checksums")
    fi
    local files
    files=$(find "$base/linux" -type f | wc -l)
    [ -e "$base/linux.sums" ] && files=$(wc -l <"$base/linux.sums")
    cases=$((cases + 1))
    local timing
    timing=$(awk -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN { printf "linux %.2fs, wine %.2fs", b - a, c - b }')
    if [ "${#what[@]}" -eq 0 ]; then
        printf "equal    %-28s status %3s, %4d files (%s)\n" "$name" "$(cat "$base/linux.status")" \
            "$files" "$timing"
    else
        failures=$((failures + 1))
        printf "DIFFERS  %-28s %s (linux status %s, windows status %s; see %s)\n" "$name" \
            "${what[*]}" "$(cat "$base/linux.status")" "$(cat "$base/windows.status")" "$base"
        keep=1
    fi
}

echo "== comparing (work directory $work)"
compare 16bit "" -- ../../in/16bit.his
compare 12bit "" -- ../../in/12bit.his
compare announces-10000 "" -- ../../in/announces-10000.his
compare 12bit-odd-count "" -- ../../in/12bit-odd.his
compare 12bit-odd-1x1 "" -- ../../in/12bit-odd-1x1.his
compare several-strips "" -- ../../in/strips.his
compare cut-first-header "" -- ../../in/cut-first-header.his
compare cut-first-comment "" -- ../../in/cut-first-comment.his
compare cut-later-header "" -- ../../in/cut-later-header.his
compare cut-later-comment "" -- ../../in/cut-later-comment.his
compare cut-pixels-16bit "" -- ../../in/cut-pixels-16bit.his
compare cut-pixels-12bit "" -- ../../in/cut-pixels-12bit.his
compare bad-im-first "" -- ../../in/bad-im-first.his
compare bad-im-later "" -- ../../in/bad-im-later.his
compare negative-width "" -- ../../in/negative-width.his
compare negative-height "" -- ../../in/negative-height.his
compare negative-comment "" -- ../../in/negative-comment.his
compare negative-comment-later "" -- ../../in/negative-comment-later.his
compare zero-width "" -- ../../in/zero-width.his
compare zero-height "" -- ../../in/zero-height.his
compare unsupported-type "" -- ../../in/unsupported-type.his
compare unsupported-type-later "" -- ../../in/unsupported-type-later.his
compare other-size-later "" -- ../../in/other-size-later.his
compare directory-mid-run "mkdir a0003.tif" -- ../../in/16bit.his
compare replaces-existing "echo old >a0002.tif; echo old >a0001.tif.part" -- ../../in/16bit.his
compare missing-input "" -- ../../in/no-such-file.his
compare no-argument "" --
compare help "" -- --help
compare version "" -- --version
compare prefix-with-directory "mkdir out" -- ../../in/12bit.his out/frame_
windows_args=(../../in/12bit.his 'out\frame_')
run_case prefix-with-backslash "mkdir out" 's#out\\frame_#out/frame_#g' ../../in/12bit.his out/frame_
unset windows_args
compare non-ascii-names "" -- "../../in/Messung_ä_日本.his" "Bild_ä_"
compare input-path-1000-chars "" -- "$long_arg"
out_dir=$(printf "%0250d" 0 | tr 0 o)/$(printf "%0250d" 0 | tr 0 p)/$(printf "%0250d" 0 | tr 0 q)
compare output-path-beyond-260 "mkdir -p $out_dir" -- ../../in/16bit.his "$out_dir/f_"

# Options. Choosing frames: by range, to the end, one alone, every n-th, both; small frames and
# larger ones read at their offsets; options after the operands and with "=".
compare frames-2-4 "" -- --frames 2-4 ../../in/16bit.his
compare frames-5-to-end "" -- --frames 5- ../../in/12-frames.his
compare frames-3-alone "" -- --frames 3 ../../in/12-frames.his
compare every-2 "" -- --every 2 ../../in/12-frames.his
compare frames-2-11-every-3 "" -- --frames 2-11 --every 3 ../../in/12-frames.his
compare large-frames-2-11-every-3 "" -- --frames 2-11 --every 3 ../../in/12-large-frames.his
compare options-after-operands "" -- ../../in/12-large-frames.his b --frames=7-12 --every=2
# Ranges against the file's end and its faults: a range the file does not reach selects nothing
# (status 1); one that runs past the end converts what there is; a cut inside the range ends the
# run there, one after it is never read, one before it is found while passing over.
compare frames-beyond-file "" -- --frames 5-9 ../../in/16bit.his
compare frames-past-the-end "" -- --frames 3-9 ../../in/16bit.his
compare range-cut-inside "" -- --frames 2-4 ../../in/cut-pixels-16bit.his
compare range-cut-after "" -- --frames 1-2 ../../in/cut-pixels-16bit.his
compare range-cut-before "" -- --frames 4- ../../in/cut-pixels-16bit.his
compare large-cut-passed-over "" -- --frames 2-11 --every 3 ../../in/cut-large-6.his
compare large-cut-converted "" -- --frames 2-11 --every 3 ../../in/cut-large-8.his
# --no-clobber: an existing file and a directory keep their names, a stray .part file is replaced.
compare no-clobber "echo old >a0002.tif; echo stray >a0003.tif.part; mkdir a0004.tif" -- \
    --no-clobber ../../in/16bit.his
compare no-clobber-large "echo old >a0004.tif; echo stray >a0007.tif.part" -- --no-clobber \
    --every 3 ../../in/12-large-frames.his
# --no-clobber over what stands under one name: an empty file and a TIFF file cut in half (what
# interrupted writes leave) are replaced; a directory and a text file are left alone and named on
# standard error, status 1.
compare no-clobber-empty ": >a0002.tif" -- --no-clobber ../../in/16bit.his
compare no-clobber-cut-half "cp ../../in/a0002-half.tif a0002.tif" -- --no-clobber \
    ../../in/16bit.his
compare no-clobber-directory "mkdir a0002.tif" -- --no-clobber ../../in/16bit.his
compare no-clobber-text "echo 'notes on frame 2' >a0002.tif" -- --no-clobber ../../in/16bit.his
# The temporary file of one of the run's names that a killed run left, held by no process: removed.
# One of another prefix's names and one whose name only resembles a temporary one stay.
strays="echo stray >a0003.tif.0123456789ab.part; echo other >b0003.tif.0123456789ab.part"
strays+="; echo upper >a0003.tif.0123456789AB.part"
compare stray-temporary "$strays" -- ../../in/16bit.his
# --info on sound files of both pixel types and on cut ones.
compare info-16bit "" -- --info ../../in/16bit.his
compare info-12bit "" -- --info ../../in/12bit.his
compare info-cut-pixels "" -- --info ../../in/cut-pixels-16bit.his
compare info-cut-large "" -- --info ../../in/cut-large-8.his
compare info-cut-first-header "" -- --info ../../in/cut-first-header.his
# --quiet: nothing on success; the opening lines and the message on failure.
compare quiet "" -- --quiet ../../in/16bit.his
compare quiet-failing "" -- --quiet ../../in/cut-pixels-16bit.his
# --metadata: the record of the frames stored (with --info, of the frames present), published as
# the TIFF files are; --sync: every file and rename on stable storage, the same files otherwise.
compare metadata-chosen-cut "" -- --metadata frames.jsonl --frames 2-11 --every 3 \
    ../../in/cut-large-8.his
compare metadata-info-non-ascii "" -- --info --metadata "Kopf_ä.jsonl" "../../in/Messung_ä_日本.his"
compare sync "mkdir out" -- --sync ../../in/12bit.his out/f_
compare sync-no-clobber "echo old >a0002.tif; echo stray >a0003.tif.part" -- --sync --no-clobber \
    ../../in/16bit.his
# --help and --version after the operands and other options; "--" before a file and a prefix
# that begin with "-"; a file named "-", given as "./-".
compare help-after-operands "" -- ../../in/16bit.his b --help
compare version-after-options "" -- ../../in/16bit.his --frames 2 --version
compare options-ended "cp ../../in/16bit.his ./-odd.his" -- -- -odd.his --x_
compare file-named-dash "cp ../../in/16bit.his ./-" -- ./-
# "-": the standard input, redirected from a file (also one open 7 bytes in) and through a pipe.
stdin_file=$in/16bit.his
compare stdin-file "" -- - b
stdin_file=$in/12-large-frames.his
compare stdin-file-large-every-3 "" -- --frames 2-11 --every 3 -
stdin_file=$in/after-7-bytes.his stdin_skip=7
compare stdin-file-not-at-start "" -- - b
unset stdin_skip
stdin_pipe=1
stdin_file=$in/16bit.his
compare stdin-pipe "" -- - b
stdin_file=$in/12-large-frames.his
compare stdin-pipe-large-every-3 "" -- --frames 2-11 --every 3 -
stdin_file=$in/cut-large-8.his
compare stdin-pipe-large-cut "" -- --frames 2-11 --every 3 -
compare stdin-pipe-info-cut "" -- --info -
stdin_file=$in/12bit.his
compare stdin-pipe-info "" -- --info -
compare stdin-pipe-range-before-end "" -- --frames 1-2 -
compare stdin-pipe-metadata "mkdir out" -- --metadata=out/frames.jsonl - out/f_
unset stdin_pipe stdin_file

# --progress: standard output and the files as without it; standard error ends with the summary,
# after a failure too, and from a pipe (no count) as well.
progress_summary=1
compare progress "" -- --progress ../../in/16bit.his
compare progress-failing "" -- --progress ../../in/cut-pixels-16bit.his
compare progress-quiet-stack "" -- --progress --quiet --stack s.tif ../../in/12-frames.his
stdin_pipe=1
stdin_file=$in/16bit.his
compare progress-stdin-pipe "" -- --progress - b
unset stdin_pipe stdin_file progress_summary
# Usage errors: the message, the usage line and status 255, before anything is read or written.
compare unknown-option "" -- --bogus ../../in/16bit.his
compare unknown-short-option "" -- -x ../../in/16bit.his
compare missing-value "" -- ../../in/16bit.his --every
compare frames-reversed "" -- --frames 4-2 ../../in/16bit.his
compare frames-en-dash "" -- --frames 2–4 ../../in/16bit.his
compare frames-empty "" -- --frames= ../../in/16bit.his
compare metadata-empty "" -- --metadata= ../../in/16bit.his
compare every-zero "" -- --every=0 ../../in/16bit.his
compare value-for-flag "" -- --quiet=yes ../../in/16bit.his
compare info-with-frames "" -- --info --frames 1-2 ../../in/16bit.his
compare no-hisfile "" -- --quiet
compare error-before-help "" -- --every x --help
# A record that would replace the input or a TIFF file is refused the same way; one that selects
# no frame leaves an old record alone.
compare metadata-is-input "cp ../../in/16bit.his in.his" -- --metadata ./in.his in.his
compare metadata-is-output "echo old >a0002.tif" -- --no-clobber --metadata a0002.tif \
    ../../in/16bit.his
compare metadata-nothing-selected "echo old >r.jsonl" -- --frames 99- --metadata r.jsonl \
    ../../in/16bit.his

# --metadata with an input that is no HIS file: a record already there stays as it was. A record
# named by a directory: status 1 before any TIFF file.
compare metadata-not-his "echo old >r.jsonl" -- --metadata r.jsonl ../../in/notes.txt
compare metadata-directory "mkdir rec" -- --metadata rec ../../in/16bit.his

# The record of comments that must be escaped, byte for byte.
compare metadata-awkward-comments "" -- --metadata rec.jsonl ../../in/awkward-comments.his
compare info-metadata-awkward "" -- --info --metadata rec.jsonl ../../in/awkward-comments.his

# --stack: every frame a page of one TIFF file, each page written by a worker at the page's place
# in parallel with the others, the description, labels and directories at the end. Both pixel
# types, frames without comments (no labels), the time between frames (printed as the shortest
# number that reads back the same), frames chosen, BigTIFF.
compare stack-16bit "" -- --stack s.tif ../../in/16bit.his
compare stack-12bit "" -- --stack s.tif ../../in/12bit.his
compare stack-12bit-odd "" -- --stack s.tif ../../in/12bit-odd.his
compare stack-1x1 "" -- --stack s.tif ../../in/12bit-odd-1x1.his
compare stack-no-comments "" -- --stack s.tif ../../in/announces-10000.his
compare stack-large "" -- --stack s.tif ../../in/12-large-frames.his
compare stack-huge "" -- --stack s.tif ../../in/3-huge-frames.his
compare stack-frame-interval "" -- --stack s.tif --frame-interval 0.1 ../../in/16bit.his
compare stack-frame-interval-tiny "" -- --stack=s.tif --frame-interval=1e-7 ../../in/12bit.his
compare stack-frame-interval-whole "" -- ../../in/12bit.his --frame-interval 2.50 --stack s.tif
compare stack-frames-2-4 "" -- --stack s.tif --frames 2-4 ../../in/16bit.his
compare stack-frames-3-alone "" -- --stack s.tif --frames 3 ../../in/12-frames.his
compare stack-every-2 "" -- --stack s.tif --every 2 ../../in/12-frames.his
compare stack-large-2-11-every-3 "" -- --stack s.tif --frames 2-11 --every 3 \
    ../../in/12-large-frames.his
compare stack-bigtiff "" -- --bigtiff --stack s.tif ../../in/16bit.his
compare stack-bigtiff-large "" -- --stack s.tif --bigtiff --frame-interval 0.04 --every 2 \
    ../../in/12-large-frames.his
# OME-TIFF stacks (--ome): the OME-XML with the planes' times (printed as the shortest numbers
# that read back the same), the comments as annotations (escaped, or replaced where XML cannot
# hold them), frames chosen, BigTIFF, a cut input; --ome without --stack, or with --zarr.
compare ome-16bit "" -- --ome --stack s.tif ../../in/16bit.his
compare ome-interval-chosen "" -- --ome --stack s.tif --frame-interval 0.05 --frames 2-11 \
    --every 3 ../../in/12-large-frames.his
compare ome-awkward-comments "" -- --stack s.tif --ome --metadata r.jsonl \
    ../../in/awkward-comments.his
compare ome-bigtiff "" -- --bigtiff --ome --stack s.tif --frame-interval 1e-7 ../../in/12bit.his
compare ome-cut "" -- --ome --stack s.tif --frame-interval 0.1 ../../in/cut-large-8.his
compare ome-without-stack "" -- --ome ../../in/16bit.his
compare ome-with-zarr "" -- --ome --zarr z ../../in/16bit.his
# Names: in a directory (also written with a backslash), not ASCII, --sync, --quiet.
compare stack-in-directory "mkdir out" -- --stack out/s.tif ../../in/12bit.his
windows_args=(--stack 'out\s.tif' ../../in/12bit.his)
run_case stack-backslash "mkdir out" 's#out\\s\.tif#out/s.tif#g' --stack out/s.tif \
    ../../in/12bit.his
unset windows_args
compare stack-non-ascii "" -- --stack "Stapel_ä_日本.tif" "../../in/Messung_ä_日本.his"
compare stack-sync "mkdir out" -- --sync --stack out/s.tif ../../in/16bit.his
compare stack-quiet "" -- --quiet --stack s.tif ../../in/16bit.his
# --metadata with --stack: each frame's record names the stack (the part) and its page there.
compare stack-metadata "mkdir out" -- --metadata out/r.jsonl --stack out/s.tif \
    ../../in/12-frames.his
compare stack-metadata-awkward "" -- --stack s.tif --metadata rec.jsonl \
    ../../in/awkward-comments.his
compare stack-metadata-chosen "" -- --metadata r.jsonl --stack s.tif --frames 2-11 --every 3 \
    ../../in/12-large-frames.his
# Cut and damaged inputs: the stack holds the frames before the fault, the status is that of a
# run of files; with no frame before it there is no stack.
compare stack-cut-first-header "" -- --stack s.tif ../../in/cut-first-header.his
compare stack-cut-later-header "" -- --stack s.tif ../../in/cut-later-header.his
compare stack-cut-later-comment "" -- --stack s.tif ../../in/cut-later-comment.his
compare stack-cut-pixels-16bit "" -- --stack s.tif ../../in/cut-pixels-16bit.his
compare stack-cut-pixels-12bit "" -- --stack s.tif ../../in/cut-pixels-12bit.his
compare stack-bad-im-later "" -- --stack s.tif ../../in/bad-im-later.his
compare stack-other-size-later "" -- --stack s.tif ../../in/other-size-later.his
compare stack-unsupported-later "" -- --stack s.tif ../../in/unsupported-type-later.his
compare stack-large-cut-passed-over "" -- --stack s.tif --frames 2-11 --every 3 \
    ../../in/cut-large-6.his
compare stack-large-cut "" -- --stack s.tif ../../in/cut-large-8.his
compare stack-large-cut-metadata "" -- --stack s.tif --metadata r.jsonl --frames 2-11 --every 3 \
    ../../in/cut-large-8.his
compare stack-bigtiff-cut "" -- --bigtiff --stack s.tif ../../in/cut-large-8.his
compare stack-frames-beyond-file "" -- --stack s.tif --frames 5-9 ../../in/16bit.his
# What stands under the stack's name: replaced without --no-clobber, unless it is a directory.
# With --no-clobber a complete stack stays as it stood (asked for a record too); one cut in half
# or short of the end of its last directory, and one of fewer pages than the frames (another
# input's), are replaced; a text file is left alone (status 1); a free name is taken. A part
# standing without FILE (what a run that ended between the publications leaves) is an earlier
# stack's: it goes once the new FILE stands. A killed run's temporary files of the stack and of
# its parts' names are removed; one of a name that only resembles a part's stays.
compare stack-replaces "echo old >s.tif" -- --stack s.tif ../../in/16bit.his
compare stack-directory "mkdir s.tif" -- --stack s.tif ../../in/16bit.his
compare stack-no-clobber-kept "cp ../../in/stack-16bit.tif s.tif" -- --no-clobber --stack s.tif \
    --metadata r.jsonl ../../in/16bit.his
compare stack-no-clobber-cut-half "cp ../../in/stack-half.tif s.tif" -- --no-clobber \
    --stack s.tif ../../in/16bit.his
compare stack-no-clobber-text "echo 'notes' >s.tif" -- --no-clobber --stack s.tif \
    ../../in/16bit.his
compare stack-no-clobber-cut-end "cp ../../in/stack-cut-end.tif s.tif" -- --no-clobber \
    --stack s.tif ../../in/16bit.his
compare stack-no-clobber-fewer-pages "cp ../../in/stack-2-pages.tif s.tif" -- --no-clobber \
    --stack s.tif ../../in/16bit.his
compare stack-no-clobber-free "" -- --no-clobber --stack s.tif ../../in/12-large-frames.his
compare stack-no-clobber-part-alone "echo old >s.tif.0002.tif" -- --no-clobber --stack s.tif \
    ../../in/16bit.his
compare stack-stray-temporary "echo stray >s.tif.0123456789ab.part" -- --stack s.tif \
    ../../in/16bit.his
strays="echo stray >s.tif.0002.tif.0123456789ab.part; echo other >s.tif.02.tif.0123456789ab.part"
compare stack-stray-part-temporary "$strays" -- --stack s.tif ../../in/16bit.his
# The standard input through a pipe: one worker, the pages in turn.
stdin_pipe=1
stdin_file=$in/12-large-frames.his
compare stack-stdin-pipe "" -- --stack s.tif --frames 2-11 --every 3 -
stdin_file=$in/cut-large-8.his
compare stack-stdin-pipe-cut "" -- --stack s.tif -
unset stdin_pipe stdin_file
# Usage errors of --stack and the options that go with it, and names it must not take.
compare stack-with-head "" -- --stack s.tif ../../in/16bit.his b
compare stack-empty-name "" -- --stack= ../../in/16bit.his
compare stack-missing-name "" -- ../../in/16bit.his --stack
compare bigtiff-without-stack "" -- --bigtiff ../../in/16bit.his
compare bigtiff-with-value "" -- --bigtiff=yes --stack s.tif ../../in/16bit.his
compare interval-without-stack "" -- --frame-interval 0.5 ../../in/16bit.his
compare info-stack "" -- --info --stack s.tif ../../in/16bit.his
compare info-bigtiff "" -- --bigtiff --info ../../in/16bit.his
for interval in zero:0 negative:-1 plus:+1 overflow:1e999 underflow:1e-400 inf:inf nan:nan \
    hex:0x10 space:' 1' unit:1s comma:1,5 empty:; do
    compare "frame-interval-${interval%%:*}" "" -- --stack s.tif \
        --frame-interval="${interval#*:}" ../../in/16bit.his
done
compare stack-dash "" -- --stack - ../../in/16bit.his
compare metadata-dash "" -- --metadata=- ../../in/16bit.his
# A value of 100 bytes echoed in a usage error: its first 64 bytes, fewer when they would end
# inside a character, then "...".
long_value=$(printf "%063d" 0 | tr 0 x)ä$(printf "%035d" 0 | tr 0 x)
compare frames-100-bytes "" -- --frames "$long_value" ../../in/16bit.his
# Names resolved before anything is read: the stack, any name of its parts and the record must not
# be the input or each other, however they are written.
compare stack-is-input "cp ../../in/16bit.his in.his" -- --stack ./in.his in.his
compare stack-part-is-input "cp ../../in/16bit.his in.tif.0002.tif" -- --stack in.tif \
    in.tif.0002.tif
compare metadata-is-stack "" -- --metadata s.tif --stack s.tif ../../in/16bit.his
compare metadata-is-stack-dot "" -- --stack s.tif --metadata ./s.tif ../../in/16bit.his
compare metadata-is-stack-parent "mkdir sub" -- --stack s.tif --metadata sub/../s.tif \
    ../../in/16bit.his
compare metadata-is-stack-part "" -- --stack s.tif --metadata s.tif.0002.tif ../../in/16bit.his

# --zarr: one OME-Zarr store, its metadata and its chunks (DIR/0/i/j/k) compared file by file.
# Both pixel types in the default chunks (all the frames in one); chunks of frames alone and of
# 3 x 5 x 7 samples, at the edges of the array along t, y and x too; frames chosen, the time
# between frames, the record; names in a directory (also written with a backslash), not ASCII.
compare zarr-16bit "" -- --zarr z.zarr ../../in/16bit.his
compare zarr-12bit "" -- --zarr z.zarr ../../in/12bit.his
compare zarr-12bit-odd "" -- --zarr z.zarr ../../in/12bit-odd.his
compare zarr-large "" -- --zarr z.zarr ../../in/12-large-frames.his
compare zarr-chunks-5 "" -- --zarr z.zarr --chunks 5 ../../in/12-large-frames.his
compare zarr-chunks-3-5-7-16bit "" -- --zarr z.zarr --chunks 3,5,7 ../../in/16bit.his
compare zarr-chunks-3-5-7-12bit "" -- --zarr z.zarr --chunks=3,5,7 ../../in/12bit.his
compare zarr-chosen "" -- --zarr z.zarr --chunks 3 --frames 2-11 --every 3 \
    ../../in/12-large-frames.his
compare zarr-frame-interval "" -- --zarr z.zarr --frame-interval 0.05 ../../in/16bit.his
compare zarr-metadata "" -- --zarr z.zarr --metadata r.jsonl --chunks 2,64,64 --frames 2-11 \
    --every 3 ../../in/12-large-frames.his
compare zarr-in-directory "mkdir out" -- --zarr out/z.zarr --chunks 1 ../../in/12bit.his
windows_args=(--zarr 'out\z.zarr' --chunks 1 ../../in/12bit.his)
run_case zarr-backslash "mkdir out" 's#out\\z\.zarr#out/z.zarr#g' --zarr out/z.zarr --chunks 1 \
    ../../in/12bit.his
unset windows_args
compare zarr-non-ascii "" -- --zarr "Film_ä_日本.zarr" --chunks 2,7,9 "../../in/Messung_ä_日本.his"
# A fault in the middle: the message and status of a run of files, the store of the frames
# before it (of those chosen, with the record); a fault before the first frame leaves no store.
compare zarr-cut-pixels-16bit "" -- --zarr z.zarr ../../in/cut-pixels-16bit.his
compare zarr-cut-large "" -- --zarr z.zarr --chunks 3,100,128 ../../in/cut-large-8.his
compare zarr-cut-chosen-metadata "" -- --zarr z.zarr --metadata r.jsonl --chunks 1 \
    --frames 2-11 --every 3 ../../in/cut-large-8.his
compare zarr-cut-first-header "" -- --zarr z.zarr ../../in/cut-first-header.his
# What stands under DIR: another conversion's store is replaced as a whole. With --no-clobber a
# finished store of this conversion is kept (no record written), one without its .zarray and a
# chunk is completed (the store of one run), another conversion's is left alone (status 1).
compare zarr-replaces "cp -r ../../in/store-12bit.zarr z.zarr" -- --zarr z.zarr ../../in/16bit.his
compare zarr-no-clobber-kept "cp -r ../../in/store-16bit.zarr z.zarr" -- --no-clobber \
    --zarr z.zarr --metadata r.jsonl ../../in/16bit.his
one_run_case=zarr-chunks-5
compare zarr-no-clobber-unfinished \
    "cp -r ../../in/store-large-5.zarr z.zarr; rm z.zarr/0/.zarray z.zarr/0/1/0/0" -- \
    --no-clobber --zarr z.zarr --chunks 5 ../../in/12-large-frames.his
unset one_run_case
compare zarr-no-clobber-other "cp -r ../../in/store-12bit.zarr z.zarr" -- --no-clobber \
    --zarr z.zarr ../../in/16bit.his
# Refused before anything is read: DIR a file, a directory of other files, a record inside DIR,
# a head operand.
compare zarr-is-file "echo notes >z.zarr" -- --zarr z.zarr ../../in/16bit.his
compare zarr-other-files "mkdir z.zarr; echo notes >z.zarr/notes.txt" -- --zarr z.zarr \
    ../../in/16bit.his
compare zarr-metadata-inside "" -- --zarr z.zarr --metadata z.zarr/r.jsonl ../../in/16bit.his
compare zarr-metadata-inside-dot "mkdir z.zarr" -- --zarr z.zarr --metadata ./z.zarr/r.jsonl \
    ../../in/16bit.his
compare zarr-with-head "" -- --zarr z.zarr ../../in/16bit.his b
# --part: two shares written one after the other into the same directory, in either order, make
# the store of one run; the second finds every chunk standing and writes the metadata. A share
# into a finished store is refused.
one_run_case=zarr-chunks-5
earlier_args=(--zarr z.zarr --chunks 5 --part 1/2 ../../in/12-large-frames.his)
compare zarr-part-1-then-2 "" -- --zarr z.zarr --chunks 5 --part 2/2 ../../in/12-large-frames.his
earlier_args=(--zarr z.zarr --chunks 5 --part 2/2 ../../in/12-large-frames.his)
compare zarr-part-2-then-1 "" -- --zarr z.zarr --chunks 5 --part 1/2 ../../in/12-large-frames.his
unset earlier_args one_run_case
compare zarr-part-finished "cp -r ../../in/store-large-5.zarr z.zarr" -- --zarr z.zarr \
    --chunks 5 --part 1/2 ../../in/12-large-frames.his

# Compressed files, compared decoded.
decode_tiffs=1
compare compress-16bit "" -- --compress ../../in/16bit.his
compare compress-12bit "" -- --compress ../../in/12bit.his
compare compress-12bit-odd "" -- --compress ../../in/12bit-odd.his
compare compress-1x1 "" -- --compress ../../in/12bit-odd-1x1.his
compare compress-strips "" -- --compress=1 ../../in/strips.his
compare compress-level-2 "" -- --compress=2 ../../in/12-large-frames.his
compare compress-level-3 "" -- --compress=3 ../../in/12bit.his
compare compress-level-9 "" -- --compress=9 ../../in/12-large-frames.his
compare compress-large-every-3 "" -- --compress --frames 2-11 --every 3 ../../in/12-large-frames.his
compare compress-cut-pixels "" -- --compress ../../in/cut-large-8.his
compare compress-metadata "mkdir out" -- --compress --metadata out/r.jsonl ../../in/16bit.his out/c_
compare compress-level-12 "" -- --compress=12 ../../in/16bit.his
# Compressed stacks: each page placed at its turn, once its size is known, or, when it is more
# than is held, at its turn with room for the most it could take.
compare compress-stack-16bit "" -- --compress --stack s.tif ../../in/16bit.his
compare compress-stack-12bit-odd "" -- --compress --stack s.tif ../../in/12bit-odd.his
compare compress-stack-strips "" -- --compress=1 --stack s.tif ../../in/strips.his
compare compress-stack-ome "" -- --compress --ome --stack s.tif --frame-interval 0.25 \
    ../../in/12-large-frames.his
compare compress-stack-large-every-3 "" -- --compress=9 --stack s.tif --frames 2-11 --every 3 \
    ../../in/12-large-frames.his
compare compress-stack-huge "" -- --compress --stack s.tif ../../in/3-huge-frames.his
compare compress-stack-bigtiff "" -- --compress --bigtiff --frame-interval 0.25 --stack s.tif \
    ../../in/12-large-frames.his
compare compress-stack-cut "" -- --compress --stack s.tif ../../in/cut-large-8.his
compare compress-stack-metadata "mkdir out" -- --compress --metadata out/r.jsonl \
    --stack out/s.tif ../../in/awkward-comments.his
# Compressed stores: every chunk one zlib stream, of the level asked for (9 for those above);
# chunks at the edges; a fault in the middle.
compare compress-zarr "" -- --compress --zarr z.zarr --chunks 5,100,128 \
    ../../in/12-large-frames.his
compare compress-zarr-12bit "" -- --compress=9 --zarr z.zarr ../../in/12bit.his
compare compress-zarr-level-12 "" -- --compress=12 --zarr z.zarr --chunks 1 ../../in/16bit.his
compare compress-zarr-cut "" -- --compress=3 --zarr z.zarr --chunks 3 ../../in/cut-large-8.his
unset decode_tiffs
compare compress-level-too-high "" -- --compress=13 ../../in/16bit.his

checksum_outputs=1
compare beyond-4gib "" -- ../../in/beyond-4gib.his
# A stack beyond 4 GiB: as classic TIFF files in two parts, each a stack of its own pages; as one
# BigTIFF file. With --no-clobber, parts 2 and 3 standing without FILE: part 2 is replaced, part 3,
# beyond the new stack's last, goes once FILE stands.
compare stack-beyond-4gib "" -- --stack s.tif ../../in/beyond-4gib.his
compare stack-beyond-4gib-no-clobber "echo old >s.tif.0002.tif; echo old >s.tif.0003.tif" -- \
    --no-clobber --stack s.tif ../../in/beyond-4gib.his
compare stack-bigtiff-beyond-4gib "" -- --bigtiff --stack s.tif ../../in/beyond-4gib.his
# A multi-file OME-TIFF: the parts' documents the same on both sides but for their random UUIDs.
blank_uuids=1
compare ome-beyond-4gib "" -- --ome --stack s.tif --frame-interval 0.5 ../../in/beyond-4gib.his
unset blank_uuids
unset checksum_outputs

# Interrupted in the middle of the large input: SIGINT on Linux, Ctrl-C (as Wine delivers SIGINT)
# on Windows. Where the run stops depends on timing, so the sides are not compared with each other:
# each must leave no .part file, keep only files equal to the complete run's, and fail.
#
# Windows removes a file marked for deletion when the last handle to it closes, which for a run
# ended by Ctrl-C is when the system closes the process's handles. Under Wine the server does that
# shortly after the process itself is gone, so a .part file is given a few seconds to go.
part_left() {
    local dir=$1 waited=0
    while compgen -G "$dir/*.part" >/dev/null; do
        [ "$waited" -lt 50 ] || return 0
        sleep 0.1
        waited=$((waited + 1))
    done
    return 1
}
interrupt_side() {
    local dir=$1
    shift
    mkdir -p "$dir"
    (cd "$dir" && exec "$@" >"$dir.out" 2>"$dir.err") &
    local pid=$! waited=0
    while [ ! -e "$dir/a0002.tif" ] && [ "$waited" -lt 600 ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
    kill -INT "$pid"
    local status=0
    wait "$pid" || status=$?
    local problems=() kept=0
    [ "$status" != 0 ] || problems+=("status 0")
    if part_left "$dir"; then
        problems+=("a .part file left")
    fi
    for f in "$dir"/*.tif; do
        [ -e "$f" ] || continue
        kept=$((kept + 1))
        local sum
        sum=$(cd "$dir" && sha256sum "$(basename "$f")")
        grep -qxF "$sum" "$work/beyond-4gib/linux.sums" || problems+=("$(basename "$f") differs")
        rm -f "$f"
    done
    [ "$kept" -gt 0 ] || problems+=("nothing kept")
    echo "$status $kept ${problems[*]}"
}
linux_result=$(interrupt_side "$work/interrupted/linux" "$linux_bin" ../../in/beyond-4gib.his)
windows_result=$(interrupt_side "$work/interrupted/windows" wine "$windows_exe" \
    ../../in/beyond-4gib.his)
cases=$((cases + 1))
read -r linux_status linux_kept linux_problems <<<"$linux_result"
read -r windows_status windows_kept windows_problems <<<"$windows_result"
if [ -z "$linux_problems$windows_problems" ]; then
    printf "clean    %-28s status %s / %s, %d / %d whole files kept, no .part left\n" \
        interrupted "$linux_status" "$windows_status" "$linux_kept" "$windows_kept"
else
    failures=$((failures + 1))
    printf "DIFFERS  %-28s linux: %s; windows: %s\n" interrupted "${linux_problems:-clean}" \
        "${windows_problems:-clean}"
    keep=1
fi

# Interrupted in the middle of a stack: the input comes through a pipe that holds the run once
# four frames of 12-large-frames.his are through, when the temporary file (named on Windows; on
# Linux unnamed, seen through the process's descriptors) holds their four pages. Each side must
# then remove it, leave no stack and fail; the statuses differ as above.
temporary_bytes() {
    local dir=$1 pid=$2 most=0 f size
    for f in "$dir"/*.part /proc/"$pid"/fd/*; do
        [ -e "$f" ] || continue
        if [[ $f == /proc/* && $(readlink "$f") != *" (deleted)" ]]; then
            continue
        fi
        size=$(stat -L -c %s "$f" 2>/dev/null) || continue
        [ "$size" -le "$most" ] || most=$size
    done
    echo "$most"
}
interrupt_stack_side() {
    local dir=$1
    shift
    mkdir -p "$dir"
    mkfifo "$dir/input"
    (cd "$dir" && exec "$@" --stack s.tif - <input >"$dir.out" 2>"$dir.err") &
    local pid=$!
    exec 7>"$dir/input"
    head -c $((4 * frame_large + 64 + 5 + 1000)) "$in/12-large-frames.his" >&7 || true
    local pages=$((8 + 4 * 400 * 330 * 2)) waited=0
    while [ "$(temporary_bytes "$dir" "$pid")" -lt "$pages" ] && [ "$waited" -lt 300 ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
    local problems=()
    [ "$waited" -lt 300 ] || problems+=("four pages never written")
    # Wine handles Ctrl-C on a thread of its own: the pipe stays open while the run ends, and is
    # closed only after 10 s, when a run that went on would find the input cut and publish a stack.
    kill -INT "$pid" 2>/dev/null || true
    waited=0
    while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt 100 ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
    exec 7>&-
    local status=0
    wait "$pid" || status=$?
    [ "$status" != 0 ] || problems+=("status 0")
    if part_left "$dir"; then
        problems+=("a .part file left")
    fi
    if compgen -G "$dir/s.tif*" >/dev/null; then
        problems+=("a stack left")
    fi
    echo "$status ${problems[*]}"
}
linux_result=$(interrupt_stack_side "$work/interrupted-stack/linux" "$linux_bin")
windows_result=$(interrupt_stack_side "$work/interrupted-stack/windows" wine "$windows_exe")
cases=$((cases + 1))
read -r linux_status linux_problems <<<"$linux_result"
read -r windows_status windows_problems <<<"$windows_result"
if [ -z "$linux_problems$windows_problems" ]; then
    printf "clean    %-28s status %s / %s, four pages written, no stack and no .part left\n" \
        interrupted-stack "$linux_status" "$windows_status"
else
    failures=$((failures + 1))
    printf "DIFFERS  %-28s linux: %s; windows: %s\n" interrupted-stack "${linux_problems:-clean}" \
        "${windows_problems:-clean}"
    keep=1
fi

elapsed=$(($(date +%s) - started))
if [ "$failures" -gt 0 ]; then
    echo "== $failures of $cases cases differ (${elapsed}s); kept $work"
    exit 1
fi
echo "== all $cases cases equal byte for byte (${elapsed}s in all)"
