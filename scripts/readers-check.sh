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
#      line per file and reader, ok or DIFFERS with what differs;
#   5. does the same for stacks (--stack, the second table below): HIS files of frames with
#      comments of their own (UTF-8 with characters past ASCII, Latin-1 bytes that are no UTF-8,
#      ASCII, empty), 16-bit and packed 12-bit, converted plain, with --compress, --frame-interval,
#      --frames and --every, and --bigtiff; the truth, from the HIS file and the options, is per
#      stack its frame count, frame interval and each page's slice label (the frame's comment,
#      decoded as UTF-8, or as Latin-1 when it is no UTF-8), and per page the values above.
#      ImageJ must open it as one channel, one slice and N frames with that interval and those
#      labels (not of a compressed stack: ImageJ 1.53 shows none); tifffile must see N pages,
#      BigTIFF and Deflate exactly when asked for, one series of axes TYX and shape (N, height,
#      width), ImageJ metadata of N images and frames, the interval and the labels; the pixels
#      must be the truth as ImageJ's stack, as tifffile's series, page by page (each page's own
#      strips), and, for an uncompressed stack, as tifffile.memmap maps the one block of all
#      pages;
#   6. converts HIS files of both pixel types into Zarr stores (--zarr, the third table below:
#      default and chosen chunks, edge chunks, --compress, --frames and --every,
#      --frame-interval, a frame past the 16 MiB a default chunk holds whole) and checks every store with
#      scripts/zarr-check.py: the image's attributes against the NGFF schema, the time unit and
#      scale, the array's chunks and compressor, and its samples as zarr-python and dask read
#      them against those that tifffile reads of frameburst's TIFF files of the same input (the
#      frames the options select picked out in Python);
#   7. converts the same inputs with --part K/3, the three processes run by dask.distributed
#      (scripts/zarr-parts-dask.py, the fourth table below): their store must hold the samples of
#      one run's, read by dask, and the same files byte for byte, and pass zarr-check.py against
#      tifffile's samples.
#   8. converts the stacks' inputs into OME-TIFF stacks (--ome, the fifth table below: frames
#      chosen, intervals, compression, BigTIFF, comments that XML must escape or cannot hold, and
#      stacks in several files, made with small parts by stack-parts) and checks each with
#      scripts/ome-check.py against the ImageJ stack of the same options: the OME-XML of every
#      file validates against the OME schema (xmllint), describes the pages, their times and
#      comments, and is the same in every file of a multi-file stack but for the file's UUID;
#      tifffile reads the whole image from any of its files, and maps an uncompressed one;
#      ImageJ opens FILE's pages as slices with their samples.
# The exit status is 0 only when every reader reads every file exactly where the table says it
# must, and every store is as it must be; a known-bad case is printed and never fails the run.
#
#   scripts/readers-check.sh [--build DIR] [--keep]
#
#   --build DIR   use frameburst and hisgen from this build directory (default: build them in
#                 build-readers/)
#   --keep        keep the work directory (it is also kept when a reader differs)
#
# Installs what it needs when missing (apt-get, as root or through sudo): imagej, xvfb, xauth,
# python3-tifffile, python3-numpy, libtiff-tools, python3-zarr, python3-numcodecs, python3-dask,
# python3-distributed, python3-jsonschema, libxml2-utils, and cmake, g++, libisal-dev and
# libdeflate-dev
# for the build (the compressed variants then check both Deflate engines: --compress and
# --compress=2 are ISA-L's streams, --compress=3 and 9 libdeflate's).
set -euo pipefail
caller=$(pwd)
cd "$(dirname "$0")/.."
scripts=$(pwd)/scripts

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
compress-2  frameburst --compress=2    exact      exact
compress-3  frameburst --compress=3    exact      exact
compress-9  frameburst --compress=9    exact      exact
zip         tiffcp -c zip              exact      exact
lzw-pred    tiffcp -c lzw:2            exact      exact-or-no-codec
zip-pred    tiffcp -c zip:2            known-bad  exact
"

# ---- the stacks and who reads them --------------------------------------------------------------
# stack             input     readers           frameburst --stack FILE options
#
# input: the HIS file stack-INPUT.his made below; readers: ImageJ, tifffile or both (ImageJ 1.x
# reads no BigTIFF, and ImageJ 1.53 makes a wrong label of a character past U+FFFF, a UTF-16
# surrogate pair, in a little-endian file, whoever writes it); "-" for no options. tifffile
# reads every stack three ways: its series, its pages one by one, and, when uncompressed,
# tifffile.memmap. A stack is skipped when frameburst lacks an option.
stacks_table="
16bit               mixed16   ImageJ,tifffile   -
12bit               mixed12   ImageJ,tifffile   -
compress            mixed16   ImageJ,tifffile   --compress
compress-12bit      mixed12   ImageJ,tifffile   --compress=9 --frame-interval 2.5
interval            mixed16   ImageJ,tifffile   --frame-interval 0.05
select              mixed16   ImageJ,tifffile   --frames 2-7 --every 2
select-interval     mixed16   ImageJ,tifffile   --frames 2-7 --every 2 --frame-interval 0.05
bigtiff             mixed16   tifffile          --bigtiff --frame-interval 0.25
bigtiff-compress    mixed12   tifffile          --bigtiff --compress
astral              astral    tifffile          -
"

