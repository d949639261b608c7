#!/usr/bin/env bash
# Conversion benchmark: frameburst against the cost floor of cutting the same pixel bytes into the
# same number of files with GNU split, and its stacks (--stack) against copying them into one file
# with cat.
#
#   bench/run.sh [--rounds N] [--only DATASET] [--work DIR] [--disk DIR] [--build DIR] [--micro]
#                [--baseline BINARY] [--keep]
#
# For each dataset the script makes an HIS file with the project's generator (hisgen) and a file
# holding exactly the frames' 16-bit output pixel bytes (his_pixels). It then runs, after one
# warm-up of each, N rounds of
#     frameburst DATA.his                       the converter, with all its workers
#     taskset -c 0 frameburst DATA.his          the same held to one processor: one worker
#     split -b FRAME_BYTES DATA.pixels          the floor
#     cut_publish DATA.pixels FRAME_BYTES       the floor plus publishing every file as frameburst
#                                               does (created unnamed, then linked to its name)
# and, on the 16-bit set, of
#     frameburst --info DATA.his                the report alone: every header read, no pixel byte
#     frameburst --frames F-L DATA.his          the last 10 frames alone
#     true                                      a program that does nothing: what starting a
#                                               program and timing it cost by themselves
# and, on the disk set, of
#     frameburst --sync DATA.his                every file flushed before it gets its name
# and, on the tiny set, of
#     frameburst --progress DATA.his            how far the run is, on standard error (thrown
#                                               away; through sh, whose start is in its time)
# each in a fresh directory, in rotating order, each under /usr/bin/time for its peak resident
# memory. It checks that each run made one file per frame (none for --info, 10 for --frames) and
# removes the outputs between runs outside the timed part. Per dataset it prints the median times,
# the median of the per-round ratios of frameburst to split, to split + publishing and to itself on one
# processor, frameburst's throughput in output pixel bytes per second and its peak resident memory
# against the limit of 6 frames of 16-bit samples plus 8 MiB; for --info, --frames, true, --sync
# and --progress, the median of their per-round ratios to the full conversion. The targets apply to
# the ratio to split, where one is given to the ratio to one processor, to the ratios of --info
# and --frames to the full conversion, and to that of --progress (PROGRESS_TARGET).
#
# Then, on two sets of camera-like frames (packed 12-bit and 16-bit, 500 x 512 x 512), it runs
# frameburst, frameburst --compress and bench/libtiff_peer writing the same compression with
# libtiff's default level and strips (built when libtiff is installed), and prints their median
# times, the total size of each one's files and its share of the uncompressed size. The targets:
# --compress's files together at most 1.01 times the size of the peer's, its time at most 0.20 of
# the peer's, and at least 700 MB of 16-bit samples converted per second.
#
# On the 16-bit and tiny sets it also writes the whole sequence as one stack, each round beside the
# runs above:
#     frameburst --stack S.tif DATA.his         every frame a page of one TIFF file
#     cat DATA.pixels > one                     the same pixel bytes copied into one new file
#     frameburst --compress --stack C.tif DATA.his
#     frameburst --compress DATA.his            the same compression into one file per frame
# It checks that each stack has one page per frame (counted by tiffinfo or tiffdump, where libtiff's
# tools are installed), that an uncompressed stack holds the pixel bytes and at most 512 bytes more
# per page (64 KiB more in all), and that cat's file holds exactly the pixel bytes. It prints the
# medians of the per-round ratios of the stack to cat and to split, of cat to split, and of the
# compressed stack to the compressed files, and the peak resident memory of both stacks against the
# dataset's memory limit. The targets: on the 16-bit set the stack at most 0.80 of cat, on the tiny
# set at most 0.25 of split, on both the compressed stack at most 1.10 of the compressed files.
#
# Then, on two camera-like frames of 8192 x 8192 (16-bit), it runs frameburst, frameburst --stack
# and frameburst --zarr, each without and with --compress, and prints their median times, the
# ratio of each stack and store to the files of the same compression (no target), and each one's
# peak resident memory, which must stay within 64 MiB: memory bounded however large a frame is.
#
# Last, on camera-like frames (2000 x 256 x 256, 16-bit), it writes one OME-Zarr store, each round
# beside the runs it is measured against:
#     cat DATA.pixels > one                     the same pixel bytes copied into one new file
#     frameburst --zarr Z.zarr DATA.his         the store, default chunks, uncompressed
#     frameburst --zarr Z.zarr --compress DATA.his
#     frameburst --compress DATA.his            the same compression into one file per frame
#     taskset -c 0 frameburst --zarr Z.zarr --part 1/2 DATA.his &
#     taskset -c 1 frameburst --zarr Z.zarr --part 2/2 DATA.his
#                                               two processes started together, one worker each,
#                                               without and with --compress
# It checks that every store is finished (its 0/.zarray stands) and that the two parts wrote the
# bytes of one run, and prints the medians of the per-round ratios of the store to cat, of the
# compressed store to the compressed files, and of the two parts to one run with both workers, and
# the peak resident memory of both stores (no limit). The targets: at most 0.80 of cat, 1.10 of
# the compressed files, 1.20 of one run (both codecs).
#
# And on camera-like frames with comments (2000 x 256 x 256, 16-bit, --frame-interval), it writes
# the stack as ImageJ's and as an OME-TIFF, each round beside one another:
#     frameburst --stack S.tif DATA.his         and with --compress
#     frameburst --ome --stack S.tif DATA.his   and with --compress
# checks one page per frame, and prints the medians of the per-round ratios of the OME-TIFF stack
# to ImageJ's: the target is at most 1.05, with and without --compress.
#
# Other programs running at the same time skew the ratios; after each set the script prints the
# share of the processors' time they took during it (the machine's busy time less its own
# children's), and lists these shares at the end.
# The exit status is 0 when every target is met.
#
# --baseline BINARY adds to every dataset's rounds `BINARY DATA.his`, another build of frameburst
# (an earlier commit, say), and reports the median of the per-round ratios of frameburst to it,
# without a target.
#
# Data and outputs live on /dev/shm when it is a writable tmpfs, otherwise under $TMPDIR or /tmp
# (--work). The dataset 16-bit-disk repeats 16-bit on the machine's disk (--disk, by default
# /var/tmp), where users write; it is reported without a target.
# --micro also runs the micro-benchmarks of the 12-bit unpack and the 16-bit row encoding.
set -euo pipefail

ROUNDS=11
WORK=""
DISK=/var/tmp
MICRO=0
KEEP=0
ONLY=""
BASELINE=""
SOURCE_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR="$SOURCE_DIR/build-bench"

