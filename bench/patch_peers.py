#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The patch benchmark: `kivrane diff --patch A B` and `kivrane patch P A` on
the 30 MB records against Python's jsonpatch (Debian's python3-jsonpatch) and
npm's fast-json-patch (bench/patch-peers), each a whole process: the start
(Node.js, the interpreter), reading the files, parsing, the work, writing the
result (to /dev/null). Timed by bench/measure.py --pair in each memory state
(bench/spawn's ready and idle, as bench/compare.sh): each run of kivrane is
followed by one of the peer in the same state, and a ratio is the median over
the pairs of peer / kivrane.

Every peer's own patch is checked first: applied by that peer to A it gives
B. Every program then applies the same patch files: the one kivrane writes
(in document order) and the one fast-json-patch writes (last index first).

Usage: patch_peers.py --tool build/cli/kivrane --gen build/bench/gen
       [--runs 5] [--states "ready idle"]
(bench/deps.sh python3-jsonpatch fast-json-patch installs the peers.)
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

PY_DIFF = ("import json,sys,jsonpatch\n"
           "a=json.load(open(sys.argv[1]));b=json.load(open(sys.argv[2]))\n"
           "sys.stdout.write(jsonpatch.make_patch(a,b).to_string()+'\\n')\n")
PY_PATCH = ("import json,sys,jsonpatch\n"
            "p=json.load(open(sys.argv[1]));d=json.load(open(sys.argv[2]))\n"
            "sys.stdout.write(json.dumps(jsonpatch.apply_patch(d,p,in_place=True),separators=(',',':'))+'\\n')\n")


def pair(runs, state, mine, theirs, ok_mine="0"):
    """measure.py --pair: ((wall_ms, peak_kib) of mine, the same of theirs, ratio)."""
    env = dict(os.environ, STATE=state, OK_STATUS=ok_mine, OK_STATUS_OTHER="0")
    out = subprocess.run([sys.executable, os.path.join(HERE, "measure.py"), "--pair", str(runs), *mine, "--vs", *theirs],
                         env=env, capture_output=True, text=True)
    lines = out.stdout.split("\n")
    if out.returncode != 0 or len(lines) < 3 or not lines[2].startswith("ratio"):
        sys.exit("measure failed: %s %s" % (out.stdout, out.stderr[:500]))
    a, b = lines[0].split(), lines[1].split()
    return (float(a[0]), int(a[1])), (float(b[0]), int(b[1])), float(lines[2].split()[1])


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
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--states", default="ready idle")
    args = ap.parse_args()
    os.environ.setdefault("SPAWN", os.path.join(os.path.dirname(os.path.abspath(args.gen)), "spawn"))
    work = tempfile.mkdtemp(prefix="kr_patch_bench_")
    a, b = os.path.join(work, "a.json"), os.path.join(work, "b.json")
    with open(a, "wb") as f:
        subprocess.run([args.gen, "records", "30M", "1"], stdout=f, check=True)
    want = make_b(a, b)
    node = os.path.join(HERE, "patch-peers", "peer.js")
    peers = {
        "kivrane": (lambda x, y: [args.tool, "diff", "--patch", x, y], lambda p, x: [args.tool, "patch", "--minify", p, x]),
        "python3-jsonpatch": (lambda x, y: ["/usr/bin/python3", "-c", PY_DIFF, x, y],
                              lambda p, x: ["/usr/bin/python3", "-c", PY_PATCH, p, x]),
        "fast-json-patch": (lambda x, y: ["node", node, "diff", x, y], lambda p, x: ["node", node, "patch", p, x]),
    }
    # Each peer's own patch, checked to turn A into B when that peer applies it.
    ops = {}
    for name, (diff_cmd, patch_cmd) in peers.items():
        patch = os.path.join(work, name + ".patch.json")
        result = os.path.join(work, name + ".result.json")
        with open(patch, "wb") as f:
            rc = subprocess.run(diff_cmd(a, b), stdout=f).returncode
        with open(result, "wb") as f:
            subprocess.run(patch_cmd(patch, a), stdout=f, check=True)
        if rc not in ((0, 1) if name == "kivrane" else (0,)):
            sys.exit("%s diff failed (%d)" % (name, rc))
        with open(result) as f:
            got = json.load(f)
        # JavaScript reads every number as a double: integers past 2^53 come
        # out rounded, so that peer is held to B's numbers as doubles.
        if (got != want) if name != "fast-json-patch" else (as_doubles(got) != as_doubles(want)):
            sys.exit("%s: the patch applied to A does not give B" % name)
        with open(patch) as f:
            ops[name] = len(json.load(f))
    # Every program on the same patch files, each checked against B.
    shared = {"document order": os.path.join(work, "kivrane.patch.json"),
              "last index first": os.path.join(work, "fast-json-patch.patch.json")}
    for order, patch in shared.items():
        for name, (_, patch_cmd) in peers.items():
            result = os.path.join(work, name + ".shared.json")
            with open(result, "wb") as f:
                subprocess.run(patch_cmd(patch, a), stdout=f, check=True)
            with open(result) as f:
                got = json.load(f)
            if (got != want) if name != "fast-json-patch" else (as_doubles(got) != as_doubles(want)):
                sys.exit("%s: the %s patch applied to A does not give B" % (name, order))
    tasks = [("diff --patch A B", lambda t: peers[t][0](a, b), "0,1")]
    for order, patch in shared.items():
        tasks.append(("patch (%s)" % order, lambda t, p=patch: peers[t][1](p, a), "0"))
    others = [n for n in peers if n != "kivrane"]
    print("operations: " + ", ".join("%s %d" % (n, ops[n]) for n in peers))
    print()
    print("| task | memory state | kivrane | " + " | ".join(others) + " |")
    print("|---|---|---|" + "---|" * len(others))
    for state in args.states.split():
        for label, cmd, ok in tasks:
            cells, mine = [], None
            for other in others:
                m, t, r = pair(args.runs, state, cmd("kivrane"), cmd(other), ok)
                mine = mine or m
                cells.append("%.2f s, %.0f MiB: %.1fx" % (t[0] / 1000, t[1] / 1024, r))
            print("| %s | %s | %.3f s, %.0f MiB | %s |" % (label, state, mine[0] / 1000, mine[1] / 1024, " | ".join(cells)))
    print("\n(wall and peak are medians; NNx: peer / kivrane, the median over pairs of runs in the same memory state)")
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