# ---- the OME-TIFF stacks --------------------------------------------------------------------------
# ome               input     part-bytes  frameburst --ome --stack FILE options
#
# input: the HIS file stack-INPUT.his made below; part-bytes: the most bytes of a part (a stack in
# several files, made by stack-parts), or "-" for one file. Each is checked by scripts/ome-check.py
# against the ImageJ stack of the same input and options (--stack alone), and opened by ImageJ
# (not BigTIFF), which must show FILE's pages as slices with their samples.
ome_table="
16bit               mixed16   -        -
12bit-interval      mixed12   -        --frame-interval 0.05
select-interval     mixed16   -        --frames 2-7 --every 2 --frame-interval 0.05
compress            mixed16   -        --compress --frame-interval 2.5
bigtiff             mixed12   -        --bigtiff --frame-interval 0.25
hostile             hostile   -        --frame-interval 0.001
astral              astral    -        -
parts               mixed16   60000    --frame-interval 0.5
parts-select        mixed16   40000    --frames 2- --every 2 --compress --frame-interval 0.5
"

# ---- the Zarr stores ----------------------------------------------------------------------------
# store           input        chunks       codec   interval  frameburst --zarr DIR options
#
# input: the HIS file zarr-INPUT.his made below, of hisgen's ramp: 16bit and 12bit (packed, an odd
# sample count), 7 frames of 33 x 17; large and large-12bit, 2 frames of 4096 x 2100, 17 203 200
# bytes a frame, past the 16 MiB of a frame a default chunk holds whole, which is then split along y
# into chunks of at most 4 MiB (512 rows). chunks, codec (zlib:LEVEL or none) and interval (seconds, or none) are
# what the array and the image must record; "-" for no options. A store is skipped when
# frameburst lacks an option.
zarr_table="
16bit             16bit        7,17,33      none    none      -
12bit             12bit        7,17,33      none    none      -
chunks            16bit        3,5,7        none    none      --chunks 3,5,7
chunks-12bit      12bit        3,5,7        none    none      --chunks 3,5,7
chunks-frames     12bit        2,17,33      none    none      --chunks 2
chunks-past       16bit        10,64,64     none    none      --chunks 10,64,64
compress          16bit        7,17,33      zlib:1  none      --compress
compress-12       12bit        3,5,7        zlib:9  none      --compress=12 --chunks 3,5,7
select            16bit        3,17,33      none    none      --frames 2-7 --every 2
select-interval   16bit        3,17,33      none    0.1       --frames 2-7 --every 2 --frame-interval 0.05
select-open       12bit        2,4,4        none    none      --frames 3- --every 3 --chunks 2,4,4
interval          16bit        7,17,33      none    0.05      --frame-interval 0.05
large             large        1,512,4096   none    none      -
large-12bit       large-12bit  1,512,4096   zlib:1  2.5       --compress --frame-interval 2.5
"

# ---- the Zarr stores written by three processes -------------------------------------------------
# shares          input        frameburst --zarr DIR --part K/3 options
#
# chunks: 4 chunks along t of 7 frames, the last short; compress: 3 chunks, one a share;
# select: 3 frames chosen; large: 2 chunks along t (each split along y) for three shares, one
# of them empty.
parts_table="
chunks            12bit        --chunks 2,5,7
compress          16bit        --compress=6 --chunks 3
select            12bit        --compress --frames 2- --every 2 --chunks 1
large             large        --compress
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

bash scripts/install-packages.sh cmake g++ libisal-dev libdeflate-dev imagej xvfb xauth \
    python3-tifffile python3-numpy libtiff-tools python3-zarr python3-numcodecs python3-dask \
    python3-distributed python3-jsonschema libxml2-utils
# Debian's python3-tifffile is installed for the system's Python, whatever python3 comes first
# in PATH.
python=/usr/bin/python3
ij_jar=/usr/share/java/ij.jar
[ -e "$ij_jar" ] || { echo "readers-check: $ij_jar is missing (package libij-java)" >&2; exit 1; }

if [ -z "$build" ]; then
    build="build-readers"
    echo "== building frameburst and hisgen ($build/)"
    # The configure line that names the Deflate engine is shown: its streams are what the
    # compressed variants check.
    cmake -S . -B "$build" -DFRAMEBURST_TESTS=OFF | grep -- '--compress' || true
    cmake --build "$build" -j"$(nproc)" --target frameburst hisgen stack-parts >/dev/null
fi
build=$(cd "$build" && pwd)
frameburst=$build/frameburst
hisgen=$build/hisgen
stack_parts=$build/stack-parts
ome_schema=$(cd .. && pwd)/shared/schemas/ome-2016-06/ome.xsd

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

