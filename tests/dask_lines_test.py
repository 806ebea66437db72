# SPDX-License-Identifier: MIT
"""examples/dask_lines.py on a local Dask cluster of worker processes: the
sums the workers make through the kivrane package equal the same work on one
process, and both equal the sums plain Python makes of the same lines.
Exits 77 (a skip), with the reason, where Dask cannot be imported.
Usage: python3 dask_lines_test.py EXAMPLES_DIR"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

WORK = ""


def fail(message: str) -> None:
    print("dask_lines: " + message, file=sys.stderr)
    sys.exit(1)


def plain_sums(paths):
    """The sums by the standard json module alone: the check of the check."""
    out = {}
    for path in paths:
        with open(path, encoding="utf-8") as f:
            for line in f:
                if not line.strip():
                    continue
                r = json.loads(line)
                if r["status"] != "ok":
                    continue
                n, total, top = out.get(r["region"], (0, 0, r["amount"]))
                out[r["region"]] = (n + 1, total + r["amount"], max(top, r["amount"]))
    return dict(sorted(out.items()))


def main() -> int:
    with tempfile.TemporaryDirectory(dir=WORK) as tmp:
        paths = dask_lines.make_shards(tmp, shards=12, lines=3000)
        # A shard whose records all fail the filter, and an empty one.
        for name, text in (("none-ok.jsonl", '{"region":"north","status":"failed","amount":5}\n'),
                           ("empty.jsonl", "\n")):
            with open(os.path.join(tmp, name), "w") as f:
                f.write(text)
            paths.append(os.path.join(tmp, name))

        expected = plain_sums(paths)
        if len(expected) != len(dask_lines.REGIONS):
            fail("the sample shards do not reach every region: %s" % sorted(expected))
        one = dask_lines.run_one_process(paths)
        if one != expected:
            fail("one process gives %s, plain Python %s" % (one, expected))

        with LocalCluster(n_workers=4, processes=True, threads_per_worker=1, dashboard_address=None) as cluster, \
                Client(cluster) as client:
            # Each worker is a process of its own and loads the library through the package.
            loaded = client.run(lambda: (os.getpid(), __import__("kivrane")._lib._name))
            pids = {pid for pid, _ in loaded.values()}
            if len(loaded) != 4 or len(pids) != 4 or os.getpid() in pids:
                fail("the cluster is not four worker processes of their own: %s" % loaded)
            parts = client.map(dask_lines.shard_summary, paths, pure=False)
            wait(parts)
            holders = {w for ws in client.who_has(parts).values() for w in ws}
            result = client.submit(dask_lines.merge_summaries, parts).result()
            if len(holders) < 2:
                fail("every shard ran on one worker (%s): the work was not spread" % holders)
            if result != expected:
                fail("the cluster gives %s, one process %s" % (result, expected))
            # The shards in another order: the sums do not depend on it.
            again = dask_lines.run_on(client, list(reversed(paths)))
            if again != expected:
                fail("the shards in another order give %s" % again)
        # The example as a user runs it: its own cluster, its functions sent
        # from its __main__.
        p = subprocess.run([sys.executable, os.path.join(sys.argv[1], "dask_lines.py"), "--workers", "2"] + paths,
                           capture_output=True, text=True, timeout=240)
        if p.returncode != 0:
            fail("dask_lines.py --workers 2 failed:\n" + p.stderr)
        printed = {k: tuple(v) for k, v in json.loads(p.stdout).items()}
        if printed != expected:
            fail("dask_lines.py --workers 2 printed %s" % p.stdout)
    print("dask_lines: %d shards on 4 worker processes give the sums of one process (%d regions)"
          % (len(paths), len(expected)))
    return 0


if __name__ == "__main__":  # not in the worker processes, which import this file again
    # Dask's scratch folders (locks, spilled data) go into a folder of this
    # run, for this process and the example's: read from the environment at
    # import.
    WORK = tempfile.mkdtemp(prefix="kivrane-dask-")
    os.environ["DASK_TEMPORARY_DIRECTORY"] = WORK
    try:
        try:
            from distributed import Client, LocalCluster, wait
        except ImportError as e:
            print("dask_lines: skipped: Dask's distributed scheduler cannot be imported (%s); "
                  "scripts/install-deps.sh --dask installs Debian's python3-dask and python3-distributed" % e)
            sys.exit(77)
        sys.path.insert(0, sys.argv[1])
        import dask_lines
        rc = main()
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
    sys.exit(rc)
