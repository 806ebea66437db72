#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The patch benchmark: `kivrane diff --patch A B` and `kivrane patch P A` on
the 30 MB records against Python's jsonpatch (Debian's python3-jsonpatch) and
npm's fast-json-patch (bench/patch-peers), each a whole process reading its
files and writing its output to a file, the files in the page cache (a warm
run before the timed ones). Every peer's patch is checked: applied to A it
gives B.

Usage: patch_peers.py --tool build/cli/kivrane --gen build/bench/gen [--runs 3]
(bench/deps.sh python3-jsonpatch fast-json-patch installs the peers.)
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

PY_DIFF = ("import json,sys,jsonpatch\n"
           "a=json.load(open(sys.argv[1]));b=json.load(open(sys.argv[2]))\n"
           "sys.stdout.write(jsonpatch.make_patch(a,b).to_string()+'\\n')\n")
PY_PATCH = ("import json,sys,jsonpatch\n"
            "p=json.load(open(sys.argv[1]));d=json.load(open(sys.argv[2]))\n"
            "sys.stdout.write(json.dumps(jsonpatch.apply_patch(d,p,in_place=True),separators=(',',':'))+'\\n')\n")


def timed(cmd, out_path, ok=(0,)):
    """Wall seconds and peak resident MiB of one run, its output to out_path."""
    # GNU time's own figure: the peak of this process alone.
    with open(out_path, "wb") as out, tempfile.NamedTemporaryFile("r") as peak:
        t = time.perf_counter()
        p = subprocess.run(["/usr/bin/time", "-q", "-f", "%M", "-o", peak.name, *cmd], stdout=out,
                           stderr=subprocess.PIPE)
        wall = time.perf_counter() - t
        kib = int(peak.read().split()[-1])
    if p.returncode not in ok:
        sys.exit("%s failed (%d): %s" % (cmd[0], p.returncode, p.stderr.decode()[:300]))
    return wall, kib / 1024.0


def as_doubles(v):
    """v with every number a double, as JavaScript holds them."""
    if isinstance(v, dict):
        return {k: as_doubles(x) for k, x in v.items()}
    if isinstance(v, list):
        return [as_doubles(x) for x in v]
    if isinstance(v, (int, float)) and not isinstance(v, bool):
        return float(v)
    return v


def make_b(a_path, b_path):
    """B: every 50th record's first field changed, every 100th given a
    member, the last ten records dropped, the title changed."""
    with open(a_path) as f:
        d = json.load(f)
    r = d["records"]
    for i in range(0, len(r), 50):
        first = next(iter(r[i]))
        r[i][first] = "changed"
        if i % 100 == 0:
            r[i]["added"] = i
    del r[-10:]
    d["meta"]["title"] = "other"
    with open(b_path, "w") as f:
        json.dump(d, f, separators=(",", ":"))
    return d


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--gen", required=True)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="kr_patch_bench_")
    a, b = os.path.join(work, "a.json"), os.path.join(work, "b.json")
    with open(a, "wb") as f:
        subprocess.run([args.gen, "records", "30M", "1"], stdout=f, check=True)
    want = make_b(a, b)
    node = os.path.join(HERE, "patch-peers", "peer.js")
    peers = {
        "kivrane": ([args.tool, "diff", "--patch", a, b], lambda p: [args.tool, "patch", "--minify", p, a]),
        "python3-jsonpatch": (["/usr/bin/python3", "-c", PY_DIFF, a, b], lambda p: ["/usr/bin/python3", "-c", PY_PATCH, p, a]),
        "fast-json-patch": (["node", node, "diff", a, b], lambda p: ["node", node, "patch", p, a]),
    }
    rows = []
    for name, (diff_cmd, patch_cmd) in peers.items():
        patch = os.path.join(work, name + ".patch.json")
        result = os.path.join(work, name + ".result.json")
        figures = {}
        for what, cmd, out in (("diff", diff_cmd, patch), ("patch", None, result)):
            cmd = cmd or patch_cmd(patch)
            ok = (0, 1) if name == "kivrane" and what == "diff" else (0,)
            timed(cmd, out, ok)  # warm: files and programs in the page cache
            runs = [timed(cmd, out, ok) for _ in range(args.runs)]
            figures[what] = (statistics.median(w for w, _ in runs), max(m for _, m in runs),
                             max(w for w, _ in runs) - min(w for w, _ in runs))
        with open(result) as f:
            got = json.load(f)
        # JavaScript reads every number as a double: integers past 2^53 come
        # out rounded, so that peer is held to B's numbers as doubles.
        if (got != want) if name != "fast-json-patch" else (as_doubles(got) != as_doubles(want)):
            sys.exit("%s: the patch applied to A does not give B" % name)
        with open(patch) as f:
            ops = len(json.load(f))
        rows.append((name, ops, figures))
    base = {what: rows[0][2][what][0] for what in ("diff", "patch")}
    print("| program | operations | diff: wall (spread), peak | patch: wall (spread), peak | vs kivrane (diff / patch) |")
    print("|---|---|---|---|---|")
    for name, ops, fig in rows:
        d, p = fig["diff"], fig["patch"]
        print("| %s | %d | %.2f s (%.2f), %.0f MiB | %.2f s (%.2f), %.0f MiB | %.1fx / %.1fx |" % (
            name, ops, d[0], d[2], d[1], p[0], p[2], p[1], d[0] / base["diff"], p[0] / base["patch"]))


if __name__ == "__main__":
    main()