# The stacks' inputs. hisgen gives every frame of a file one comment, so an input is several runs
# of frames made by hisgen, one after the other in one HIS file (frameburst converts the frames
# past the count that the first header announces too): every page's label then shows whether it
# is its own frame's comment, decoded the right way. (Each run's pixels begin with the pattern's
# first frame again; the labels tell such pages apart.)
# stack_his INPUT HISGEN-ARGS...: appends a run made by `hisgen ... HISGEN-ARGS` to
# $in/stack-INPUT.his.
stack_his() {
    local input=$1
    shift
    "$hisgen" "$in/run.his" "$@"
    cat "$in/run.his" >>"$in/stack-$input.his"
    rm "$in/run.his"
}
stack_his mixed16 --frames 2 --width 150 --height 60 --comment "exposure 20 µs" # UTF-8
stack_his mixed16 --frames 1 --width 150 --height 60 --comment $'caf\xe9'       # Latin-1
stack_his mixed16 --frames 2 --width 150 --height 60                            # no comment
stack_his mixed16 --frames 2 --width 150 --height 60 --comment "t=4"
stack_his mixed12 --frames 2 --width 37 --height 23 --type 6 --comment $'\xb5s' # Latin-1
stack_his mixed12 --frames 2 --width 37 --height 23 --type 6 --comment "packed"
stack_his astral --frames 1 --width 20 --height 10 --comment "x 😀 µs" # 4-byte UTF-8
stack_his astral --frames 2 --width 20 --height 10 --comment "y"
# Comments that XML must escape, or cannot hold: markup, a carriage return, a tab, blanks at the
# ends, controls, a Latin-1 byte with a control.
stack_his hostile --frames 2 --width 31 --height 7 --comment $' </Value> a]]>b & "q" \r\n\tend  '
stack_his hostile --frames 1 --width 31 --height 7 --comment $'bell\x07 vt\x0b del\x7f'
stack_his hostile --frames 1 --width 31 --height 7 --comment $'caf\xe9\x01'
stack_his hostile --frames 1 --width 31 --height 7

# ---- the TIFF files ----------------------------------------------------------------------------
frameburst_help=$("$frameburst" --help)
# missing_option WORD...: prints the first option (a WORD beginning with --; the others are
# values) that frameburst's help does not name.
missing_option() {
    local option
    for option in "$@"; do
        [[ "$option" == --* ]] || continue
        grep -qw -- "${option%%=*}" <<<"$frameburst_help" || { echo "${option%%=*}"; return; }
    done
}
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
        option_missing=$(missing_option "${options[@]}")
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

# ---- the stacks --------------------------------------------------------------------------------
# stacks.in: one line per stack made, "KEY<tab>HIS<tab>TIFF<tab>READERS<tab>OPTIONS" (KEY is
# stack/NAME), for the truth.
stacks=()
: >"$work/stacks.in"
mkdir -p "$work/stack"
while read -r name input readers rest; do
    [ -n "$name" ] || continue
    read -r -a options <<<"$rest"
    [ "${options[*]}" != - ] || options=()
    option_missing=$(missing_option --stack "${options[@]}")
    if [ -n "$option_missing" ]; then
        echo "skipped  stack $name: frameburst has no $option_missing"
        continue
    fi
    "$frameburst" --quiet --stack "$work/stack/$name.tif" "${options[@]}" \
        "$in/stack-$input.his" || {
        echo "readers-check: frameburst --stack ${options[*]} failed on stack-$input.his" >&2
        exit 1
    }
    printf '%s\t%s\t%s\t%s\t%s\n' "stack/$name" "$in/stack-$input.his" "$work/stack/$name.tif" \
        "$readers" "${options[*]}" >>"$work/stacks.in"
    stacks+=("$name")
done <<<"$stacks_table"

# ---- the truth, and tifffile -------------------------------------------------------------------
# truth TIFDIR VARIANT... -- HISFILE...: reads every HIS file itself and writes, for every frame
# and variant, the list line "KEY<tab>PATH<tab>x,y x,y ..." that the readers take (KEY is
# CASE/VARIANT/NAME.tif) to list.txt and the expected values line to truth.txt.
# tifffile LIST: reads every file of LIST with tifffile.imread and writes its values line.
# A values line: KEY WIDTH HEIGHT BITS PAGES SAMPLE... SUM WEIGHTED-SUM, or KEY unreadable: WHY.
# stack-truth STACKS-IN: reads the HIS file of every stack of STACKS-IN (above) and applies the
# options to it, writes the list line "KEY<tab>PATH<tab>x,y ...<tab>READER,..." to stacks.txt, a
# values line per page (KEY/pNNNN, PAGES the stack's page count) to stacks-truth.txt, and per
# reader that must describe the stack as a whole the line "READER KEY NAME=VALUE ..." to
# stacks-fields.txt.
# stacks LIST: reads every stack of LIST that tifffile is to read and writes to LIST.tifffile its
# fields line "KEY NAME=VALUE ..." and the values lines of its series' pages, to LIST.tf-page
# those of its pages read one by one, and to LIST.tf-memmap those of tifffile.memmap's array.
# zarr-expect NPY TIFDIR OPTION...: reads the TIFF files of TIFDIR (every frame of an input) with
# tifffile and saves the frames that frameburst's OPTIONs select, as one (N, height, width) uint16
# array, to NPY.
# A label in a fields line: printable ASCII as itself, any other UTF-16 code unit and '\' and
# '|' as \uXXXX; the labels of the pages joined by '|'.
cat >"$work/readers.py" <<'EOF'
import os
import sys

