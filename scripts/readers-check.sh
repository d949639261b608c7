#!/usr/bin/env bash
# Opens our TIFF files with the readers users open them with, ImageJ and Python's tifffile, and
# checks that both see exactly the pixels of the HIS input:
#   1. makes HIS files of both pixel types with hisgen: an even and an odd width, several strips,
#      packed 12-bit data of an odd sample count, one sample alone; with hisgen's ramp, and with
#      its camera-like pattern when it has one;
#   2. converts them with frameburst, plain and with --compress at three levels, and recompresses
#      the plain files with tiffcp in ways that exercise the readers' decoders, among them one that
#      ImageJ is known to read wrongly (the table below);
#   3. computes the truth from the HIS files alone, with a reader of the format of its own (a few
#      lines of Python below): per TIFF file its width, height, bits per sample, page count, some
#      chosen samples (corners, centre, fixed places), the sum of all samples and a sum weighted by
#      position, so that any wrong sample anywhere shows;
#   4. reads every TIFF file with ImageJ (batch mode, under xvfb-run) and with tifffile, prints one
#      line per file and reader, ok or DIFFERS with what differs.
# The exit status is 0 only when every reader reads every file exactly where the table says it
# must; a known-bad case is printed and never fails the run.
#
#   scripts/readers-check.sh [--build DIR] [--keep]
#
#   --build DIR   use frameburst and hisgen from this build directory (default: build them in
#                 build-readers/)
#   --keep        keep the work directory (it is also kept when a reader differs)
#
# Installs what it needs when missing (apt-get, as root or through sudo): imagej, xvfb, xauth,
# python3-tifffile, python3-numpy, libtiff-tools, and cmake and g++ for the build.
set -euo pipefail
caller=$(pwd)
cd "$(dirname "$0")/.."

# ---- the variants and what each reader must make of them ---------------------------------------
# variant   made by                    ImageJ     tifffile
#
# exact: every value must equal the truth; known-bad: printed, never a failure (it shows that the
# check catches a reader's wrong samples); exact-or-no-codec: exact, or the reader says that it
# lacks the decoder (tifffile decodes LZW only with the imagecodecs package, which Debian does not
# ship), which is printed and is no failure. "tiffcp ARGS" recompresses frameburst's plain files
# with `tiffcp -r 7 ARGS` (several strips, the last one short); a frameburst variant is skipped when
# the program lacks the option.
variants_table="
plain       frameburst                 exact      exact
compress    frameburst --compress      exact      exact
compress-1  frameburst --compress=1    exact      exact
compress-9  frameburst --compress=9    exact      exact
zip         tiffcp -c zip              exact      exact
lzw-pred    tiffcp -c lzw:2            exact      exact-or-no-codec
zip-pred    tiffcp -c zip:2            known-bad  exact
"

build=""
keep=0
while [ $# -gt 0 ]; do
    case "$1" in
        --build) build=$(cd "$caller" && cd "$2" && pwd); shift 2 ;;
        --keep) keep=1; shift ;;
        *) echo "usage: scripts/readers-check.sh [--build DIR] [--keep]" >&2; exit 2 ;;
    esac
done

started=$(date +%s)

bash scripts/install-packages.sh cmake g++ imagej xvfb xauth python3-tifffile \
    python3-numpy libtiff-tools
# Debian's python3-tifffile is installed for the system's Python, whatever python3 comes first
# in PATH.
python=/usr/bin/python3
ij_jar=/usr/share/java/ij.jar
[ -e "$ij_jar" ] || { echo "readers-check: $ij_jar is missing (package libij-java)" >&2; exit 1; }

if [ -z "$build" ]; then
    build="build-readers"
    echo "== building frameburst and hisgen ($build/)"
    cmake -S . -B "$build" -DFRAMEBURST_TESTS=OFF >/dev/null
    cmake --build "$build" -j"$(nproc)" --target frameburst hisgen >/dev/null
fi
build=$(cd "$build" && pwd)
frameburst=$build/frameburst
hisgen=$build/hisgen

work=$(mktemp -d "${TMPDIR:-/tmp}/frameburst-readers.XXXXXX")
cleanup() {
    if [ "$keep" = 0 ]; then
        rm -rf "$work"
    else
        echo "(work directory kept: $work)"
    fi
}
trap cleanup EXIT

# ---- inputs ------------------------------------------------------------------------------------
# The samples: hisgen's ramp over the whole 16-bit range (or 0..4095), and its camera-like
# pattern too when this hisgen has one.
patterns=(pattern)
hisgen_usage=$("$hisgen" 2>&1 || true)
if grep -q 'camera' <<<"$hisgen_usage"; then
    patterns+=(camera)
