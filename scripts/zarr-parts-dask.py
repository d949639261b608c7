#!/usr/bin/python3
"""Converts one HIS file into a Zarr store with --part K/3, as a cluster would: three processes,
run by dask.distributed's workers, and compares the store with the one a single run writes.

    python3 scripts/zarr-parts-dask.py FRAMEBURST HISFILE WORKDIR [OPTION...]

- one run, `FRAMEBURST HISFILE --quiet --zarr WORKDIR/one OPTION...`, must end with status 0;
- a distributed.LocalCluster of two worker processes of one thread each is given the three tasks
  `FRAMEBURST HISFILE --quiet --zarr WORKDIR/parts --part K/3 OPTION...` at once, the shares K in
  a shuffled order (shown): two run side by side, the third when a worker is free, and whichever
  finds every chunk standing writes the array's .zarray; each must end with status 0;
- dask.array.from_zarr reads the array of both stores (component '0'): the same shape, dtype and
  samples;
- both stores hold the same files and directories, every file byte for byte the same.

One line per check, "ok" or "FAIL"; the status is 0 when every check passes, 1 otherwise.
WORKDIR is created (the stores must not stand there yet) and left as it is, dask's own files in
WORKDIR/dask. dask and distributed come from Debian's packages (python3-dask
python3-distributed), which belong to the system's Python, /usr/bin/python3.
"""

import os
import random
import subprocess
import sys

PARTS = 3

failures = 0


def report(check, ok, detail=""):
    global failures
    if not ok:
        failures += 1
    print(f"{'ok' if ok else 'FAIL'} {check}{': ' + detail if detail else ''}", flush=True)


def convert(command):
    """Runs one conversion; its status and what it wrote to the standard error, one line."""
    done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return done.returncode, " ".join(done.stderr.split())


def judge_run(check, status, message):
    report(check, status == 0, f"status {status}" + (f", {message}" if message else ""))


def tree(root):
    """Every directory and file under root: relative path -> None for a directory, the bytes for
    a file, a description for anything else."""
    entries = {}
    for directory, subdirectories, files in os.walk(root):
        for name in subdirectories:
            entries[os.path.relpath(os.path.join(directory, name), root)] = None
        for name in files:
            path = os.path.join(directory, name)
            if os.path.islink(path) or not os.path.isfile(path):
                entries[os.path.relpath(path, root)] = f"not a regular file: {path}"
                continue
            with open(path, "rb") as f:
                entries[os.path.relpath(path, root)] = f.read()
    return entries


def compare_trees(one, parts):
    a, b = tree(one), tree(parts)
    only_one = sorted(set(a) - set(b))
    only_parts = sorted(set(b) - set(a))
    differ = sorted(path for path in set(a) & set(b) if a[path] != b[path])
    problems = []
    for what, paths in (("only in one run's", only_one), ("only in the parts'", only_parts),
                        ("different", differ)):
        if paths:
            problems.append(f"{len(paths)} {what} ({', '.join(paths[:4])}"
                            f"{', ...' if len(paths) > 4 else ''})")
    files = sum(1 for value in a.values() if value is not None)
    report("file trees", not problems and files > 0,
           "; ".join(problems) if problems else
           f"{files} files, {len(a) - files} directories, byte for byte")


def compare_arrays(one, parts):
    import dask.array
    import numpy

    try:
        expected = dask.array.from_zarr(one, component="0").compute()
        got = dask.array.from_zarr(parts, component="0").compute()
    except Exception as error:
        report("dask values", False, f"{type(error).__name__}: {error}")
        return
    if got.shape != expected.shape or got.dtype != expected.dtype:
        report("dask values", False, f"the parts' store holds {got.dtype}{got.shape}, one run's "
               f"{expected.dtype}{expected.shape}")
        return
    differ = numpy.argwhere(got != expected)
    report("dask values", len(differ) == 0,
           f"{got.dtype}{got.shape} as one run's" if len(differ) == 0 else
           f"{len(differ)} samples differ from one run's, the first at "
           f"{tuple(int(i) for i in differ[0])}")


def run_parts(frameburst, his, store, options, workdir):
    try:
        import distributed
    except ImportError as error:
        report("dask.distributed", False, f"cannot import distributed ({error}) in "
               f"{sys.executable}; Debian's packages are for /usr/bin/python3")
        return
    order = list(range(1, PARTS + 1))
    random.shuffle(order)
    print(f"   shares in the order {', '.join(f'{k}/{PARTS}' for k in order)}", flush=True)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None,
                                  local_directory=os.path.join(workdir, "dask")) as cluster, \
            distributed.Client(cluster) as client:
        # Every task at once; pure=False: each is a run of its own, never taken for another.
        futures = [client.submit(convert, [frameburst, his, "--quiet", "--zarr", store, "--part",
                                           f"{k}/{PARTS}", *options], pure=False)
                   for k in order]
        for k, future in zip(order, futures):
            try:
                status, message = future.result()
            except Exception as error:
                report(f"part {k}/{PARTS}", False, f"the task failed: {type(error).__name__}: "
                       f"{error}")
                continue
            judge_run(f"part {k}/{PARTS}", status, message)


def main():
    if len(sys.argv) < 4:
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    frameburst, his, workdir, options = (os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]),
                                         os.path.abspath(sys.argv[3]), sys.argv[4:])
    one, parts = os.path.join(workdir, "one"), os.path.join(workdir, "parts")
    for store in (one, parts):
        if os.path.lexists(store):
            print(f"zarr-parts-dask: {store} stands already", file=sys.stderr)
            return 2
    os.makedirs(workdir, exist_ok=True)

    judge_run("one run", *convert([frameburst, his, "--quiet", "--zarr", one, *options]))
    run_parts(frameburst, his, parts, options, workdir)
    if failures == 0:
        compare_arrays(one, parts)
        compare_trees(one, parts)
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
