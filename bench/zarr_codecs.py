#!/usr/bin/python3
"""Blosc against zlib on the chunks of frameburst's stores, through numcodecs.

    bench/zarr_codecs.py [--rounds N] [--only SET] [--work DIR] [--build DIR]

For each set of camera-like frames (hisgen --pixels camera, 16-bit) the script writes the store
frameburst writes by default (frameburst --zarr, default chunks), takes its chunks' bytes, and in
N rounds, the codecs in rotating order, encodes and decodes every chunk with
    Zlib(level=1)                                   zlib's fastest level, as a like-for-like zlib
    Blosc("lz4", clevel=5, shuffle=Blosc.SHUFFLE)   byte shuffle, then LZ4
    Blosc("zstd", clevel=5, shuffle=Blosc.SHUFFLE)  byte shuffle, then Zstandard
    Blosc("zstd", clevel=3, shuffle=Blosc.SHUFFLE)  the same, faster
on one thread (Blosc's own threads off), checks that every chunk decodes to its bytes, and prints
each codec's median encoding and decoding speed (MB of samples per second of processor time, which
other programs on the machine disturb less than the time on the clock), the encoded size as a
share of the samples, and the medians of the per-round ratios of its times to Zlib(level=1)'s,
with their smallest and largest. It also writes the store with --compress (frameburst's own zlib
streams), reports their size and how fast numcodecs' Zlib decodes them, and times frameburst's
own compression in the same rounds: the processor time of taskset -c 0 frameburst --compress
--zarr less that of taskset -c 0 frameburst --zarr, both on one worker.
"""

import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numcodecs
import numcodecs.blosc
from numcodecs import Blosc, Zlib

SETS = [("camera-256", 2000, 256, 256), ("camera-2k", 50, 2048, 2048)]
CODECS = [
    ("Zlib(level=1)", Zlib(level=1)),
    ("Blosc lz4, clevel 5, byte shuffle", Blosc(cname="lz4", clevel=5, shuffle=Blosc.SHUFFLE)),
    ("Blosc zstd, clevel 5, byte shuffle", Blosc(cname="zstd", clevel=5, shuffle=Blosc.SHUFFLE)),
    ("Blosc zstd, clevel 3, byte shuffle", Blosc(cname="zstd", clevel=3, shuffle=Blosc.SHUFFLE)),
]


def chunk_files(store):
    names = []
    for root, _, files in os.walk(os.path.join(store, "0")):
        names += [os.path.join(root, f) for f in files if not f.startswith(".")]
    return sorted(names)


def read(name):
    with open(name, "rb") as f:
        return f.read()


def children_seconds():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def run_seconds(cmd):
    """The processor time of one run of `cmd`, which must succeed."""
    before = children_seconds()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return children_seconds() - before


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--only", default="")
    parser.add_argument("--work", default="")
    parser.add_argument("--build", default=os.path.join(here, "..", "build-bench"))
    args = parser.parse_args()
    frameburst = os.path.join(args.build, "frameburst")
    hisgen = os.path.join(args.build, "hisgen")
    for tool in (frameburst, hisgen):
        if not os.access(tool, os.X_OK):
            sys.exit(f"zarr_codecs.py: no {tool} (cmake --build BUILD --target frameburst hisgen)")
    numcodecs.blosc.use_threads = False
    numcodecs.blosc.set_nthreads(1)
    base = args.work or ("/dev/shm" if os.access("/dev/shm", os.W_OK) else tempfile.gettempdir())
    work = tempfile.mkdtemp(prefix="frameburst-zarr-codecs.", dir=base)
    print(f"== Work directory {work}, {args.rounds} rounds, numcodecs {numcodecs.__version__}, "
          f"Blosc {numcodecs.blosc.VERSION_STRING}, one thread, "
          f"load average {' '.join(open('/proc/loadavg').read().split()[:3])}")
    rows = []
    try:
        for name, frames, width, height in SETS:
            if args.only and args.only != name:
                continue
            rows += measure_set(args, work, frameburst, hisgen, name, frames, width, height)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print()
    print("| set | codec | size (share of samples) | encoding | to Zlib(1)'s time (min-max) | "
          "decoding | to Zlib(1)'s time (min-max) |")
    print("|---|---|---|---|---|---|---|")
    for row in rows:
        print(row)


