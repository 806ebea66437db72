# SPDX-License-Identifier: MIT
"""The speed-up of examples/dask_lines.py from 1 to N worker processes of a
local Dask cluster on this machine, beside the same work on one process
without Dask.

    PYTHONPATH=bindings/python:examples KIVRANE_LIBRARY=build/libkivrane.so \\
        /usr/bin/python3 bench/dask_speedup.py [--shards 32] [--lines 40000] [--workers 1,2,4,8]

Memory state: the shards are written, then read once before any timing, so
every run reads them from the page cache (warm); each cluster is started and
given one untimed run first (its workers have imported kivrane and loaded
the library), then timed over --repeat runs (the best is reported, with the
spread). Wall time of the whole job: the tasks, the transfer of their
partial sums and the final merge.
"""

import argparse
import os
import shutil
import sys
import tempfile
import time


def timed(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t)
    return result, times


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--shards", type=int, default=32)
    ap.add_argument("--lines", type=int, default=40000, help="records per shard")
    ap.add_argument("--workers", default="1,2,4,8", help="worker process counts, comma-separated")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="kivrane-dask-bench-")
    os.environ["DASK_TEMPORARY_DIRECTORY"] = work
    from distributed import Client, LocalCluster
    import dask_lines
    try:
        paths = dask_lines.make_shards(os.path.join(work, "shards"), args.shards, args.lines)
        size = sum(os.path.getsize(p) for p in paths)
        for p in paths:  # into the page cache
            with open(p, "rb") as f:
                f.read()
        print("%d shards, %d records, %.1f MB of JSON Lines; %d cores here, load average %.1f"
              % (args.shards, args.shards * args.lines, size / 1e6, os.cpu_count(), os.getloadavg()[0]))
        expected, times = timed(lambda: dask_lines.run_one_process(paths), args.repeat)
        base = min(times)
        print("%-22s %8.2f s  (runs %s)" % ("one process, no Dask", base, ", ".join("%.2f" % t for t in times)))
        rows = []
        for n in [int(w) for w in args.workers.split(",")]:
            with LocalCluster(n_workers=n, processes=True, threads_per_worker=1,
                              dashboard_address=None) as cluster, Client(cluster) as client:
                if dask_lines.run_on(client, paths) != expected:
                    print("the cluster of %d gives other sums than one process" % n, file=sys.stderr)
                    return 1
                _, times = timed(lambda: dask_lines.run_on(client, paths), args.repeat)
            best = min(times)
            rows.append((n, best))
            print("%-22s %8.2f s  (runs %s)  speed-up %.2fx over 1 worker, %.2fx over one process"
                  % ("%d worker process%s" % (n, "" if n == 1 else "es"), best,
                     ", ".join("%.2f" % t for t in times), rows[0][1] / best, base / best))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