import numpy as np


def his_frames(path):
    """Yields (frame_count, width, height, samples, comment bytes) for every frame of an HIS
    file."""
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
        comment_bytes = data[pos + 64:pos + 64 + comment]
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
        yield frame_count, width, height, samples.reshape(height, width), comment_bytes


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
            for index, (frame_count, width, height, image, _) in enumerate(his_frames(his), 1):
                name = f"a{index:05d}.tif" if frame_count >= 10000 else f"a{index:04d}.tif"
                pts = points(width, height)
                for variant in variants:
                    key = f"{case}/{variant}/{name}"
                    listing.write(f"{key}\t{tifdir}/{key}\t" +
                                  " ".join(f"{x},{y}" for x, y in pts) + "\n")
                    expected.write(values(key, image, pts, 16, 1) + "\n")


def unreadable(key, e):
    return f"{key} unreadable: {type(e).__name__}: {e}".replace("\n", " ").rstrip() + "\n"


def bits_of(image):
    return 16 if image.dtype == np.uint16 else str(image.dtype)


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
                out.write(unreadable(key, e))
                continue
            bits = bits_of(image)
            if image.ndim != 2:
                out.write(f"{key} unreadable: shape {image.shape}\n")
                continue
            out.write(values(key, image, pts, bits, pages) + "\n")


def decoded(comment):
    """A frame's comment as text: UTF-8, or Latin-1 when it is no UTF-8."""
    try:
        return comment.decode("utf-8")
    except UnicodeDecodeError:
        return comment.decode("latin-1")


def escaped(label):
    units = label.encode("utf-16-le")
    out = []
    for i in range(0, len(units), 2):
        c = units[i] | units[i + 1] << 8
        out.append(chr(c) if 0x21 <= c <= 0x7E and c not in (0x5C, 0x7C) else f"\\u{c:04x}")
    return "".join(out)


def stack_options(options, count):
    """What frameburst's options make of an HIS file of count frames: the numbers of the frames
    stored, the time between them (None without --frame-interval: the time between consecutive
    frames, times N with --every N), whether compressed, whether BigTIFF."""
    first, last, every, interval, compressed, bigtiff = 1, count, 1, None, False, False
    i = 0
    while i < len(options):
        option = options[i]
        if option == "--frames":
            i += 1
            low, dash, high = options[i].partition("-")
            first = int(low)
            last = (int(high) if high else count) if dash else first
        elif option == "--every":
            i += 1
            every = int(options[i])
        elif option == "--frame-interval":
            i += 1
            interval = float(options[i])
        elif option == "--compress" or option.startswith("--compress="):
            compressed = True
        elif option == "--bigtiff":
            bigtiff = True
        elif option == "--chunks":
            i += 1  # a store's chunks: the same samples
        else:
            raise SystemExit(f"stack truth: no meaning known for {option}")
        i += 1
    if interval is not None:
        interval *= every
    return list(range(first, min(last, count) + 1, every)), interval, compressed, bigtiff


def stack_truth(args):
    with open(args[0]) as stacks, open("stacks.txt", "w") as listing, \
            open("stacks-truth.txt", "w") as expected, open("stacks-fields.txt", "w") as fields:
        for line in stacks:
            key, his, path, readers, options = line.rstrip("\n").split("\t")
            frames = list(his_frames(his))
            numbers, interval, compressed, bigtiff = stack_options(options.split(), len(frames))
            chosen = [frames[number - 1] for number in numbers]
            n = len(chosen)
            _, width, height, _, _ = chosen[0]
            if any(w != width or h != height for _, w, h, _, _ in chosen):
                raise SystemExit(f"{his}: frames of different sizes")
            pts = points(width, height)
            readers = readers.split(",")
            if "tifffile" in readers:
                readers += ["tf-page"] + ([] if compressed else ["tf-memmap"])
            listing.write(f"{key}\t{path}\t" + " ".join(f"{x},{y}" for x, y in pts) + "\t" +
                          ",".join(readers) + "\n")
            for page, (_, _, _, image, _) in enumerate(chosen, 1):
                expected.write(values(f"{key}/p{page:04d}", image, pts, 16, n) + "\n")
            labels = "labels=" + "|".join(escaped(decoded(c)) for _, _, _, _, c in chosen)
            if "ImageJ" in readers:
                ij = ["channels=1", "slices=1", f"frames={n}", f"pages={n}",
                      f"interval={interval or 0:.6f}"]
                # ImageJ 1.53 shows no slice labels of a compressed stack, whoever wrote them
                # (it reads them of uncompressed stacks only): its pixels and frames only.
                if not compressed:
                    ij.append(labels)
                fields.write(" ".join(["ImageJ", key, *ij]) + "\n")
            if "tifffile" in readers:
                tf = [f"pages={n}", f"bigtiff={'yes' if bigtiff else 'no'}",
                      f"compression={8 if compressed else 1}", "axes=TYX",
                      f"shape={n},{height},{width}", f"images={n}", f"frames={n}",
                      "slices=none", "hyperstack=True",
                      "finterval=" + ("none" if interval is None else f"{interval:.6f}"), labels]
                fields.write(" ".join(["tifffile", key, *tf]) + "\n")