fi
in=$work/in
mkdir -p "$in"
cases=()
# his NAME ARGS...: makes $in/NAME-PATTERN.his for every pattern with `hisgen ... ARGS`.
his() {
    local name=$1 pattern
    shift
    for pattern in "${patterns[@]}"; do
        "$hisgen" "$in/$name-$pattern.his" "$@" --pixels "$pattern"
        cases+=("$name-$pattern")
    done
}
his 16bit --frames 2 --width 64 --height 48 --comment "sixteen-bit frames"
his 16bit-odd-width --frames 2 --width 37 --height 23
his 16bit-strips --frames 2 --width 300 --height 41 # 13 rows per strip in the plain file
his 12bit --frames 2 --width 64 --height 48 --type 6 --comment "packed"
his 12bit-odd-count --frames 3 --width 37 --height 23 --type 6
his 12bit-1x1 --frames 2 --width 1 --height 1 --type 6

# ---- the TIFF files ----------------------------------------------------------------------------
frameburst_help=$("$frameburst" --help)
tif=$work/tif
variants=()
declare -A expect_imagej expect_tifffile
while read -r name rest; do
    [ -n "$name" ] || continue
    read -r -a words <<<"$rest"
    n=${#words[@]}
    expect_imagej[$name]=${words[n - 2]}
    expect_tifffile[$name]=${words[n - 1]}
    maker=("${words[@]:0:n-2}")
    if [ "${maker[0]}" = frameburst ]; then
        options=("${maker[@]:1}")
        option_missing=""
        for option in "${options[@]}"; do
            grep -qw -- "${option%%=*}" <<<"$frameburst_help" || option_missing=${option%%=*}
        done
        if [ -n "$option_missing" ]; then
            echo "skipped  $name: frameburst has no $option_missing"
            continue
        fi
        for c in "${cases[@]}"; do
            mkdir -p "$tif/$c/$name"
            (cd "$tif/$c/$name" && "$frameburst" --quiet "${options[@]}" "$in/$c.his") ||
                { echo "readers-check: frameburst ${options[*]} failed on $c.his" >&2; exit 1; }
        done
    elif [ "${maker[0]}" = tiffcp ]; then
        for c in "${cases[@]}"; do
            mkdir -p "$tif/$c/$name"
            for f in "$tif/$c/plain"/*.tif; do
                tiffcp -r 7 "${maker[@]:1}" "$f" "$tif/$c/$name/$(basename "$f")"
            done
        done
    else
        echo "readers-check: no maker '${maker[*]}' for variant $name" >&2
        exit 1
    fi
    variants+=("$name")
done <<<"$variants_table"

# ---- the truth, and tifffile -------------------------------------------------------------------
# truth TIFDIR VARIANT... -- HISFILE...: reads every HIS file itself and writes, for every frame
# and variant, the list line "KEY<tab>PATH<tab>x,y x,y ..." that the readers take (KEY is
# CASE/VARIANT/NAME.tif) to list.txt and the expected values line to truth.txt.
# tifffile LIST: reads every file of LIST with tifffile.imread and writes its values line.
# A values line: KEY WIDTH HEIGHT BITS PAGES SAMPLE... SUM WEIGHTED-SUM, or KEY unreadable: WHY.
cat >"$work/readers.py" <<'EOF'
import os
import sys

import numpy as np


def his_frames(path):
    """Yields (frame_count, width, height, samples) for every frame of an HIS file."""
    with open(path, "rb") as f:
        data = f.read()
    pos = 0
    while pos < len(data):
        header = data[pos:pos + 64]
        if len(header) < 64 or header[:2] != b"IM":
            raise SystemExit(f"{path}: no frame header at offset {pos}")
        comment = int.from_bytes(header[2:4], "little", signed=True)
        width = int.from_bytes(header[4:6], "little", signed=True)
        height = int.from_bytes(header[6:8], "little", signed=True)
        pixel_type = int.from_bytes(header[12:14], "little", signed=True)
        frame_count = int.from_bytes(header[14:18], "little")
        n = width * height
        pos += 64 + comment
        if pixel_type == 2:
            size = 2 * n
            samples = np.frombuffer(data[pos:pos + size], dtype="<u2").astype(np.int64)
        elif pixel_type == 6:
            # Two samples in three bytes, AB CD EF for 0xABC and 0xDEF; an odd last sample is one
            # byte, its high 8 bits.
            size = (3 * n) // 2 if n % 2 == 0 else (3 * (n - 1)) // 2 + 1
            b = np.frombuffer(data[pos:pos + size], dtype=np.uint8).astype(np.int64)
            triples = b[:3 * (n // 2)].reshape(-1, 3)
            samples = np.empty(n, dtype=np.int64)
            samples[0:2 * (n // 2):2] = (triples[:, 0] << 4) | (triples[:, 1] >> 4)
            samples[1:2 * (n // 2):2] = ((triples[:, 1] & 0xF) << 8) | triples[:, 2]
            if n % 2 == 1:
                samples[-1] = b[-1] << 4
        else:
            raise SystemExit(f"{path}: pixel type {pixel_type}")
        if len(samples) != n:
            raise SystemExit(f"{path}: cut short")
        pos += size
        yield frame_count, width, height, samples.reshape(height, width)


def points(width, height):
    chosen = [(0, 0), (width - 1, 0), (0, height - 1), (width - 1, height - 1),
              (width // 2, height // 2), (min(1, width - 1), 0),
              (min(5, width - 1), min(3, height - 1)), (max(width - 2, 0), height // 3)]
    return list(dict.fromkeys(chosen))


def values(key, image, pts, bits, pages):
    """The values line of a 2-D array of samples."""
    height, width = image.shape
    flat = image.reshape(-1).astype(np.int64)
    weights = 1 + np.arange(flat.size, dtype=np.int64) % 7
    picked = [str(int(image[y, x])) if x < width and y < height else "n/a" for x, y in pts]
    return " ".join([key, str(width), str(height), str(bits), str(pages), *picked,
                     str(int(flat.sum())), str(int((flat * weights).sum()))])


def truth(args):
    sep = args.index("--")
    tifdir, variants, his_files = args[0], args[1:sep], args[sep + 1:]
    with open("list.txt", "w") as listing, open("truth.txt", "w") as expected:
        for his in his_files:
            case = os.path.basename(his)[:-len(".his")]
            for index, (frame_count, width, height, image) in enumerate(his_frames(his), 1):
                name = f"a{index:05d}.tif" if frame_count >= 10000 else f"a{index:04d}.tif"
                pts = points(width, height)
                for variant in variants:
                    key = f"{case}/{variant}/{name}"
                    listing.write(f"{key}\t{tifdir}/{key}\t" +
                                  " ".join(f"{x},{y}" for x, y in pts) + "\n")
                    expected.write(values(key, image, pts, 16, 1) + "\n")


def read_tifffile(args):
    import tifffile

    with open(args[0]) as listing, open(args[0] + ".tifffile", "w") as out:
        for line in listing:
            key, path, pts = line.rstrip("\n").split("\t")
            pts = [tuple(int(v) for v in p.split(",")) for p in pts.split(" ")]
            try:
                image = tifffile.imread(path)
                with tifffile.TiffFile(path) as tif:
                    pages = len(tif.pages)
            except Exception as e:
                out.write(f"{key} unreadable: {type(e).__name__}: {e}\n".replace("\n", " ")
                          .rstrip() + "\n")
                continue
            bits = 16 if image.dtype == np.uint16 else str(image.dtype)
            if image.ndim != 2:
                out.write(f"{key} unreadable: shape {image.shape}\n")
                continue
            out.write(values(key, image, pts, bits, pages) + "\n")


if __name__ == "__main__":
    {"truth": truth, "tifffile": read_tifffile}[sys.argv[1]](sys.argv[2:])
EOF

# ImageJ: opens every file of the list given as the macro's argument and writes its values line
# to LIST.imagej.
cat >"$work/readers.ijm" <<'EOF'
list = getArgument();
lines = split(File.openAsString(list), "\n");
out = File.open(list + ".imagej");
for (i = 0; i < lines.length; i++) {
    fields = split(lines[i], "\t");
    key = fields[0];
    open(fields[1]);
    if (nImages == 0) {
        print(out, key + " unreadable: ImageJ opened no image");
    } else {
        w = getWidth();
        h = getHeight();
        line = key + " " + w + " " + h + " " + bitDepth() + " " + nSlices;
        pts = split(fields[2], " ");
        for (j = 0; j < pts.length; j++) {
            xy = split(pts[j], ",");
            x = parseInt(xy[0]);
            y = parseInt(xy[1]);
            if (x < w && y < h) {
                line = line + " " + d2s(getPixel(x, y), 0);
            } else {
                line = line + " n/a";
            }
        }
        sum = 0;
        weighted = 0;
        for (y = 0; y < h; y++) {
            for (x = 0; x < w; x++) {
                v = getPixel(x, y);
                sum = sum + v;
                weighted = weighted + v * (1 + (y * w + x) % 7);
            }
        }
        print(out, line + " " + d2s(sum, 0) + " " + d2s(weighted, 0));
        close();
    }
}
File.close(out);
EOF

cd "$work"
his_files=()
for c in "${cases[@]}"; do
    his_files+=("$in/$c.his")
done
"$python" readers.py truth "$tif" "${variants[@]}" -- "${his_files[@]}"
echo "== reading $(wc -l <list.txt) TIFF files (work directory $work)"

t0=$(date +%s.%N)
"$python" readers.py tifffile list.txt
t1=$(date +%s.%N)
# ImageJ as Debian's imagej launcher starts it (the same jar and main class, in batch mode), but
# without its port locks and its heap of most of the memory, with a home of its own in the work
# directory, and with an X server of its own: opening a file needs AWT, which fails headless.
mkdir -p home
timeout 600 xvfb-run -a -s "-screen 0 640x480x24" \
    java -Xmx512m -Duser.home="$work/home" -cp "$ij_jar" ij.ImageJ -ijpath "$work/home" \
    -batch readers.ijm list.txt >imagej.log 2>&1 || {
    echo "readers-check: ImageJ failed:" >&2
    cat imagej.log >&2
    keep=1
    exit 1
}
t2=$(date +%s.%N)
awk -v a="$t0" -v b="$t1" -v c="$t2" \
    'BEGIN { printf "(tifffile %.1fs, ImageJ %.1fs)\n", b - a, c - b }'

# ---- comparing ---------------------------------------------------------------------------------
declare -A truth_line imagej_line tifffile_line points_of
while read -r key rest; do truth_line[$key]=$rest; done <truth.txt
while IFS=$'\t' read -r key _ pts; do points_of[$key]=$pts; done <list.txt
if [ -e list.txt.imagej ]; then
    while read -r key rest; do imagej_line[$key]=$rest; done <list.txt.imagej
fi
while read -r key rest; do tifffile_line[$key]=$rest; done <list.txt.tifffile

# differences KEY EXPECTED ACTUAL: what differs, field by field.
differences() {
    local -a e a names
    read -r -a e <<<"$2"
    read -r -a a <<<"$3"
    names=(width height bits pages)
    local p
    for p in ${points_of[$1]}; do
        names+=("sample ($p)")
    done
    names+=("sum" "weighted sum")
    local i out=() more=0
    for i in "${!names[@]}"; do
        [ "${a[i]:-}" != "${e[i]}" ] || continue
        if [ "${#out[@]}" -lt 3 ]; then
            out+=("${names[i]} ${a[i]:-missing}, expected ${e[i]}")
        else
            more=$((more + 1))
        fi
    done
    [ "$more" = 0 ] || out+=("$more more")
    local joined="" item
    for item in "${out[@]}"; do
        joined+="${joined:+; }$item"
    done
    echo "$joined"
}

failures=0
known_bad=0
known_bad_caught=0
# judge READER EXPECTATION KEY ACTUAL: prints the file's line for this reader.
judge() {
    local reader=$1 expectation=$2 key=$3 actual=$4 status detail=""
    if [ "$actual" = "${truth_line[$key]}" ]; then
        status=ok
    elif [ -z "$actual" ]; then
        status=DIFFERS
        detail="not read"
    elif [[ "$actual" == unreadable:* ]]; then
        status=DIFFERS
        detail=$actual
    else
        status=DIFFERS
        detail=$(differences "$key" "${truth_line[$key]}" "$actual")
    fi
    if [ "$expectation" = known-bad ]; then
        known_bad=$((known_bad + 1))
        [ "$status" = ok ] || known_bad_caught=$((known_bad_caught + 1))
        status="$status (known-bad)"
    elif [ "$status" != ok ] && [ "$expectation" = exact-or-no-codec ] &&
        [[ "$actual" == *"requires the 'imagecodecs' package"* ]]; then
        status="no codec (allowed)"
    elif [ "$status" != ok ]; then
        failures=$((failures + 1))
    fi
    printf "%-20s %-9s %s%s\n" "$status" "$reader" "$key" "${detail:+: $detail}"
}

for c in "${cases[@]}"; do
    for v in "${variants[@]}"; do
        # Every file the truth names, in order; then any file no frame should have made.
        while read -r key _; do
            judge ImageJ "${expect_imagej[$v]}" "$key" "${imagej_line[$key]:-}"
            judge tifffile "${expect_tifffile[$v]}" "$key" "${tifffile_line[$key]:-}"
        done < <(grep "^$c/$v/" truth.txt)
        for f in "$tif/$c/$v"/*; do
            [ -e "$f" ] || continue
            key=$c/$v/$(basename "$f")
            if [ -z "${truth_line[$key]:-}" ]; then
                failures=$((failures + 1))
                printf "%-20s %-9s %s: no frame should have made this file\n" DIFFERS - "$key"
            fi
        done
    done
done

echo "(patterns: ${patterns[*]}; variants: ${variants[*]})"
if [ "$known_bad" -gt 0 ]; then
    echo "known-bad cases: $known_bad_caught of $known_bad read wrongly, as expected"
    [ "$known_bad_caught" -gt 0 ] ||
        echo "note: every known-bad case was read right: the table above may be out of date"
fi
echo "(readers check: $(($(date +%s) - started))s)"
if [ "$failures" -gt 0 ]; then
    keep=1
    echo "readers check FAILED: $failures wrong reads"
    exit 1
fi
echo "== readers check passed"
