#!/usr/bin/python3
"""How fast Dask (and so napari) reads frameburst's stores, chunk shape by chunk shape.

    bench/zarr_chunks.py [--rounds N] [--only SET] [--work DIR] [--build DIR] [--frames N]

For each set of camera-like frames (hisgen --pixels camera, 16-bit) the script writes one store
per chunk shape and codec with frameburst --zarr (--chunks, without and with --compress), then, in
N rounds in rotating order over the stores, times with Dask's threaded scheduler (the machine's
processors):
    one frame       dask.array.from_zarr(STORE, "0")[t].compute() for --frames random t (the same
                    t for every store in a round; median per round): what a viewer pays for a step
                    along t when the frame is not in its cache
    max along t     from_zarr(...).max(axis=0).compute(): the whole array read once
    sum             from_zarr(...).sum().compute(): the same, reduced to one number
and prints each store's median times and the medians of the per-round ratios to the default
chunks of the same codec, with their smallest and largest, which say how noisy the machine was.
Stores live on /dev/shm when it is a writable tmpfs (--work), so the times are reading and
decoding, not a disk's.
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import dask
import dask.array
import zarr

# Name, frames, width, height, and the chunk shapes: (label, --chunks value or None for the
# default): one frame, whole frames of 1, 4 (the default), 16 and 64 MiB, tiles split along y and x.
SETS = [
    ("camera-256", 2000, 256, 256,
     [("1 frame", "1"), ("1 MiB", "8"), ("default", None), ("16 MiB", "128"), ("64 MiB", "512"),
      ("tiles 1,128,128", "1,128,128")]),
    ("camera-2k", 50, 2048, 2048,
     [("default", None), ("16 MiB", "2"), ("64 MiB", "8"), ("tiles 1,512,512", "1,512,512")]),
]
CODECS = [("none", []), ("zlib", ["--compress"])]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--only", default="")
    parser.add_argument("--work", default="")
    parser.add_argument("--build", default=os.path.join(here, "..", "build-bench"))
    parser.add_argument("--frames", type=int, default=10, help="random frames read per round")
    args = parser.parse_args()
    frameburst = os.path.join(args.build, "frameburst")
    hisgen = os.path.join(args.build, "hisgen")
    for tool in (frameburst, hisgen):
        if not os.access(tool, os.X_OK):
            sys.exit(f"zarr_chunks.py: no {tool} (cmake --build BUILD --target frameburst hisgen)")
    base = args.work or ("/dev/shm" if os.access("/dev/shm", os.W_OK) else tempfile.gettempdir())
    work = tempfile.mkdtemp(prefix="frameburst-zarr-chunks.", dir=base)
    print(f"== Work directory {work}, {args.rounds} rounds, dask {dask.__version__}, "
          f"zarr {zarr.__version__}, {os.cpu_count()} CPUs, "
          f"load average {' '.join(open('/proc/loadavg').read().split()[:3])}")
    rows = []
    try:
        for name, frames, width, height, shapes in SETS:
            if args.only and args.only != name:
                continue
            rows += measure_set(args, work, frameburst, hisgen, name, frames, width, height,
                                shapes)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print()
    print("| set | codec | chunks | chunk bytes | files | store bytes | one frame | to default "
          "(min-max) | max along t | to default (min-max) | sum | to default (min-max) |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for row in rows:
        print(row)


def store_files(path):
    count = size = 0
    for root, _, files in os.walk(path):
        for f in files:
            count += 1
            size += os.path.getsize(os.path.join(root, f))
    return count, size


def measure_set(args, work, frameburst, hisgen, name, frames, width, height, shapes):
    his = os.path.join(work, name + ".his")
    print(f"\n== {name}: {frames} camera-like frames of {width} x {height}")
    subprocess.run([hisgen, his, "--frames", str(frames), "--width", str(width), "--height",
                    str(height), "--type", "2", "--pixels", "camera"], check=True)
    stores = []  # (codec, label, path)
    for codec, flags in CODECS:
        for label, chunks in shapes:
            path = os.path.join(work, f"{name}-{codec}-{label.replace(' ', '_')}.zarr")
            cmd = [frameburst, "--quiet", "--zarr", path] + flags
            if chunks:
                cmd += ["--chunks", chunks]
            subprocess.run(cmd + [his], check=True)
            stores.append((codec, label, path))
    os.remove(his)
    arrays = {path: dask.array.from_zarr(path, component="0") for _, _, path in stores}
    reference = None
    for _, _, path in stores:  # every store holds the same samples
        total = int(arrays[path].sum(dtype="u8").compute())
        if reference is None:
            reference = total
        elif total != reference:
            sys.exit(f"zarr_chunks.py: {path} holds other samples ({total} != {reference})")
    times = {path: {"frame": [], "max": [], "sum": []} for _, _, path in stores}
    rng = random.Random(1)
    for r in range(args.rounds):
        ts = [rng.randrange(frames) for _ in range(args.frames)]
        order = stores[r % len(stores):] + stores[:r % len(stores)]
        for _, _, path in order:
            a = arrays[path]
            one = []
            for t in ts:
                start = time.perf_counter()
                a[t].compute()
                one.append(time.perf_counter() - start)
            times[path]["frame"].append(statistics.median(one))
            start = time.perf_counter()
            a.max(axis=0).compute()
            times[path]["max"].append(time.perf_counter() - start)
            start = time.perf_counter()
            a.sum(dtype="u8").compute()
            times[path]["sum"].append(time.perf_counter() - start)
        print(f"   round {r + 1}: " + ", ".join(
            f"{codec} {label} {times[path]['frame'][-1] * 1e3:.1f}/{times[path]['max'][-1]:.3f}/"
            f"{times[path]['sum'][-1]:.3f} s" for codec, label, path in stores), flush=True)
    rows = []
    for codec, label, path in stores:
        default = next(p for c, l, p in stores if c == codec and l == "default")
        z = zarr.open_array(path + "/0", mode="r")
        chunk_bytes = 2
        for c in z.chunks:
            chunk_bytes *= c
        files, size = store_files(path)
        cells = []
        for kind in ("frame", "max", "sum"):
            mine = times[path][kind]
            ratios = [m / d for m, d in zip(mine, times[default][kind])]
            value = statistics.median(mine)
            shown = f"{value * 1e3:.1f} ms" if kind == "frame" else f"{value:.3f} s"
            cells += [shown, f"{statistics.median(ratios):.2f} ({min(ratios):.2f}-"
                      f"{max(ratios):.2f})"]
        rows.append(f"| {name} | {codec} | {label} ({','.join(map(str, z.chunks))}) | "
                    f"{chunk_bytes / 1048576:.2f} MiB | {files} | {size / 1e6:.1f} MB | "
                    + " | ".join(cells) + " |")
    for _, _, path in stores:
        shutil.rmtree(path)
    return rows


if __name__ == "__main__":
    main()