def page_lines(key, stack, pts):
    """The values lines of the pages of an array of one or more images."""
    pages = stack.reshape(-1, *stack.shape[-2:])
    return "".join(values(f"{key}/p{page:04d}", image, pts, bits_of(image), len(pages)) + "\n"
                   for page, image in enumerate(pages, 1))


def read_stacks(args):
    import tifffile

    outs = {reader: open(f"{args[0]}.{reader}", "w")
            for reader in ("tifffile", "tf-page", "tf-memmap")}
    with open(args[0]) as listing:
        for line in listing:
            key, path, pts, readers = line.rstrip("\n").split("\t")
            pts = [tuple(int(v) for v in p.split(",")) for p in pts.split(" ")]
            readers = readers.split(",")
            if "tifffile" in readers:
                try:
                    with tifffile.TiffFile(path) as tif:
                        series = tif.series[0]
                        metadata = tif.imagej_metadata or {}
                        labels = metadata.get("Labels")
                        finterval = metadata.get("finterval")
                        fields = [
                            f"pages={len(tif.pages)}",
                            f"bigtiff={'yes' if tif.is_bigtiff else 'no'}",
                            "compression=" + ",".join(sorted({str(int(page.compression))
                                                              for page in tif.pages})),
                            f"axes={series.axes}",
                            "shape=" + ",".join(str(v) for v in series.shape),
                            f"images={metadata.get('images', 'none')}",
                            f"frames={metadata.get('frames', 'none')}",
                            f"slices={metadata.get('slices', 'none')}",
                            f"hyperstack={metadata.get('hyperstack', 'none')}",
                            "finterval=" + ("none" if finterval is None
                                            else f"{float(finterval):.6f}"),
                            "labels=" + ("none" if labels is None
                                         else "|".join(escaped(label) for label in labels))]
                        outs["tifffile"].write(" ".join([key, *fields]) + "\n")
                        outs["tifffile"].write(page_lines(key, series.asarray(), pts))
                except Exception as e:
                    outs["tifffile"].write(unreadable(key, e))
            if "tf-page" in readers:
                try:
                    with tifffile.TiffFile(path) as tif:
                        outs["tf-page"].write(page_lines(
                            key, np.stack([page.asarray() for page in tif.pages]), pts))
                except Exception as e:
                    outs["tf-page"].write(unreadable(key, e))
            if "tf-memmap" in readers:
                try:
                    outs["tf-memmap"].write(page_lines(key, tifffile.memmap(path, mode="r"), pts))
                except Exception as e:
                    outs["tf-memmap"].write(unreadable(key, e))
    for out in outs.values():
        out.close()


def zarr_expect(args):
    import tifffile

    npy, tifdir, options = args[0], args[1], args[2:]
    files = sorted(os.path.join(tifdir, name) for name in os.listdir(tifdir)
                   if name.endswith(".tif"))
    numbers, _, _, _ = stack_options(options, len(files))
    frames = [tifffile.imread(files[number - 1]) for number in numbers]
    for number, frame in zip(numbers, frames):
        if frame.dtype != np.uint16 or frame.shape != frames[0].shape:
            raise SystemExit(f"{files[number - 1]}: {frame.dtype}{frame.shape}, not "
                             f"uint16{frames[0].shape} as the first frame chosen")
    np.save(npy, np.stack(frames))


if __name__ == "__main__":
    {"truth": truth, "tifffile": read_tifffile, "stack-truth": stack_truth,
     "stacks": read_stacks, "zarr-expect": zarr_expect}[sys.argv[1]](sys.argv[2:])
EOF

# ImageJ: opens every file of the list given as the macro's first argument and writes its values
# line to LIST.imagej; then every stack of the list of stacks given as its second argument that
# ImageJ is to read, and writes its fields line "KEY channels=C slices=Z frames=T pages=N
# interval=SECONDS labels=..." and the values line of every image of its stack to
# STACKS.ImageJ.
cat >"$work/readers.ijm" <<'EOF'
args = split(getArgument(), " ");
lines = split(File.openAsString(args[0]), "\n");
out = File.open(args[0] + ".imagej");
for (i = 0; i < lines.length; i++) {
    fields = split(lines[i], "\t");
    key = fields[0];
    open(fields[1]);
    if (nImages == 0) {
        print(out, key + " unreadable: ImageJ opened no image");
    } else {
        print(out, values(key, fields[2]));
        close();
    }
}
File.close(out);

lines = split(File.openAsString(args[1]), "\n");
out = File.open(args[1] + ".ImageJ");
for (i = 0; i < lines.length; i++) {
    fields = split(lines[i], "\t");
    if (fields.length == 4 && indexOf(fields[3], "ImageJ") >= 0) {
        key = fields[0];
        open(fields[1]);
        if (nImages == 0) {
            print(out, key + " unreadable: ImageJ opened no image");
        } else {
            Stack.getDimensions(w, h, channels, slices, frames);
            labels = "";
            for (s = 1; s <= nSlices; s++) {
                setSlice(s);
                if (s > 1) {
                    labels = labels + "|";
                }
                labels = labels + escaped(getInfo("slice.label"));
            }
            print(out, key + " channels=" + channels + " slices=" + slices + " frames=" + frames +
                " pages=" + nSlices + " interval=" + d2s(Stack.getFrameInterval(), 6) +
                " labels=" + labels);
            for (s = 1; s <= nSlices; s++) {
                setSlice(s);
                print(out, values(key + "/p" + IJ.pad(s, 4), fields[2]));
            }
            close();
        }
    }
}
File.close(out);