def measure_set(args, work, frameburst, hisgen, name, frames, width, height):
    his = os.path.join(work, name + ".his")
    plain = os.path.join(work, name + ".zarr")
    packed = os.path.join(work, name + "-compress.zarr")
    print(f"\n== {name}: {frames} camera-like frames of {width} x {height}")
    subprocess.run([hisgen, his, "--frames", str(frames), "--width", str(width), "--height",
                    str(height), "--type", "2", "--pixels", "camera"], check=True)
    subprocess.run([frameburst, "--quiet", "--zarr", plain, his], check=True)
    subprocess.run([frameburst, "--quiet", "--compress", "--zarr", packed, his], check=True)
    chunks = [read(n) for n in chunk_files(plain)]
    ours = [read(n) for n in chunk_files(packed)]
    shutil.rmtree(plain)
    shutil.rmtree(packed)
    one = ["taskset", "-c", "0", frameburst, "--quiet"]
    raw = sum(len(c) for c in chunks)
    print(f"   {len(chunks)} chunks of {len(chunks[0]) / 1048576:.2f} MiB, {raw / 1e6:.1f} MB")
    zlib = Zlib()
    for chunk, stream in zip(chunks, ours):
        if bytes(zlib.decode(stream)) != chunk:
            sys.exit(f"zarr_codecs.py: {name}: frameburst's chunk does not decode to its samples")
    encode = {label: [] for label, _ in CODECS}
    decode = {label: [] for label, _ in CODECS}
    ours_decode = []
    ours_encode = []
    size = {}
    for r in range(args.rounds):
        order = CODECS[r % len(CODECS):] + CODECS[:r % len(CODECS)]
        for label, codec in order:
            start = time.process_time()
            encoded = [codec.encode(c) for c in chunks]
            encode[label].append(time.process_time() - start)
            start = time.process_time()
            decoded = [codec.decode(e) for e in encoded]
            decode[label].append(time.process_time() - start)
            size[label] = sum(len(e) for e in encoded)
            if any(bytes(d) != c for d, c in zip(decoded, chunks)):
                sys.exit(f"zarr_codecs.py: {name}: {label} does not decode to the samples")
        start = time.process_time()
        for stream in ours:
            zlib.decode(stream)
        ours_decode.append(time.process_time() - start)
        plain_seconds = run_seconds(one + ["--zarr", plain, his])
        shutil.rmtree(plain)
        ours_encode.append(run_seconds(one + ["--compress", "--zarr", plain, his]) - plain_seconds)
        shutil.rmtree(plain)
        print(f"   round {r + 1}: " + ", ".join(
            f"{label} {encode[label][-1]:.3f}/{decode[label][-1]:.3f} s" for label, _ in CODECS)
            + f", frameburst's streams encoded {ours_encode[-1]:.3f} s, decoded "
            f"{ours_decode[-1]:.3f} s", flush=True)
    os.remove(his)
    rows = []
    zl = CODECS[0][0]

    def cells(times, reference):
        ratios = [t / z for t, z in zip(times, reference)]
        return (f"{raw / statistics.median(times) / 1e6:.0f} MB/s | "
                f"{statistics.median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f})")

    for label, _ in CODECS:
        rows.append(f"| {name} | {label} | {size[label] / raw:.4f} | "
                    f"{cells(encode[label], encode[zl])} | {cells(decode[label], decode[zl])} |")
    rows.append(f"| {name} | frameburst --compress (level 1) | "
                f"{sum(len(s) for s in ours) / raw:.4f} | {cells(ours_encode, encode[zl])} | "
                f"{cells(ours_decode, decode[zl])} |")
    return rows


if __name__ == "__main__":
    main()