while [ $# -gt 0 ]; do
    case "$1" in
        --rounds) ROUNDS=$2; shift 2 ;;
        --only) ONLY=$2; shift 2 ;;
        --work) WORK=$2; shift 2 ;;
        --disk) DISK=$2; shift 2 ;;
        --build) BUILD_DIR=$2; shift 2 ;;
        --micro) MICRO=1; shift ;;
        --baseline) BASELINE=$2; shift 2 ;;
        --keep) KEEP=1; shift ;;
        -h|--help) awk 'NR > 1 { if (!/^#/) exit; print }' "$0"; exit 0 ;;
        *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done

# The datasets: name, frames, width, height, HIS pixel type, place (shm: the work directory, disk:
# the --disk directory), target ratio to split, target ratio to one processor, target ratio of
# --info and of --frames (the last 10 frames) to the full conversion ("-": none, and for the last
# no such runs), target ratio of --stack to cat into one file, of --stack to split, and of
# --compress --stack to --compress into files ("-": none; with none of the three, no stack runs).
DATASETS=(
    "16-bit       2000  256  256  2 shm  0.85 0.80 0.10 0.80 -    1.10"
    "12-bit       100   1024 1024 6 shm  0.85 0.80 -    -    -    -"
    "12-bit-2k    60    2048 2048 6 shm  0.85 -    -    -    -    -"
    "tiny         20000 32   32   2 shm  1.05 -    -    -    0.25 1.10"
    "16-bit-disk  2000  256  256  2 disk -    -    -    -    -    -"
)

# The compression sets: camera-like frames (hisgen --pixels camera) converted by frameburst without
# and with --compress, and by the libtiff peer (bench/libtiff_peer) writing the same compression
# (Deflate, no predictor) at libtiff's default level and strips. Name, frames, width, height, HIS
# pixel type, target ratio of --compress's time to the peer's; the other targets: --compress's
# files together at most 1.01 times the size of the peer's, and --compress converting at least
# COMPRESS_SAMPLES_TARGET MB of 16-bit samples per second.
COMPRESSION_SETS=(
    "camera-12  500 512 512 6 0.20"
    "camera-16  500 512 512 2 0.20"
)
# The sets also converted with --progress, and its target ratio to the conversion without it.
PROGRESS_SETS=" tiny "
PROGRESS_TARGET=1.01
COMPRESS_SIZE_TARGET=1.01
COMPRESS_SAMPLES_TARGET=700

# The memory sets: a few large frames converted into files, into a stack and into a store, without
# and with --compress, each run's peak resident memory held to a limit whatever the frame's size.
# Name, frames, width, height, HIS pixel type, hisgen's pixels, limit in MiB.
MEMORY_SETS=(
    "large-frames 2 8192 8192 2 camera 64"
)

# The store sets: camera-like frames written as one OME-Zarr store (--zarr, default chunks). Name,
# frames, width, height, HIS pixel type, target ratio of the store to cat into one file, of the
# store with --compress to --compress into files, and of two --part processes, one worker each, to
# one run with two workers (that target holds for both codecs).
ZARR_SETS=(
    "zarr-camera 2000 256 256 2 0.80 1.10 1.20"
)

# The OME-TIFF sets: camera-like frames with comments written as one stack with
# --frame-interval, ImageJ's (--stack) and OME-TIFF (--ome --stack), without and with --compress.
# Name, frames, width, height, HIS pixel type, target ratio of the OME-TIFF stack to ImageJ's.
OME_SETS=(
    "ome-camera 2000 256 256 2 1.05"
)

die() { echo "run.sh: $*" >&2; exit 1; }

if [ -n "$ONLY" ]; then
    known=""
    for dataset in "${DATASETS[@]}" "${COMPRESSION_SETS[@]}" "${MEMORY_SETS[@]}" \
        "${ZARR_SETS[@]}" "${OME_SETS[@]}"; do
        read -r name _ <<<"$dataset"
        [ "$name" = "$ONLY" ] && known=1
    done
    [ -n "$known" ] || die "--only $ONLY: no such dataset (datasets: $(
        for d in "${DATASETS[@]}" "${COMPRESSION_SETS[@]}" "${MEMORY_SETS[@]}" "${ZARR_SETS[@]}" \
            "${OME_SETS[@]}"; do
            read -r n _ <<<"$d"; printf '%s ' "$n"; done))"
fi

[ -x /usr/bin/time ] || die "/usr/bin/time is missing (Debian package 'time')"
command -v taskset >/dev/null || die "taskset is missing (util-linux)"
command -v split >/dev/null || die "split is missing (coreutils)"
if [ -n "$BASELINE" ]; then
    [ -x "$BASELINE" ] || die "--baseline $BASELINE: not an executable file"
    BASELINE=$(realpath "$BASELINE")
fi

echo "== Building (Release) in $BUILD_DIR"
cmake -S "$SOURCE_DIR" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DFRAMEBURST_BENCH=ON \
    -DFRAMEBURST_TESTS=OFF >/dev/null
targets=(frameburst hisgen his_pixels cut_publish)
[ "$MICRO" = 1 ] && targets+=(frameburst_microbench)
cmake --build "$BUILD_DIR" -j2 --target "${targets[@]}" >/dev/null
# The libtiff peer of the compression sets, where libtiff is there to build it.
cmake --build "$BUILD_DIR" -j2 --target libtiff_peer >/dev/null 2>&1 || true
FRAMEBURST="$BUILD_DIR/frameburst"
HISGEN="$BUILD_DIR/hisgen"
HIS_PIXELS="$BUILD_DIR/bench/his_pixels"
CUT_PUBLISH="$BUILD_DIR/bench/cut_publish"
LIBTIFF_PEER="$BUILD_DIR/bench/libtiff_peer"

if [ -z "$WORK" ]; then
    if [ -d /dev/shm ] && [ -w /dev/shm ] && [ "$(stat -f -c %T /dev/shm)" = tmpfs ]; then
        WORK=/dev/shm/frameburst-bench.$$
    else
        WORK=${TMPDIR:-/tmp}/frameburst-bench.$$
    fi
fi
DISK_WORK=$DISK/frameburst-bench.$$
mkdir -p "$WORK"
cleanup() { [ "$KEEP" = 1 ] || rm -rf "$WORK" "$DISK_WORK"; }
trap cleanup EXIT
echo "== Work directory $WORK ($(stat -f -c %T "$WORK")), $ROUNDS rounds after one warm-up"
[ -z "$BASELINE" ] || echo "== Baseline binary $BASELINE"
echo "== $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(nproc) CPUs," \
    "Linux $(uname -r), load average $(cut -d' ' -f1-3 /proc/loadavg)"

# The number of pages (directories) of the TIFF file $1, by libtiff's tools; "-" without them.
if command -v tiffinfo >/dev/null; then
    tiff_pages() { { tiffinfo "$1" 2>/dev/null || true; } |
        awk '/^TIFF Directory/ { n++ } END { print n + 0 }'; }
