# SPDX-License-Identifier: MIT
"""Loading and querying from Python: the kivrane package against the standard
json module and orjson doing the same work on the same document, in one
process, each case's median of several runs.

    python3 bench/python_bench.py DOC.json [RUNS]

DOC is a records document of bench/gen (build/bench/gen records 30M). The
text is read into memory once; every case starts from that str, as a program
that got it from a socket would. orjson is left out when it is not installed.
"""

import json
import os
import statistics
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "bindings", "python"))
import kivrane  # noqa: E402

try:
    import orjson
except ImportError:
    orjson = None


def median_ms(fn, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def main():
    path = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with open(path, encoding="utf-8") as f:
        text = f.read()
    d = json.loads(text)
    records = d["records"]
    mid = len(records) // 2
    # A filter with fewer results than the library's query table holds.
    top = sorted(r["qty"] for r in records)[-min(3000, len(records))]
    q = "$.records[?.qty > %d].name" % top
    want = [r["name"] for r in records if r["qty"] > top]
    kivrane.parse(text)
    assert kivrane.query_values(q) == want
    assert kivrane.get_value("$.records[%d].name" % mid) == records[mid]["name"]

    loads = {"json": json.loads}
    if orjson:
        loads["orjson"] = orjson.loads

    cases = [
        ("load the text", lambda: kivrane.parse(text), {k: (lambda f=f: f(text)) for k, f in loads.items()}),
        ("load, read one value",
         lambda: (kivrane.parse(text), kivrane.get_value("$.records[%d].name" % mid)),
         {k: (lambda f=f: f(text)["records"][mid]["name"]) for k, f in loads.items()}),
        ("load, filter, take a field",
         lambda: (kivrane.parse(text), kivrane.query_values(q)),
         {k: (lambda f=f: [r["name"] for r in f(text)["records"] if r["qty"] > top]) for k, f in loads.items()}),
        ("filter a loaded document",
         lambda: kivrane.query_values(q),
         {k: (lambda: [r["name"] for r in records if r["qty"] > top]) for k in loads}),
        ("write it minified",
         lambda: kivrane.format("minify"),
         dict({"json": lambda: json.dumps(d, ensure_ascii=False, separators=(",", ":"))},
              **({"orjson": lambda: orjson.dumps(d)} if orjson else {}))),
    ]
    peers = list(loads)
    print("Document: %s, %.1f MB, %d records; median of %d runs, in ms" % (
        os.path.basename(path), len(text.encode("utf-8")) / 1e6, len(records), runs))
    print()
    print("| work | kivrane | " + " | ".join(peers) + " |")
    print("|---|---:|" + "---:|" * len(peers))
    for name, ours, theirs in cases:
        kivrane.parse(text)  # "filter a loaded document" and "write" start from it
        cells = ["%.1f" % median_ms(ours, runs)]
        cells += ["%.1f" % median_ms(theirs[p], runs) for p in peers]
        print("| %s | %s |" % (name, " | ".join(cells)))


if __name__ == "__main__":
    main()
