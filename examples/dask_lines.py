# SPDX-License-Identifier: MIT
"""Filters and sums shards of JSON Lines on a Dask cluster, each shard in a
worker process through the kivrane package.

Each shard (a file of JSON Lines, one record per line) is read by one task:
its lines become one JSON array, kivrane keeps the records whose "status" is
"ok" (a query, in the library), and the task sums their "amount" by "region".
The partial sums of the shards are then added together. The same function
runs on one process (no Dask at all) and gives the same sums.

kivrane keeps one document per process, so the workers must be processes
with one thread each (LocalCluster(processes=True, threads_per_worker=1), or
`dask worker --nthreads 1` on each machine): two tasks in one process would
load their shards over each other.

    python3 dask_lines.py --make 8 /tmp/shards        # writes 8 sample shards
    python3 dask_lines.py --workers 4 /tmp/shards/*.jsonl
    python3 dask_lines.py --scheduler tcp://host:8786 /shared/shards/*.jsonl
    python3 dask_lines.py --one-process /tmp/shards/*.jsonl

A cluster of many machines: start `dask scheduler` on one, and on each of the
others `dask worker tcp://SCHEDULER:8786 --nworkers N --nthreads 1` (N: its
cores), each with kivrane installed (the Debian packages, or pip install
./bindings/python beside the library) and this file importable
(PYTHONPATH); put the shards where every machine reads them under one path
(a shared file system), and pass that path with --scheduler.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import sys
from typing import Dict, Iterable, List, Optional, Tuple

# Region -> (records, total amount, largest amount); amounts are integers
# (cents), so sums add up the same in any order.
Summary = Dict[str, Tuple[int, int, int]]

QUERY = '$[?.status == "ok"]'


def shard_summary(path: str) -> Summary:
    """The sums of one shard, worked out in this process by kivrane."""
    import kivrane  # in the worker: each process loads the library itself

    with open(path, "rb") as f:
        lines = [line for line in f.read().split(b"\n") if line.strip()]
    # One document per process: the shard as one array, then the filter.
    kivrane.parse(b"[" + b",".join(lines) + b"]")
    out: Dict[str, List[int]] = {}
    for record in kivrane.query_values(QUERY):
        amount = record["amount"]
        entry = out.setdefault(record["region"], [0, 0, amount])
        entry[0] += 1
        entry[1] += amount
        entry[2] = max(entry[2], amount)
    kivrane.unload()
    return {region: (n, total, top) for region, (n, total, top) in out.items()}


def merge_summaries(parts: Iterable[Summary]) -> Summary:
    """The sums of all shards from the sums of each."""
    out: Dict[str, Tuple[int, int, int]] = {}
    for part in parts:
        for region, (n, total, top) in part.items():
            if region in out:
                n0, total0, top0 = out[region]
                out[region] = (n0 + n, total0 + total, max(top0, top))
            else:
                out[region] = (n, total, top)
    return dict(sorted(out.items()))


def run_one_process(paths: List[str]) -> Summary:
    """The same work, shard after shard, in this process alone."""
    return merge_summaries(shard_summary(p) for p in paths)


def run_on(client, paths: List[str]) -> Summary:
    """The work on a Dask cluster: one task per shard, then one that adds
    the partial sums up."""
    parts = client.map(shard_summary, paths, pure=False)
    return client.submit(merge_summaries, parts).result()


REGIONS = ["north", "south", "east", "west", "caf\u00e9 \"quoted\"", "\u65e5\u672c"]
STATUSES = ["ok", "ok", "failed", "pending", "OK"]


def make_shards(folder: str, shards: int, lines: int, seed: int = 7) -> List[str]:
    """Writes shards of sample JSON Lines: records of several shapes, some
    with nested values, escapes and text beyond ASCII, blank lines between."""
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(seed)
    paths = []
    for s in range(shards):
        path = os.path.join(folder, "shard-%03d.jsonl" % s)
        with open(path, "w", encoding="utf-8") as f:
            for i in range(lines):
                record = {"id": s * lines + i, "region": rng.choice(REGIONS),
                          "status": rng.choice(STATUSES), "amount": rng.randrange(0, 10 ** 7)}
                if i % 3 == 0:
                    record["tags"] = [{"k": "t%d" % j, "v": [j, None, True]} for j in range(i % 4)]
                if i % 7 == 0:
                    record["note"] = "line\nbreak \\ \u00e9"
                f.write(json.dumps(record, ensure_ascii=i % 2 == 0) + "\n")
                if i % 50 == 0:
                    f.write("\n")
        paths.append(path)
    return paths


def main(argv: Optional[List[str]] = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("paths", nargs="+", help="shards of JSON Lines (or, with --make, the folder to write)")
    how = ap.add_mutually_exclusive_group()
    how.add_argument("--scheduler", help="address of a running Dask scheduler (tcp://HOST:8786)")
    how.add_argument("--workers", type=int, default=4, help="worker processes of a local cluster (default 4)")
    how.add_argument("--one-process", action="store_true", help="no Dask: every shard in this process")
    how.add_argument("--make", type=int, metavar="SHARDS", help="write SHARDS sample shards into the folder")
    ap.add_argument("--lines", type=int, default=20000, help="records per sample shard (with --make)")
    args = ap.parse_args(argv)

    if args.make:
        for p in make_shards(args.paths[0], args.make, args.lines):
            print(p)
        return 0
    paths = [os.path.abspath(p) for p in args.paths]
    if args.one_process:
        result = run_one_process(paths)
    else:
        from distributed import Client, LocalCluster
        if args.scheduler:
            with Client(args.scheduler) as client:
                result = run_on(client, paths)
        else:
            with LocalCluster(n_workers=args.workers, processes=True, threads_per_worker=1,
                              dashboard_address=None) as cluster, Client(cluster) as client:
                result = run_on(client, paths)
    json.dump(result, sys.stdout, ensure_ascii=False, indent=1)
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