// The values line of the current image: KEY WIDTH HEIGHT BITS PAGES SAMPLE... SUM WEIGHTED-SUM,
// the samples at the points "x,y x,y ...".
function values(key, points) {
    w = getWidth();
    h = getHeight();
    line = key + " " + w + " " + h + " " + bitDepth() + " " + nSlices;
    pts = split(points, " ");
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
    return line + " " + d2s(sum, 0) + " " + d2s(weighted, 0);
}

// A label as the readers print it: printable ASCII as itself, any other UTF-16 code unit and
// '\' and '|' as \uXXXX.
function escaped(label) {
    text = "";
    for (c = 0; c < lengthOf(label); c++) {
        code = charCodeAt(label, c);
        if (code >= 33 && code <= 126 && code != 92 && code != 124) {
            text = text + fromCharCode(code);
        } else {
            hex = toHex(code);
            while (lengthOf(hex) < 4) {
                hex = "0" + hex;
            }
            text = text + "\\u" + hex;
        }
    }
    return text;
}
EOF

cd "$work"
his_files=()
for c in "${cases[@]}"; do
    his_files+=("$in/$c.his")
done
"$python" readers.py truth "$tif" "${variants[@]}" -- "${his_files[@]}"
"$python" readers.py stack-truth stacks.in
echo "== reading $(wc -l <list.txt) TIFF files and ${#stacks[@]} stacks (work directory $work)"