elif command -v tiffdump >/dev/null; then
    tiff_pages() { { tiffdump "$1" 2>/dev/null || true; } |
        awk '/^Directory/ { n++ } END { print n + 0 }'; }
else
    tiff_pages() { echo -; }
    echo "== No tiffinfo or tiffdump (Debian: libtiff-tools): stacks checked by their size alone"
fi

# Runs one program in a fresh directory and sets T_SECONDS, T_RSS_KIB, T_FILES and T_BYTES, and,
# when the caller names a stack file in STACK_FILE, T_PAGES: its page count; when it names a store
# in STORE_DIR, it checks that the store is finished, and with STORE_SUM=1 sets T_SUM to a checksum
# of its files' names and bytes. The directory is made before and removed after the timed part.
timed_run() {
    local dir=$PLACE/out rss=$PLACE/rss start end
    rm -rf "$dir"
    mkdir "$dir"
    start=$EPOCHREALTIME
    env -C "$dir" /usr/bin/time -f %M -o "$rss" "$@" >/dev/null
    end=$EPOCHREALTIME
    T_FILES=$(find "$dir" -type f | wc -l)
    T_BYTES=$(find "$dir" -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%d", s }')
    T_PAGES=-
    if [ -n "${STACK_FILE:-}" ]; then
        [ -f "$dir/$STACK_FILE" ] || die "$1 made no $STACK_FILE"
        T_PAGES=$(tiff_pages "$dir/$STACK_FILE")
    fi
    T_SUM=-
    if [ -n "${STORE_DIR:-}" ]; then
        [ -f "$dir/$STORE_DIR/0/.zarray" ] || die "$1 made no finished store $STORE_DIR"
        [ "${STORE_SUM:-0}" = 0 ] ||
            T_SUM=$(cd "$dir" && find "$STORE_DIR" -type f | LC_ALL=C sort | xargs cksum | cksum)
    fi
    rm -rf "$dir"
    T_SECONDS=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')
    T_RSS_KIB=$(tail -n 1 "$rss")
}

# What else ran during a set: other programs' share of the processors, from the machine's busy
# time (/proc/stat, a hypervisor's steal included) less the time of this script's own children.
# cpu_mark sets CPU_MARK to the machine's busy and total seconds and the children's seconds.
cpu_mark() {
    times >"$WORK/times"
    CPU_MARK=$(awk -v hz="$(getconf CLK_TCK)" 'NR == FNR { line = $0; next } /^cpu / {
        n = split(line, c, /[ms]+/)  # "0m1.234s 0m2.345s": minutes and seconds, user and system
        busy = ($2 + $3 + $4 + $7 + $8 + $9) / hz
        printf "%.2f %.2f %.3f", busy, busy + ($5 + $6) / hz, c[1] * 60 + c[2] + c[3] * 60 + c[4]
        exit }' <(tail -n 1 "$WORK/times") /proc/stat)
}
OTHERS=()
others_since() {  # SET_NAME MARK: prints and keeps other programs' share since MARK
    local before=$2 share
    cpu_mark
    share=$(awk -v a="$before" -v b="$CPU_MARK" 'BEGIN {
        split(a, x, " "); split(b, y, " ")
        d = y[2] - x[2]; o = (y[1] - x[1]) - (y[3] - x[3])
        printf "%.0f", (d > 0 && o > 0) ? 100 * o / d : 0 }')
    echo "   other programs used $share% of the processors' time during $1"
    OTHERS+=("$1 $share%")
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

median_of() { local -n values=$1; median "${values[@]}"; }  # ARRAY_NAME
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", a / b }'; }
# One round of COUNT runs, RUN 0 to RUN COUNT-1, begun at a place that moves on with ROUND; each
# run's time is added to the array PREFIX<INDEX>.
rotate_round() {  # ROUND RUN PREFIX COUNT
    local m j
    for ((m = 0; m < $4; m++)); do
        j=$((($1 + m) % $4))
        "$2" "$j"
        declare -n times=$3$j
        times+=("$T_SECONDS")
        unset -n times
    done
}

SUMMARY=()
OMES=()
SELECTIONS=()
STACKS=()
all_met=1
for dataset in "${DATASETS[@]}"; do
    read -r name frames width height type place target target_one target_sel stack_cat \
        stack_split stack_compress <<<"$dataset"
    [ -z "$ONLY" ] || [ "$ONLY" = "$name" ] || continue
    if [ "$place" = disk ]; then
        PLACE=$DISK_WORK
    else
        PLACE=$WORK
    fi
    mkdir -p "$PLACE"
    frame_bytes=$((2 * width * height))
    his=$PLACE/$name.his
    pixels=$PLACE/$name.pixels
    echo
    echo "== $name: $frames frames of $width x $height, HIS pixel type $type, on $PLACE" \
        "($(stat -f -c %T "$PLACE"))"
    cpu_mark
    set_mark=$CPU_MARK
    "$HISGEN" "$his" --frames "$frames" --width "$width" --height "$height" --type "$type"
    "$HIS_PIXELS" "$his" "$pixels"
    [ "$(stat -c %s "$pixels")" -eq $((frames * frame_bytes)) ] || die "$pixels has the wrong size"

    # The programs, by index: 0 frameburst, 1 frameburst on one processor, 2 split, 3 cut_publish,
    # 4 frameburst --info and 5 frameburst --frames of the last 10 frames (where they have a
    # target), 6 the baseline binary (--baseline), 7 true: what starting a program and timing it
    # cost by themselves, run beside 4 and 5, 8 frameburst --sync (on the disk), and where the
    # dataset has a stack target: 9 frameburst --stack, 10 cat of the pixel bytes into one file,
    # 11 frameburst --compress --stack, 12 frameburst --compress into files, and on the sets of
    # PROGRESS_SETS 13 frameburst --progress. Each with the number
    # of files it must make. The runs beside the conversion (EXTRAS) are reported as their ratio to
    # it.
    last10="$((frames - 9))-$frames"
    cmd0=("$FRAMEBURST" "$his")
    cmd1=(taskset -c 0 "$FRAMEBURST" "$his")
    cmd2=(split -b "$frame_bytes" -a 6 -d "$pixels" x)
    cmd3=("$CUT_PUBLISH" "$pixels" "$frame_bytes")
    cmd4=("$FRAMEBURST" --info "$his")
    cmd5=("$FRAMEBURST" --frames "$last10" "$his")
    cmd6=("$BASELINE" "$his")
    cmd7=(true)
    cmd8=("$FRAMEBURST" --sync "$his")
    cmd9=("$FRAMEBURST" --stack S.tif "$his")
    # shellcheck disable=SC2016  # $0 is the pixel file, expanded by sh
    cmd10=(sh -c 'exec cat "$0" > one' "$pixels")
    cmd11=("$FRAMEBURST" --compress --stack C.tif "$his")
    cmd12=("$FRAMEBURST" --compress "$his")
    # shellcheck disable=SC2016  # $0 and $1 are expanded by sh
    cmd13=(sh -c 'exec "$0" --progress "$1" 2>/dev/null' "$FRAMEBURST" "$his")
    names=(frameburst "frameburst on one processor" split cut_publish "frameburst --info"
        "frameburst --frames $last10" "the baseline binary" "true (a program's start alone)"
        "frameburst --sync" "frameburst --stack" "cat into one file" "frameburst --compress --stack"
        "frameburst --compress" "frameburst --progress")
    files=("$frames" "$frames" "$frames" "$frames" 0 10 "$frames" 0 "$frames" 1 1 1 "$frames"
        "$frames")
    stack_files=([9]=S.tif [11]=C.tif)
    stack_runs=0
    [ "$stack_cat" = - ] && [ "$stack_split" = - ] && [ "$stack_compress" = - ] || stack_runs=1
    programs=(0 1 2 3)
    extras=()
    [ "$target_sel" = - ] || extras+=(4 5 7)
    [ "$place" != disk ] || extras+=(8)
    [[ $PROGRESS_SETS != *" $name "* ]] || extras+=(13)
    programs+=("${extras[@]}")
    [ -z "$BASELINE" ] || programs+=(6)
    [ "$stack_runs" = 0 ] || programs+=(9 10 11 12)
    pixel_bytes=$((frames * frame_bytes))
    run_one() {  # INDEX: timed_run, then a check of the file count, and of a stack's pages and size
        local -n cmd=cmd$1
        local STACK_FILE=${stack_files[$1]:-}
        timed_run "${cmd[@]}"
        [ "$T_FILES" -eq "${files[$1]}" ] ||
            die "${names[$1]} made $T_FILES files, not ${files[$1]} ($frames frames)"
        [ -z "$STACK_FILE" ] || [ "$T_PAGES" = - ] || [ "$T_PAGES" -eq "$frames" ] ||
            die "${names[$1]} made a stack of $T_PAGES pages, not $frames"
        if [ "$1" = 9 ] && { ((T_BYTES < pixel_bytes)) ||
            ((T_BYTES > pixel_bytes + 512 * frames + 65536)); }; then
            die "${names[$1]} made a stack of $T_BYTES bytes for $pixel_bytes pixel bytes"
        fi
        [ "$1" != 10 ] || [ "$T_BYTES" -eq "$pixel_bytes" ] ||
            die "${names[$1]} wrote $T_BYTES bytes, not $pixel_bytes"
    }
    record() { local -n times=t$1; times+=("$T_SECONDS"); }  # INDEX
    for j in "${programs[@]}"; do run_one "$j"; done  # warm-up

    t0=(); t1=(); t2=(); t3=(); t4=(); t5=(); t6=(); t7=(); t8=(); t9=(); t10=(); t11=(); t12=()
    t13=(); r1=(); r2=(); r3=(); r4=(); r5=(); r6=(); r7=(); r8=(); r13=(); rss_max=0
    s1=(); s2=(); s3=(); s4=(); peak=([9]=0 [11]=0)
    for ((i = 0; i < ROUNDS; i++)); do
        for ((m = 0; m < ${#programs[@]}; m++)); do
            j=${programs[$(((i + m) % ${#programs[@]}))]}
            run_one "$j"
            record "$j"
            if [ "$j" = 0 ] && ((T_RSS_KIB > rss_max)); then rss_max=$T_RSS_KIB; fi
            if [ -n "${peak[$j]:-}" ] && ((T_RSS_KIB > peak[j])); then peak[j]=$T_RSS_KIB; fi
        done
        r1+=("$(ratio "${t0[-1]}" "${t2[-1]}")")
        r2+=("$(ratio "${t0[-1]}" "${t3[-1]}")")
        r3+=("$(ratio "${t0[-1]}" "${t1[-1]}")")
        extra=""
        for j in "${extras[@]}"; do
            declare -n tj=t$j rj=r$j
            rj+=("$(ratio "${tj[-1]}" "${t0[-1]}")")
            extra+=$(printf ', %s %.3f s (ratio %s)' "${names[$j]}" "${tj[-1]}" "${rj[-1]}")
            unset -n tj rj
        done
        if [ -n "$BASELINE" ]; then
            r6+=("$(ratio "${t0[-1]}" "${t6[-1]}")")
            extra+=$(printf ', baseline %.3f s (ratio %s)' "${t6[-1]}" "${r6[-1]}")
        fi
        printf '   round %d: frameburst %.3f s, one processor %.3f s (ratio %s), split %.3f s (ratio %s), cut_publish %.3f s (ratio %s)%s, peak %d KiB\n' \
            $((i + 1)) "${t0[-1]}" "${t1[-1]}" "${r3[-1]}" "${t2[-1]}" "${r1[-1]}" "${t3[-1]}" \
            "${r2[-1]}" "$extra" "$rss_max"
        if [ "$stack_runs" = 1 ]; then
            s1+=("$(ratio "${t9[-1]}" "${t10[-1]}")")
            s2+=("$(ratio "${t9[-1]}" "${t2[-1]}")")
            s3+=("$(ratio "${t10[-1]}" "${t2[-1]}")")
            s4+=("$(ratio "${t11[-1]}" "${t12[-1]}")")
            printf '            --stack %.3f s, cat %.3f s, --stack to cat %s, to split %s, cat to split %s; --compress --stack %.3f s, --compress %.3f s (ratio %s)\n' \
                "${t9[-1]}" "${t10[-1]}" "${s1[-1]}" "${s2[-1]}" "${s3[-1]}" "${t11[-1]}" \
                "${t12[-1]}" "${s4[-1]}"
        fi
    done
    m0=$(median "${t0[@]}")
    m1=$(median "${t1[@]}")
    m2=$(median "${t2[@]}")
    m3=$(median "${t3[@]}")
    mr1=$(median "${r1[@]}")
    mr2=$(median "${r2[@]}")
    mr3=$(median "${r3[@]}")
    m6=-; mr6=-
    if [ -n "$BASELINE" ]; then
        m6=$(median "${t6[@]}")
        mr6=$(median "${r6[@]}")
    fi
    limit_kib=$(((6 * frame_bytes + 8 * 1048576) / 1024))
    line=$(awk -v name="$name" -v fr="$frames" -v w="$width" -v h="$height" -v m0="$m0" \
        -v m1="$m1" -v m2="$m2" -v m3="$m3" -v r1="$mr1" -v r2="$mr2" -v r3="$mr3" \
        -v t="$target" -v t1="$target_one" -v bytes=$((frames * frame_bytes)) -v rss="$rss_max" \
        -v lim="$limit_kib" -v m6="$m6" -v r6="$mr6" 'BEGIN {
        ok = rss <= lim
        if (t != "-") ok = ok && r1 <= t
        if (t1 != "-") ok = ok && r3 <= t1
        ts = t == "-" ? "" : sprintf(" (<= %.2f)", t)
        t1s = t1 == "-" ? "" : sprintf(" (<= %.2f)", t1)
        base = m6 == "-" ? "" : sprintf(" %.3f s | %.3f |", m6, r6)
        printf "| %s | %d x %d x %d | %.3f s | %.3f s | %.3f%s | %.3f s | %.3f%s | %.3f s | %.3f | %.0f MB/s | %.1f MiB (<= %.1f) |%s %s |",
            name, fr, w, h, m0, m2, r1, ts, m1, r3, t1s, m3, r2, bytes / m0 / 1e6, rss / 1024,
            lim / 1024, base, (t == "-" && t1 == "-") ? (ok ? "reported" : "NO") : (ok ? "yes" : "NO") }')
    SUMMARY+=("$line")
    if [[ $line == *"| NO |" ]]; then all_met=0; fi
    for j in "${extras[@]}"; do
        mt=$(median_of "t$j")
        mr=$(median_of "r$j")
        t=-
        [ "$j" != 4 ] && [ "$j" != 5 ] || t=$target_sel
        [ "$j" != 13 ] || t=$PROGRESS_TARGET
        line=$(awk -v name="$name" -v run="${names[$j]}" -v mt="$mt" -v m0="$m0" -v r="$mr" \
            -v t="$t" -v files="${files[$j]}" 'BEGIN {
            ts = t == "-" ? "" : sprintf(" (<= %.2f)", t)
            printf "| %s | %s | %.3f s | %.3f s | %.3f%s | %d | %s |", name, run, mt, m0, r, ts,
                files, t == "-" ? "reported" : (r <= t ? "yes" : "NO") }')
        SELECTIONS+=("$line")
        if [[ $line == *"| NO |" ]]; then all_met=0; fi
    done
    if [ "$stack_runs" = 1 ]; then
        line=$(awk -v name="$name" -v fr="$frames" -v w="$width" -v h="$height" \
            -v m9="$(median "${t9[@]}")" -v m10="$(median "${t10[@]}")" -v m2="$m2" \
            -v m11="$(median "${t11[@]}")" -v m12="$(median "${t12[@]}")" \
            -v s1="$(median "${s1[@]}")" -v s2="$(median "${s2[@]}")" \
            -v s3="$(median "${s3[@]}")" -v s4="$(median "${s4[@]}")" -v tc="$stack_cat" \
            -v ts="$stack_split" -v tz="$stack_compress" -v p9="${peak[9]}" -v p11="${peak[11]}" \
            -v lim="$limit_kib" 'BEGIN {
            ok = p9 <= lim && p11 <= lim
            if (tc != "-") ok = ok && s1 <= tc
            if (ts != "-") ok = ok && s2 <= ts
            if (tz != "-") ok = ok && s4 <= tz
            tcs = tc == "-" ? "" : sprintf(" (<= %.2f)", tc)
            tss = ts == "-" ? "" : sprintf(" (<= %.2f)", ts)
            tzs = tz == "-" ? "" : sprintf(" (<= %.2f)", tz)
            printf "| %s | %d x %d x %d | %.3f s | %.3f s | %.3f s | %.3f%s | %.3f%s | %.3f | %.3f s | %.3f s | %.3f%s | %.1f MiB, %.1f MiB (<= %.1f) | %s |",
                name, fr, w, h, m9, m10, m2, s1, tcs, s2, tss, s3, m11, m12, s4, tzs, p9 / 1024,
                p11 / 1024, lim / 1024, ok ? "yes" : "NO" }')
        STACKS+=("$line")
        if [[ $line == *"| NO |" ]]; then all_met=0; fi
    fi
    others_since "$name" "$set_mark"
    [ "$KEEP" = 1 ] || rm -f "$his" "$pixels"
done

COMPRESSION=()
for set in "${COMPRESSION_SETS[@]}"; do
    read -r name frames width height type target <<<"$set"
    [ -z "$ONLY" ] || [ "$ONLY" = "$name" ] || continue
    [ -x "$LIBTIFF_PEER" ] || die "no libtiff_peer for the set $name (Debian: libtiff-dev)"
    PLACE=$WORK
    his=$PLACE/$name.his
    echo
    echo "== $name: $frames camera-like frames of $width x $height, HIS pixel type $type, on" \
        "$PLACE ($(stat -f -c %T "$PLACE"))"
    cpu_mark
    set_mark=$CPU_MARK
    "$HISGEN" "$his" --frames "$frames" --width "$width" --height "$height" --type "$type" \
        --pixels camera
    # 0 frameburst, 1 frameburst --compress, 2 the libtiff peer.
    ccmd0=("$FRAMEBURST" "$his")
    ccmd1=("$FRAMEBURST" --compress "$his")
    ccmd2=("$LIBTIFF_PEER" "$his" a deflate)
    cnames=(frameburst "frameburst --compress" "libtiff peer (Deflate)")
    c_run() {  # INDEX: timed_run, a check of the file count, the total size in CB<INDEX>
        local -n cmd=ccmd$1
        timed_run "${cmd[@]}"
        [ "$T_FILES" -eq "$frames" ] ||
            die "${cnames[$1]} made $T_FILES files, not $frames"
        printf -v "cb$1" '%s' "$T_BYTES"
    }
    for j in 0 1 2; do c_run "$j"; done  # warm-up
    ct0=(); ct1=(); ct2=(); cr=()
    for ((i = 0; i < ROUNDS; i++)); do
        rotate_round "$i" c_run ct 3
        cr+=("$(ratio "${ct1[-1]}" "${ct2[-1]}")")
        printf '   round %d: frameburst %.3f s, --compress %.3f s, libtiff peer %.3f s (ratio %s)\n' \
            $((i + 1)) "${ct0[-1]}" "${ct1[-1]}" "${ct2[-1]}" "${cr[-1]}"
    done
    line=$(awk -v name="$name" -v fr="$frames" -v w="$width" -v h="$height" \
        -v m0="$(median "${ct0[@]}")" -v m1="$(median "${ct1[@]}")" \
        -v m2="$(median "${ct2[@]}")" -v r="$(median "${cr[@]}")" -v t="$target" \
        -v b0="$cb0" -v b1="$cb1" -v b2="$cb2" -v st="$COMPRESS_SIZE_TARGET" \
        -v mt="$COMPRESS_SAMPLES_TARGET" 'BEGIN {
        mbs = fr * w * h * 2 / m1 / 1e6
        ok = r <= t && b1 <= st * b2 && mbs >= mt
        printf "| %s | %d x %d x %d | %.3f s, %d B | %.3f s, %d B (%.4f) | %.3f s, %d B (%.4f) | %.3f (<= %.2f) | %.4f (<= %.2f) | %.0f MB/s (>= %d) | %s |",
            name, fr, w, h, m0, b0, m1, b1, b1 / b0, m2, b2, b2 / b0, r, t, b1 / b2, st, mbs,
            mt, ok ? "yes" : "NO" }')
    COMPRESSION+=("$line")
    if [[ $line == *"| NO |" ]]; then all_met=0; fi
    others_since "$name" "$set_mark"
    [ "$KEEP" = 1 ] || rm -f "$his"
done

MEMORY=()
for set in "${MEMORY_SETS[@]}"; do
    read -r name frames width height type pixels limit_mib <<<"$set"
    [ -z "$ONLY" ] || [ "$ONLY" = "$name" ] || continue
    PLACE=$WORK
    his=$PLACE/$name.his
    echo
    echo "== $name: $frames frames ($pixels) of $width x $height, HIS pixel type $type, on $PLACE" \
        "($(stat -f -c %T "$PLACE"))"
    cpu_mark
    set_mark=$CPU_MARK
    "$HISGEN" "$his" --frames "$frames" --width "$width" --height "$height" --type "$type" \
        --pixels "$pixels"
    # 0 frameburst, 1 frameburst --stack, 2 frameburst --compress, 3 frameburst --compress --stack,
    # 4 frameburst --zarr, 5 frameburst --compress --zarr (a store's files are not counted: "-").
    mcmd0=("$FRAMEBURST" "$his")
    mcmd1=("$FRAMEBURST" --stack S.tif "$his")
    mcmd2=("$FRAMEBURST" --compress "$his")
    mcmd3=("$FRAMEBURST" --compress --stack C.tif "$his")
    mcmd4=("$FRAMEBURST" --zarr Z.zarr "$his")
    mcmd5=("$FRAMEBURST" --compress --zarr Z.zarr "$his")
    mnames=(frameburst "frameburst --stack" "frameburst --compress" "frameburst --compress --stack"
        "frameburst --zarr" "frameburst --compress --zarr")
    mfiles=("$frames" 1 "$frames" 1 - -)
    mstack=("" S.tif "" C.tif "" "")
    mstore=("" "" "" "" Z.zarr Z.zarr)
    m_run() {  # INDEX: timed_run, a check of the file count, of a stack's pages and that a store is
        # finished, the peak memory
        local -n cmd=mcmd$1
        local STACK_FILE=${mstack[$1]} STORE_DIR=${mstore[$1]}
        timed_run "${cmd[@]}"
        [ "${mfiles[$1]}" = - ] || [ "$T_FILES" -eq "${mfiles[$1]}" ] ||
            die "${mnames[$1]} made $T_FILES files, not ${mfiles[$1]}"
        [ -z "$STACK_FILE" ] || [ "$T_PAGES" = - ] || [ "$T_PAGES" -eq "$frames" ] ||
            die "${mnames[$1]} made a stack of $T_PAGES pages, not $frames"
        ((T_RSS_KIB <= mpeak[$1])) || mpeak[$1]=$T_RSS_KIB
    }
    mpeak=(0 0 0 0 0 0)
    for j in 0 1 2 3 4 5; do m_run "$j"; done  # warm-up
    mt0=(); mt1=(); mt2=(); mt3=(); mt4=(); mt5=(); mr1=(); mr3=(); mr4=(); mr5=()
    for ((i = 0; i < ROUNDS; i++)); do
        rotate_round "$i" m_run mt 6
        mr1+=("$(ratio "${mt1[-1]}" "${mt0[-1]}")")
        mr3+=("$(ratio "${mt3[-1]}" "${mt2[-1]}")")
        mr4+=("$(ratio "${mt4[-1]}" "${mt0[-1]}")")
        mr5+=("$(ratio "${mt5[-1]}" "${mt2[-1]}")")
        printf '   round %d: frameburst %.3f s, --stack %.3f s (ratio %s), --compress %.3f s, --compress --stack %.3f s (ratio %s), --zarr %.3f s (ratio %s), --compress --zarr %.3f s (ratio %s), peaks %d %d %d %d %d %d KiB\n' \
            $((i + 1)) "${mt0[-1]}" "${mt1[-1]}" "${mr1[-1]}" "${mt2[-1]}" "${mt3[-1]}" \
            "${mr3[-1]}" "${mt4[-1]}" "${mr4[-1]}" "${mt5[-1]}" "${mr5[-1]}" "${mpeak[@]}"
    done
    line=$(awk -v name="$name" -v fr="$frames" -v w="$width" -v h="$height" -v px="$pixels" \
        -v m0="$(median "${mt0[@]}")" -v m1="$(median "${mt1[@]}")" \
        -v m2="$(median "${mt2[@]}")" -v m3="$(median "${mt3[@]}")" \
        -v m4="$(median "${mt4[@]}")" -v m5="$(median "${mt5[@]}")" \
        -v r1="$(median "${mr1[@]}")" -v r3="$(median "${mr3[@]}")" \
        -v r4="$(median "${mr4[@]}")" -v r5="$(median "${mr5[@]}")" -v peaks="${mpeak[*]}" \
        -v lim="$limit_mib" 'BEGIN {
        n = split(peaks, p, " ")
        ok = 1
        for (k = 1; k <= n; k++) ok = ok && p[k] <= lim * 1024
        printf "| %s | %d x %d x %d (%s) | %.3f s, %.1f MiB | %.3f s, %.1f MiB | %.3f | %.3f s, %.1f MiB | %.3f s, %.1f MiB | %.3f | %.3f s, %.1f MiB | %.3f | %.3f s, %.1f MiB | %.3f | %d MiB | %s |",
            name, fr, w, h, px, m0, p[1] / 1024, m1, p[2] / 1024, r1, m2, p[3] / 1024, m3,
            p[4] / 1024, r3, m4, p[5] / 1024, r4, m5, p[6] / 1024, r5, lim, ok ? "yes" : "NO" }')
    MEMORY+=("$line")
    if [[ $line == *"| NO |" ]]; then all_met=0; fi
    others_since "$name" "$set_mark"
    [ "$KEEP" = 1 ] || rm -f "$his"
done

STORES=()
for set in "${ZARR_SETS[@]}"; do
    read -r name frames width height type target_cat target_compress target_parts <<<"$set"
    [ -z "$ONLY" ] || [ "$ONLY" = "$name" ] || continue
    PLACE=$WORK
    frame_bytes=$((2 * width * height))
    pixel_bytes=$((frames * frame_bytes))
    his=$PLACE/$name.his
    pixels=$PLACE/$name.pixels
    echo
    echo "== $name: $frames camera-like frames of $width x $height, HIS pixel type $type, on" \
        "$PLACE ($(stat -f -c %T "$PLACE"))"
    cpu_mark
    set_mark=$CPU_MARK
    "$HISGEN" "$his" --frames "$frames" --width "$width" --height "$height" --type "$type" \
        --pixels camera
    "$HIS_PIXELS" "$his" "$pixels"
    [ "$(stat -c %s "$pixels")" -eq "$pixel_bytes" ] || die "$pixels has the wrong size"
    # 0 frameburst --zarr, 1 cat of the pixel bytes into one file, 2 frameburst --compress --zarr,
    # 3 frameburst --compress into files, 4 and 5 the two parts of 0 and of 2 started together,
    # each held to one processor. Each with the number of files it must make ("-": a store, checked
    # by its .zarray and, in the warm-up, by its bytes against the one run's).
    # shellcheck disable=SC2016  # sh expands $0 and its arguments
    parts='taskset -c 0 "$0" --part 1/2 "$@" & one=$!
        taskset -c 1 "$0" --part 2/2 "$@"; two=$?
        wait "$one" && exit "$two"'
    zcmd0=("$FRAMEBURST" --zarr Z.zarr "$his")
    # shellcheck disable=SC2016  # $0 is the pixel file, expanded by sh
    zcmd1=(sh -c 'exec cat "$0" > one' "$pixels")
    zcmd2=("$FRAMEBURST" --compress --zarr Z.zarr "$his")
    zcmd3=("$FRAMEBURST" --compress "$his")
    zcmd4=(sh -c "$parts" "$FRAMEBURST" --zarr Z.zarr "$his")
    zcmd5=(sh -c "$parts" "$FRAMEBURST" --compress --zarr Z.zarr "$his")
    znames=("frameburst --zarr" "cat into one file" "frameburst --compress --zarr"
        "frameburst --compress" "--part 1/2 and 2/2 of --zarr"
        "--part 1/2 and 2/2 of --compress --zarr")
    zfiles=(- 1 - "$frames" - -)
    zstore=(Z.zarr "" Z.zarr "" Z.zarr Z.zarr)
    z_run() {  # INDEX: timed_run, the checks of its files; a store's sum in zsum<INDEX>, its peak
        # memory
        local -n cmd=zcmd$1
        local STORE_DIR=${zstore[$1]}
        timed_run "${cmd[@]}"
        [ "${zfiles[$1]}" = - ] || [ "$T_FILES" -eq "${zfiles[$1]}" ] ||
            die "${znames[$1]} made $T_FILES files, not ${zfiles[$1]}"
        [ "$1" != 0 ] || ((T_BYTES >= pixel_bytes)) ||
            die "${znames[$1]} made a store of $T_BYTES bytes for $pixel_bytes pixel bytes"
        [ "$1" != 1 ] || [ "$T_BYTES" -eq "$pixel_bytes" ] ||
            die "${znames[$1]} wrote $T_BYTES bytes, not $pixel_bytes"
        printf -v "zbytes$1" '%s' "$T_BYTES"
        printf -v "zsum$1" '%s' "$T_SUM"
        [ -z "${zpeak[$1]:-}" ] || ((T_RSS_KIB <= zpeak[$1])) || zpeak[$1]=$T_RSS_KIB
    }
    zpeak=([0]=0 [2]=0)
    for j in 0 1 2 3 4 5; do STORE_SUM=1 z_run "$j"; done  # warm-up, with the stores' sums
    [ "$zsum4" = "$zsum0" ] || die "the two parts of --zarr made other bytes than one run"
    [ "$zsum5" = "$zsum2" ] ||
        die "the two parts of --compress --zarr made other bytes than one run"
    zt0=(); zt1=(); zt2=(); zt3=(); zt4=(); zt5=(); zr1=(); zr2=(); zr3=(); zr4=()
    for ((i = 0; i < ROUNDS; i++)); do
        rotate_round "$i" z_run zt 6
        zr1+=("$(ratio "${zt0[-1]}" "${zt1[-1]}")")
        zr2+=("$(ratio "${zt2[-1]}" "${zt3[-1]}")")
        zr3+=("$(ratio "${zt4[-1]}" "${zt0[-1]}")")
        zr4+=("$(ratio "${zt5[-1]}" "${zt2[-1]}")")
        printf '   round %d: --zarr %.3f s, cat %.3f s (ratio %s), --compress --zarr %.3f s, --compress %.3f s (ratio %s), two parts %.3f s (ratio %s), two compressed parts %.3f s (ratio %s), peaks %d %d KiB\n' \
            $((i + 1)) "${zt0[-1]}" "${zt1[-1]}" "${zr1[-1]}" "${zt2[-1]}" "${zt3[-1]}" \
            "${zr2[-1]}" "${zt4[-1]}" "${zr3[-1]}" "${zt5[-1]}" "${zr4[-1]}" "${zpeak[0]}" \
            "${zpeak[2]}"
    done
    line=$(awk -v name="$name" -v fr="$frames" -v w="$width" -v h="$height" \
        -v m0="$(median "${zt0[@]}")" -v m1="$(median "${zt1[@]}")" \
        -v m2="$(median "${zt2[@]}")" -v m3="$(median "${zt3[@]}")" \
        -v m4="$(median "${zt4[@]}")" -v m5="$(median "${zt5[@]}")" \
        -v r1="$(median "${zr1[@]}")" -v r2="$(median "${zr2[@]}")" \
        -v r3="$(median "${zr3[@]}")" -v r4="$(median "${zr4[@]}")" -v b2="$zbytes2" \
        -v b3="$zbytes3" -v px="$pixel_bytes" -v tc="$target_cat" -v tz="$target_compress" \
        -v tp="$target_parts" -v p0="${zpeak[0]}" -v p2="${zpeak[2]}" 'BEGIN {
        ok = r1 <= tc && r2 <= tz && r3 <= tp && r4 <= tp
        printf "| %s | %d x %d x %d | %.3f s | %.3f s | %.3f (<= %.2f) | %.3f s, %.4f | %.3f s, %.4f | %.3f (<= %.2f) | %.3f s | %.3f (<= %.2f) | %.3f s | %.3f (<= %.2f) | %.1f MiB, %.1f MiB | %s |",
            name, fr, w, h, m0, m1, r1, tc, m2, b2 / px, m3, b3 / px, r2, tz, m4, r3, tp, m5, r4,
            tp, p0 / 1024, p2 / 1024, ok ? "yes" : "NO" }')
    STORES+=("$line")
    if [[ $line == *"| NO |" ]]; then all_met=0; fi
    others_since "$name" "$set_mark"
    [ "$KEEP" = 1 ] || rm -f "$his" "$pixels"
done

# ---- the OME-TIFF sets ----
for dataset in "${OME_SETS[@]}"; do
    read -r name frames width height type target <<<"$dataset"
    [ -z "$ONLY" ] || [ "$ONLY" = "$name" ] || continue
    PLACE=$WORK
    his=$PLACE/$name.his
    echo
    echo "== $name: $frames camera-like frames of $width x $height, HIS pixel type $type, with" \
        "comments, on $PLACE ($(stat -f -c %T "$PLACE"))"
    cpu_mark
    set_mark=$CPU_MARK
    "$HISGEN" "$his" --frames "$frames" --width "$width" --height "$height" --type "$type" \
        --pixels camera --comment "exposure=20ms gain=2"
    # 0 the ImageJ stack, 1 the OME-TIFF stack, 2 and 3 the same with --compress; each checked for
    # one page per frame.
    ocmd0=("$FRAMEBURST" --stack S.tif --frame-interval 0.05 "$his")
    ocmd1=("$FRAMEBURST" --ome --stack S.tif --frame-interval 0.05 "$his")
    ocmd2=("$FRAMEBURST" --compress --stack S.tif --frame-interval 0.05 "$his")
    ocmd3=("$FRAMEBURST" --compress --ome --stack S.tif --frame-interval 0.05 "$his")
    o_run() {  # INDEX: timed_run, and the check of the stack's pages
        local -n cmd=ocmd$1
        STACK_FILE=S.tif timed_run "${cmd[@]}"
        [ "$T_PAGES" = - ] || [ "$T_PAGES" -eq "$frames" ] ||
            die "${cmd[*]} made a stack of $T_PAGES pages, not $frames"
    }
    for j in 0 1 2 3; do o_run "$j"; done  # warm-up
    ot0=(); ot1=(); ot2=(); ot3=(); or1=(); or2=()
    for ((i = 0; i < ROUNDS; i++)); do
        rotate_round "$i" o_run ot 4
        or1+=("$(ratio "${ot1[-1]}" "${ot0[-1]}")")
        or2+=("$(ratio "${ot3[-1]}" "${ot2[-1]}")")
        printf '   round %d: --stack %.3f s, --ome --stack %.3f s (ratio %s), --compress --stack %.3f s, --compress --ome --stack %.3f s (ratio %s)\n' \
            $((i + 1)) "${ot0[-1]}" "${ot1[-1]}" "${or1[-1]}" "${ot2[-1]}" "${ot3[-1]}" "${or2[-1]}"
    done
    line=$(awk -v name="$name" -v fr="$frames" -v w="$width" -v h="$height" \
        -v m0="$(median "${ot0[@]}")" -v m1="$(median "${ot1[@]}")" \
        -v m2="$(median "${ot2[@]}")" -v m3="$(median "${ot3[@]}")" \
        -v r1="$(median "${or1[@]}")" -v r2="$(median "${or2[@]}")" -v t="$target" 'BEGIN {
        ok = r1 <= t && r2 <= t
        printf "| %s | %d x %d x %d | %.3f s | %.3f s | %.3f (<= %.2f) | %.3f s | %.3f s | %.3f (<= %.2f) | %s |",
            name, fr, w, h, m0, m1, r1, t, m2, m3, r2, t, ok ? "yes" : "NO" }')
    OMES+=("$line")
    if [[ $line == *"| NO |" ]]; then all_met=0; fi
    others_since "$name" "$set_mark"
    [ "$KEEP" = 1 ] || rm -f "$his"
done

echo
echo "== Summary (medians of $ROUNDS alternated rounds; throughput in output pixel bytes per second;"
echo "   memory limit 6 x FRAME_BYTES + 8 MiB)"
echo
base_head="" base_rule=""
if [ -n "$BASELINE" ]; then
    base_head=" baseline binary | ratio to it |" base_rule="---|---|"
fi
if [ ${#SUMMARY[@]} -gt 0 ]; then
    echo "| dataset | frames x width x height | frameburst | split | ratio to split (target) | one processor | ratio to it (target) | split + publishing | ratio to it | throughput | peak RSS (limit) |$base_head met |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|$base_rule---|"
    printf '%s\n' "${SUMMARY[@]}"
fi
if [ ${#SELECTIONS[@]} -gt 0 ]; then
    echo
    echo "| dataset | run | time | full conversion | ratio to it (target) | files | met |"
    echo "|---|---|---|---|---|---|---|"
    printf '%s\n' "${SELECTIONS[@]}"
fi
if [ ${#STACKS[@]} -gt 0 ]; then
    echo
    echo "| dataset | frames x width x height | --stack | cat into one file | split | stack to cat (target) | stack to split (target) | cat to split | --compress --stack | --compress | ratio to it (target) | peak RSS --stack, --compress --stack (limit) | met |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
    printf '%s\n' "${STACKS[@]}"
fi
if [ ${#COMPRESSION[@]} -gt 0 ]; then
    echo
    echo "| dataset | frames x width x height | frameburst (size) | --compress (size, share) | libtiff peer (size, share) | time to peer's (target) | size to peer's (target) | --compress's samples per second (target) | met |"
    echo "|---|---|---|---|---|---|---|---|---|"
    printf '%s\n' "${COMPRESSION[@]}"
fi
if [ ${#MEMORY[@]} -gt 0 ]; then
    echo
    echo "| dataset | frames x width x height (pixels) | frameburst (peak RSS) | --stack (peak RSS) | stack to files | --compress (peak RSS) | --compress --stack (peak RSS) | stack to files | --zarr (peak RSS) | store to files | --compress --zarr (peak RSS) | store to files | limit of each | met |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
    printf '%s\n' "${MEMORY[@]}"
fi
if [ ${#STORES[@]} -gt 0 ]; then
    echo
    echo "| dataset | frames x width x height | --zarr | cat into one file | store to cat (target) | --compress --zarr (share of samples) | --compress (share) | ratio to it (target) | --part 1/2 and 2/2, one worker each | ratio to one run (target) | the same, --compress | ratio to one run (target) | peak RSS --zarr, --compress --zarr | met |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
    printf '%s\n' "${STORES[@]}"
fi
if [ ${#OMES[@]} -gt 0 ]; then
    echo
    echo "| dataset | frames x width x height | --stack | --ome --stack | ratio (target) | --compress --stack | --compress --ome --stack | ratio (target) | met |"
    echo "|---|---|---|---|---|---|---|---|---|"
    printf '%s\n' "${OMES[@]}"
fi
echo
echo "Other programs' share of the processors' time during each set (the ratios are cleanest near 0%):"
echo "   ${OTHERS[*]/%/,}" | sed 's/,$//'
if [ -n "$BASELINE" ]; then
    echo
    echo "Baseline binary: $BASELINE (ratio: frameburst's time to its time, no target)"
fi
echo
if [ "$all_met" = 1 ]; then echo "All targets met."; else echo "Some targets NOT met."; fi

if [ "$MICRO" = 1 ]; then
    echo
    echo "== Micro-benchmarks"
    "$BUILD_DIR/bench/frameburst_microbench" --benchmark_min_time=0.5
fi
[ "$all_met" = 1 ]