t0=$(date +%s.%N)
"$python" readers.py tifffile list.txt
"$python" readers.py stacks stacks.txt
t1=$(date +%s.%N)
# ImageJ as Debian's imagej launcher starts it (the same jar and main class, in batch mode), but
# without its port locks and its heap of most of the memory, with a home of its own in the work
# directory, and with an X server of its own: opening a file needs AWT, which fails headless.
mkdir -p home
timeout 600 xvfb-run -a -s "-screen 0 640x480x24" \
    java -Xmx512m -Duser.home="$work/home" -cp "$ij_jar" ij.ImageJ -ijpath "$work/home" \
    -batch readers.ijm "list.txt stacks.txt" >imagej.log 2>&1 || {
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
# The stacks: their pages' truth joins that of the files; stack_fields and stack_read are keyed
# "READER KEY".
declare -A stack_points stack_fields stack_read
while IFS=$'\t' read -r key _ pts _; do stack_points[$key]=$pts; done <stacks.txt
while read -r key rest; do
    truth_line[$key]=$rest
    points_of[$key]=${stack_points[${key%/p*}]}
done <stacks-truth.txt
while read -r reader key rest; do stack_fields[$reader $key]=$rest; done <stacks-fields.txt
for reader in ImageJ tifffile tf-page tf-memmap; do
    [ -e "stacks.txt.$reader" ] || continue
    while read -r key rest; do stack_read[$reader $key]=$rest; done <"stacks.txt.$reader"
done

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
# unread ACTUAL: why a reader's line holds no values ("not read", or its "unreadable: ..." line);
# nothing when it holds values.
unread() {
    if [ -z "$1" ]; then
        echo "not read"
    elif [[ "$1" == unreadable:* ]]; then
        echo "$1"
    fi
}

# judge READER EXPECTATION KEY ACTUAL: prints the file's line for this reader.
judge() {
    local reader=$1 expectation=$2 key=$3 actual=$4 status detail=""
    if [ "$actual" = "${truth_line[$key]}" ]; then
        status=ok
    else
        status=DIFFERS
        detail=$(unread "$actual")
        [ -n "$detail" ] || detail=$(differences "$key" "${truth_line[$key]}" "$actual")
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

# judge_fields READER KEY ACTUAL: prints the stack's line for this reader: ACTUAL must hold every
# NAME=VALUE that the truth expects of this reader (none of a reader that reads pages only), and
# may hold more.
judge_fields() {
    local reader=$1 key=$2 actual=$3 status=ok detail="" field name item
    local -a expected got_fields out=()
    local -A got=()
    read -r -a expected <<<"${stack_fields[$reader $key]:-}"
    detail=$(unread "$actual")
    if [ -n "$detail" ]; then
        status=DIFFERS
    else
        read -r -a got_fields <<<"$actual"
        for field in "${got_fields[@]}"; do
            got[${field%%=*}]=${field#*=}
        done
        for field in "${expected[@]}"; do
            name=${field%%=*}
            if [ -z "${got[$name]+set}" ]; then
                out+=("$name missing, expected ${field#*=}")
            elif [ "${got[$name]}" != "${field#*=}" ]; then
                out+=("$name ${got[$name]}, expected ${field#*=}")
            fi
        done
        for item in "${out[@]}"; do
            status=DIFFERS
            detail+="${detail:+; }$item"
        done
    fi
    [ "$status" = ok ] || failures=$((failures + 1))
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

while IFS=$'\t' read -r key _ _ readers; do
    for reader in ${readers//,/ }; do
        if [ -n "${stack_fields[$reader $key]:-}" ] || [ -n "${stack_read[$reader $key]:-}" ]; then
            judge_fields "$reader" "$key" "${stack_read[$reader $key]:-}"
        fi
        # Every page the truth names, in order; then any page no frame should have made.
        while read -r page _; do
            judge "$reader" exact "$page" "${stack_read[$reader $page]:-}"
        done < <(grep "^$key/p" stacks-truth.txt)
        while read -r page _; do
            if [ -z "${truth_line[$page]:-}" ]; then
                failures=$((failures + 1))
                printf "%-20s %-9s %s: no frame should have made this page\n" DIFFERS \
                    "$reader" "$page"
            fi
        done < <(grep "^$key/p" "stacks.txt.$reader")
    done
done <stacks.txt

# ---- the Zarr stores ----------------------------------------------------------------------------
zarr_started=$(date +%s)
zarr_stores=()
zarr_shares=()
zarr=$work/zarr
mkdir -p "$zarr"
# zarr_his INPUT HISGEN-ARGS...: makes $in/zarr-INPUT.his with `hisgen ... HISGEN-ARGS` and its
# frames as TIFF files in $zarr/INPUT.tif/, frameburst's plain files that tifffile reads for the
# samples every store of it must hold.
zarr_his() {
    local input=$1
    shift
    "$hisgen" "$in/zarr-$input.his" "$@" --pixels pattern
    mkdir -p "$zarr/$input.tif"
    (cd "$zarr/$input.tif" && "$frameburst" --quiet "$in/zarr-$input.his") ||
        { echo "readers-check: frameburst failed on zarr-$input.his" >&2; exit 1; }
}
# zarr_expect NPY INPUT OPTION...: saves to NPY the samples a store of these options must hold.
zarr_expect() {
    local npy=$1 input=$2
    shift 2
    "$python" readers.py zarr-expect "$npy" "$zarr/$input.tif" "$@" ||
        { echo "readers-check: no samples for zarr-$input.his $*" >&2; exit 1; }
}
# checked_line STATUS READER KEY CHECK-OUTPUT [NOTE]: prints the line of a store or an OME-TIFF
# stack, with the checks that failed (their "FAIL CHECK: WHY" lines); counts a failure.
checked_line() {
    local status=$1 reader=$2 key=$3 detail
    detail=$(sed -n 's/^FAIL //p' <<<"$4" | awk 'NR > 1 { printf "; " } { printf "%s", $0 }')
    [ "$status" = ok ] || failures=$((failures + 1))
    printf "%-20s %-9s %s%s%s\n" "$status" "$reader" "$key" "${5:+ ($5)}" "${detail:+: $detail}"
}

option_missing=$(missing_option --zarr)
if [ -n "$option_missing" ]; then
    echo "skipped  Zarr stores: frameburst has no $option_missing"
else
    zarr_his 16bit --frames 7 --width 33 --height 17
    zarr_his 12bit --frames 7 --width 33 --height 17 --type 6
    zarr_his large --frames 2 --width 4096 --height 2100
    zarr_his large-12bit --frames 2 --width 4096 --height 2100 --type 6

    while read -r name input chunks codec interval rest; do
        [ -n "$name" ] || continue
        read -r -a options <<<"$rest"
        [ "${options[*]}" != - ] || options=()
        option_missing=$(missing_option "${options[@]}")
        if [ -n "$option_missing" ]; then
            echo "skipped  zarr/$name: frameburst has no $option_missing"
            continue
        fi
        level=${codec#zlib:}
        [ "$codec" != none ] || level=0
        zarr_expect "$zarr/$name.npy" "$input" "${options[@]}"
        if ! message=$("$frameburst" --quiet --zarr "$zarr/$name" "${options[@]}" \
            "$in/zarr-$input.his" 2>&1); then
            checked_line DIFFERS frameburst "zarr/$name" "FAIL frameburst: ${message//$'\n'/ }"
            continue
        fi
        status=ok
        out=$("$python" "$scripts/zarr-check.py" "$zarr/$name" --expect-npy "$zarr/$name.npy" \
            --expect-chunks "$chunks" --expect-level "$level" --expect-interval "$interval") ||
            status=DIFFERS
        checked_line "$status" zarr,dask "zarr/$name" "$out"
        zarr_stores+=("$name")
    done <<<"$zarr_table"

    while read -r name input rest; do
        [ -n "$name" ] || continue
        read -r -a options <<<"$rest"
        option_missing=$(missing_option --part "${options[@]}")
        if [ -n "$option_missing" ]; then
            echo "skipped  zarr-parts/$name: frameburst has no $option_missing"
            continue
        fi
        zarr_expect "$zarr/parts-$name.npy" "$input" "${options[@]}"
        status=ok
        out=$("$python" "$scripts/zarr-parts-dask.py" "$frameburst" "$in/zarr-$input.his" \
            "$zarr/parts-$name" "${options[@]}" 2>"$zarr/parts-$name.log") || status=DIFFERS
        if [ "$status" = ok ]; then
            out+=$'\n'$("$python" "$scripts/zarr-check.py" "$zarr/parts-$name/parts" \
                --expect-npy "$zarr/parts-$name.npy") || status=DIFFERS
        fi
        order=$(sed -n 's/^ *shares in the order //p' <<<"$out")
        # A run that failed without naming a check: what it wrote to the standard error.
        [ "$status" = ok ] || grep -q '^FAIL' <<<"$out" ||
            out+=$'\n'"FAIL see $zarr/parts-$name.log"
        checked_line "$status" dask-part "zarr-parts/$name" "$out" "shares ${order:-not run}"
        zarr_shares+=("$name")
    done <<<"$parts_table"
fi
zarr_seconds=$(($(date +%s) - zarr_started))

# ---- the OME-TIFF stacks -------------------------------------------------------------------------
ome_started=$(date +%s)
ome_stacks=()
ome=$work/ome
mkdir -p "$ome"
: >"$ome/imagej.in"
option_missing=$(missing_option --ome)
if [ -n "$option_missing" ]; then
    echo "skipped  OME-TIFF stacks: frameburst has no $option_missing"
elif [ ! -e "$ome_schema" ]; then
    echo "readers-check: the OME schema $ome_schema is missing" >&2
    exit 1
else
    while read -r name input part_bytes rest; do
        [ -n "$name" ] || continue
        read -r -a options <<<"$rest"
        [ "${options[*]}" != - ] || options=()
        # The reference: the ImageJ stack of the same frames, in one file.
        reference_options=()
        for option in "${options[@]}"; do
            [ "$option" = --bigtiff ] || reference_options+=("$option")
        done
        "$frameburst" --quiet --stack "$ome/$name-imagej.tif" "${reference_options[@]}" \
            "$in/stack-$input.his" ||
            { echo "readers-check: no reference stack for ome/$name" >&2; exit 1; }
        writer=("$frameburst")
        [ "$part_bytes" = - ] || writer=("$stack_parts" "$part_bytes")
        if ! message=$("${writer[@]}" --quiet --ome --stack "$ome/$name.tif" "${options[@]}" \
            "$in/stack-$input.his" 2>&1); then
            checked_line DIFFERS frameburst "ome/$name" "FAIL frameburst: ${message//$'\n'/ }"
            continue
        fi
        status=ok
        out=$("$python" "$scripts/ome-check.py" "$ome/$name.tif" --reference \
            "$ome/$name-imagej.tif" --schema "$ome_schema" --options "${options[*]}" \
            --imagej-expect "$ome/$name.imagej-expect") || status=DIFFERS
        checked_line "$status" tifffile,xmllint "ome/$name" "$out"
        if [[ " ${options[*]} " != *" --bigtiff "* ]]; then
            printf '%s\t%s\n' "ome/$name" "$ome/$name.tif" >>"$ome/imagej.in"
        fi
        ome_stacks+=("$name")
    done <<<"$ome_table"
    # ImageJ opens FILE of each stack as plain slices: its pages, their samples, each slice's
    # line made by the values function of readers.ijm.
    cat >"$ome/ome.ijm" <<'EOF'
lines = split(File.openAsString(getArgument()), "\n");
for (i = 0; i < lines.length; i++) {
    fields = split(lines[i], "\t");
    out = File.open(fields[1] + ".imagej");
    open(fields[1]);
    if (nImages == 0) {
        print(out, "unreadable");
    } else {
        for (s = 1; s <= nSlices; s++) {
            setSlice(s);
            print(out, values("p" + IJ.pad(s, 4), "0,0"));
        }
        close();
    }
    File.close(out);
}
EOF
    sed -n '/^function values(/,/^}/p' "$work/readers.ijm" >>"$ome/ome.ijm"
    if [ -s "$ome/imagej.in" ]; then
        timeout 600 xvfb-run -a -s "-screen 0 640x480x24" \
            java -Xmx512m -Duser.home="$work/home" -cp "$ij_jar" ij.ImageJ -ijpath "$work/home" \
            -batch "$ome/ome.ijm" "$ome/imagej.in" >"$ome/imagej.log" 2>&1 || {
            echo "readers-check: ImageJ failed on the OME-TIFF stacks:" >&2
            cat "$ome/imagej.log" >&2
            keep=1
            exit 1
        }
        while IFS=$'\t' read -r key file; do
            status=ok
            out=""
            if ! diff -q "${file%.tif}.imagej-expect" "$file.imagej" >/dev/null 2>&1; then
                status=DIFFERS
                out="FAIL ImageJ: $(head -c 200 "$file.imagej" 2>/dev/null | tr '\n' ' ')"
            fi
            checked_line "$status" ImageJ "$key" "$out"
        done <"$ome/imagej.in"
    fi
fi
ome_seconds=$(($(date +%s) - ome_started))

echo "(patterns: ${patterns[*]}; variants: ${variants[*]}; stacks: ${stacks[*]})"
echo "(OME-TIFF stacks: ${ome_stacks[*]:-none}; ${ome_seconds}s)"
echo "(Zarr stores: ${zarr_stores[*]:-none}; written in shares: ${zarr_shares[*]:-none};" \
    "${zarr_seconds}s)"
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
