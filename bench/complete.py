# SPDX-License-Identifier: MIT
"""Puts one large generated document through every command of the kivrane
tool and checks that every output is complete: every query result, every
search hit, every diff entry, every flattened scalar, every CSV row and cell,
each against what Python's json and csv modules make of the same document.
Nothing is sampled; a missing, extra or cut row fails the check.

    complete.py --tool KIVRANE --gen GEN [--size 100M] [--work DIR] [--keep]

GEN is bench/gen; the document (gen records SIZE) and the files made from it
go to DIR (a temporary folder unless given; --keep leaves them there). Exits
0 when every command passed, 1 with the first difference of each command that
did not.
"""
import argparse
import csv
import io
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

CSV_FIELD_LIMIT = 1 << 30
csv.field_size_limit(CSV_FIELD_LIMIT)

failures = []


def same(x, y):
    """JSON equality that keeps the types apart (1, 1.0 and true differ)."""
    if type(x) is not type(y):
        return False
    if isinstance(x, dict):
        return len(x) == len(y) and all(k in y and same(v, y[k]) for k, v in x.items())
    if isinstance(x, list):
        return len(x) == len(y) and all(same(a, b) for a, b in zip(x, y))
    return x == y


def same_doc(x, y, sort_keys=False):
    """same() for whole documents, at C speed: the canonical texts agree
    (types apart, as there; members in the same order unless sort_keys)."""
    return json.dumps(x, ensure_ascii=False, sort_keys=sort_keys) == json.dumps(y, ensure_ascii=False, sort_keys=sort_keys)


class Tool:
    def __init__(self, path):
        self.path = path

    def run(self, *args, ok=(0,), stdin=None):
        t0 = time.perf_counter()
        p = subprocess.run([self.path, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=stdin)
        self.seconds = time.perf_counter() - t0
        if p.returncode not in ok:
            raise Failed("exit %d: %s" % (p.returncode, p.stderr.decode(errors="replace").strip()[:300]))
        # Nothing the tool prints may be cut short; a warning is a loss too.
        err = p.stderr.decode(errors="replace").strip()
        if err:
            raise Failed("said on standard error: " + err[:300])
        return p.stdout


class Failed(Exception):
    pass


def expect_rows(name, got, want, show=lambda r: repr(r)[:200]):
    """Compares two lists of rows in order; the first difference fails."""
    for i, (g, w) in enumerate(zip(got, want)):
        if not (g == w if not isinstance(w, tuple) else len(g) == len(w) and all(
                same(a, b) if not isinstance(b, str) else a == b for a, b in zip(g, w))):
            raise Failed("%s: row %d is %s, expected %s" % (name, i, show(g), show(w)))
    if len(got) != len(want):
        raise Failed("%s: %d rows, expected %d" % (name, len(got), len(want)))


def lines(data):
    text = data.decode("utf-8")
    if text and not text.endswith("\n"):
        raise Failed("output does not end with a line feed")
    return text.split("\n")[:-1] if text else []


# ---- what the library's walks produce, computed here ----

def path_key(path, key):
    return path + "." + key


def walk_scalars(v, path, out):
    """Flatten: every scalar, and every empty array or object below the root,
    with its dotted path, in document order."""
    if path != "" and isinstance(v, (dict, list)) and not v:
        out.append((path, v))
    elif isinstance(v, dict):
        for k, x in v.items():
            walk_scalars(x, k if path == "" else path + "." + k, out)
    elif isinstance(v, list):
        for i, x in enumerate(v):
            walk_scalars(x, "%s[%d]" % (path, i), out)
    else:
        out.append((path, v))


def walk_search(v, path, pat, out):
    """Search in both modes: key hits (member value) then value hits."""
    if isinstance(v, dict):
        for k, x in v.items():
            p = path + "." + k
            if pat in k:
                out.append((p, k, x))
            walk_search(x, p, pat, out)
    elif isinstance(v, list):
        for i, x in enumerate(v):
            walk_search(x, "%s[%d]" % (path, i), pat, out)
    elif isinstance(v, str) and pat in v:
        out.append((path, "", v))


def walk_diff(a, b, path, out):
    if isinstance(a, dict) and isinstance(b, dict):
        for k, x in a.items():
            if k in b:
                walk_diff(x, b[k], path + "." + k, out)
            else:
                out.append(("removed", path + "." + k, x, None))
        for k, y in b.items():
            if k not in a:
                out.append(("added", path + "." + k, None, y))
    elif isinstance(a, list) and isinstance(b, list):
        for i in range(max(len(a), len(b))):
            p = "%s[%d]" % (path, i)
            if i < len(a) and i < len(b):
                walk_diff(a[i], b[i], p, out)
            elif i < len(a):
                out.append(("removed", p, a[i], None))
            else:
                out.append(("added", p, None, b[i]))
    elif not same(a, b):
        out.append(("changed", path, a, b))


def merged(base, patch):
    if not (isinstance(base, dict) and isinstance(patch, dict)):
        return patch
    r = {k: merged(v, patch[k]) if k in patch else v for k, v in base.items()}
    for k, v in patch.items():
        if k not in base:
            r[k] = v
    return r


def counts(v, level, c):
    c["depth"] = max(c["depth"], level)
    if isinstance(v, dict):
        c["objects"] += 1
        c["keys"] += len(v)
        for x in v.values():
            counts(x, level + 1, c)
    elif isinstance(v, list):
        c["arrays"] += 1
        for x in v:
            counts(x, level + 1, c)
    elif isinstance(v, str):
        c["strings"] += 1
    elif isinstance(v, (int, float)) and not isinstance(v, bool):
        c["numbers"] += 1


# A field the CSV reader types as a number: JSON's number, whole.
JSON_NUMBER = re.compile(r"-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?\Z")


def csv_typed(text):
    """The value the tool's CSV reader gives a field: a number, true, false or
    null only where the field is that JSON text whole (empty: null)."""
    if text == "true":
        return True
    if text == "false":
        return False
    if text in ("", "null"):
        return None
    m = JSON_NUMBER.match(text)
    if not m:
        return text
    if not m.group(2) and not m.group(3) and -(1 << 63) <= int(text) < (1 << 64):
        return int(text)
    f = float(text)
    return f if math.isfinite(f) else text


def csv_cell_matches(cell, v):
    """An exported cell against the value it stands for."""
    if v is None:
        return cell == ""
    if isinstance(v, bool):
        return cell == ("true" if v else "false")
    if isinstance(v, int):
        return cell == str(v)
    if isinstance(v, float):
        return float(cell) == v
    if isinstance(v, str):
        return cell == v
    return same(json.loads(cell), v)


# ---- the commands ----

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--gen", required=True)
    ap.add_argument("--size", default="100M")
    ap.add_argument("--work")
    ap.add_argument("--keep", action="store_true")
    o = ap.parse_args()
    work = o.work or tempfile.mkdtemp(prefix="kivrane-complete-")
    os.makedirs(work, exist_ok=True)
    try:
        return run_all(Tool(o.tool), o.gen, o.size, work)
    finally:
        if not o.keep and not o.work:
            shutil.rmtree(work, ignore_errors=True)


def run_all(k, gen, size, work):
    doc = os.path.join(work, "records-%s.json" % size)
    if not os.path.exists(doc) or os.path.getsize(doc) == 0:
        with open(doc, "wb") as f:
            subprocess.run([gen, "records", size], stdout=f, check=True)
    with open(doc, "rb") as f:
        d = json.load(f)
    recs = d["records"]
    n = len(recs)
    mid = n // 2
    print("document: %s, %d bytes, %d records" % (doc, os.path.getsize(doc), n), flush=True)

    def check(name, fn):
        t0 = time.perf_counter()
        try:
            what = fn()
            print("ok   %-10s %-40s tool %.2f s, check %.2f s" % (name, what, k.seconds, time.perf_counter() - t0),
                  flush=True)
        except Failed as e:
            failures.append(name)
            print("FAIL %-10s %s" % (name, e), flush=True)

    def c_type():
        out = k.run("type", doc).decode().strip()
        if out != "object":
            raise Failed("type is %r" % out)
        return "object"

    def c_get():
        got = json.loads(k.run("get", "$.records[%d]" % mid, doc))
        if not same(got, recs[mid]):
            raise Failed("get: %r" % got)
        return "one record"

    def c_set():
        got = json.loads(k.run("set", "--minify", "$.records[%d].name" % mid, '"renamed"', doc))
        old = recs[mid]["name"]
        recs[mid]["name"] = "renamed"
        try:
            if not same_doc(got, d):
                raise Failed("the document printed differs from the one edited here")
        finally:
            recs[mid]["name"] = old
        return "whole document"

    def c_delete():
        got = json.loads(k.run("delete", "--minify", "$.records[%d]" % mid, doc))
        r = recs.pop(mid)
        try:
            if not same_doc(got, d):
                raise Failed("the document printed differs from the one edited here")
        finally:
            recs.insert(mid, r)
        return "whole document"

    def c_format(layout):
        def f():
            text = k.run("format", layout, doc)
            if layout == "--sorted":
                def sorted_pairs(pairs):
                    keys = [p[0].encode() for p in pairs]
                    if keys != sorted(keys):
                        raise Failed("keys not sorted: %r" % keys[:5])
                    return dict(pairs)
                got = json.loads(text, object_pairs_hook=sorted_pairs)
            else:
                got = json.loads(text)
            if layout == "--pretty" and b"\n    " not in text[:200]:
                raise Failed("not indented")
            if layout != "--pretty" and text.count(b"\n") != 1:
                raise Failed("not on one line")
            if not same_doc(got, d, sort_keys=layout == "--sorted"):
                raise Failed("the document printed differs")
            return "%d bytes" % len(text)
        return f

    def c_validate():
        # Exit 0 is the verdict; a JSON report (a list of rules) must agree.
        out = k.run("validate", doc)
        try:
            report = json.loads(out)
        except ValueError:
            return "valid"
        bad = [r for r in report if not r.get("ok")]
        if bad:
            raise Failed("rules failed: %r" % bad)
        return "%d rules" % len(report)

    def c_diff():
        # A second version: every 37th record edited three ways, three records
        # fewer at the end: far more entries than any fixed table holds.
        other_d = json.loads(json.dumps(d))  # made here, freed after: memory
        orecs = other_d["records"]
        for i in range(0, n, 37):
            r = orecs[i]
            r["price"] = r["price"] + 1 if isinstance(r["price"], (int, float)) else 1
            r.pop("qty", None)
            r["added"] = i
        del orecs[n - 3:]
        other = os.path.join(work, "other.json")
        with open(other, "w", encoding="utf-8") as f:
            json.dump(other_d, f, ensure_ascii=False, separators=(",", ":"))
        # The tool once took OTHER_FILE [FILE] (FILE side a); now A B.
        usage = k.run("diff", "--help").decode()
        args = (other, doc) if "OTHER_FILE [FILE]" in usage else (doc, other)
        out = lines(k.run("diff", *args, ok=(0, 1)))
        want = []
        walk_diff(d, other_d, "$", want)
        got = []
        for line in out:
            t, p, a, b = line.split("\t")
            got.append((t, p, json.loads(a) if a else None, json.loads(b) if b else None))
        expect_rows("diff", got, want)
        return "%d entries" % len(got)

    patch = {"meta": {"title": "patched", "extra": [1, 2], "empty": {"x": None}}, "added": True}
    patch_file = os.path.join(work, "patch.json")
    with open(patch_file, "w") as f:
        json.dump(patch, f)

    def c_merge():
        got = json.loads(k.run("merge", "--minify", patch_file, doc))
        if not same_doc(got, merged(d, patch)):
            raise Failed("the merged document differs")
        return "whole document"

    def c_to_csv():
        rows = list(csv.reader(io.StringIO(k.run("to-csv", "$.records", doc).decode("utf-8"), newline="")))
        cols = list(dict.fromkeys(c for r in recs for c in r))
        if rows[0] != cols:
            raise Failed("header %r, expected %r" % (rows[0], cols))
        if len(rows) - 1 != n:
            raise Failed("%d rows, expected %d" % (len(rows) - 1, n))
        for i, (row, r) in enumerate(zip(rows[1:], recs)):
            for c, cell in zip(cols, row):
                if not csv_cell_matches(cell, r.get(c)):
                    raise Failed("row %d column %s: %r for %r" % (i, c, cell[:80], r.get(c)))
        return "%d rows" % n

    # CSV written by Python's csv module, with a cell of 1,000 bytes and,
    # in a second file, 300 columns: both beyond the capped reader's limits.
    def cellf(v):
        if v is None:
            return ""
        if isinstance(v, bool):
            return "true" if v else "false"
        if isinstance(v, float):
            return repr(v)
        if isinstance(v, (dict, list)):
            return json.dumps(v, ensure_ascii=False, separators=(",", ":"))
        return str(v)

    def c_from_csv():
        cols = list(dict.fromkeys(c for r in recs for c in r)) + ["long"]
        src = os.path.join(work, "records.csv")
        with open(src, "w", newline="", encoding="utf-8") as f:
            w = csv.writer(f, lineterminator="\n")
            w.writerow(cols)
            for i, r in enumerate(recs):
                w.writerow([cellf(r.get(c)) for c in cols[:-1]] + [("long %d " % i) * 100])
        wide = os.path.join(work, "wide.csv")
        wcols = ["c%d" % i for i in range(300)]
        with open(wide, "w", newline="", encoding="utf-8") as f:
            w = csv.writer(f, lineterminator="\n")
            w.writerow(wcols)
            for i in range(50):
                w.writerow(["%d" % (i * 300 + j) for j in range(300)])
        total = 0
        for path in (src, wide):
            got = json.loads(k.run("from-csv", "--minify", path))
            with open(path, newline="", encoding="utf-8") as f:
                rd = csv.reader(f)
                head = next(rd)
                want = [{h: csv_typed(x) for h, x in zip(head, row)} for row in rd]
            if len(got) != len(want):
                raise Failed("%s: %d records, expected %d" % (os.path.basename(path), len(got), len(want)))
            for i, (g, w) in enumerate(zip(got, want)):
                if not same(g, w) or list(g) != list(w):
                    bad = [h for h in w if h not in g or not same(g[h], w[h])] or ["(the order of the fields)"]
                    gv, wv = str(g.get(bad[0])), str(w.get(bad[0]))
                    raise Failed("%s record %d field %s: %d bytes %r..., expected %d bytes %r..." % (
                        os.path.basename(path), i, bad[0], len(gv), gv[:40], len(wv), wv[:40]))
            total += len(got)
        return "%d records" % total

    def c_flatten():
        # The members in order, repeated keys and all; a leaf that is an empty
        # object (its pairs an empty list) read back as the {} it is.
        got = json.loads(k.run("flatten", doc), object_pairs_hook=lambda p: p if p else {})
        want = []
        walk_scalars(d, "", want)
        expect_rows("flatten", got, want)
        return "%d scalars" % len(got)

    def c_search():
        out = lines(k.run("search", "zulu", doc, ok=(0, 1)))
        want = []
        walk_search(d, "$", "zulu", want)
        got = []
        for line in out:
            p, key, v = line.split("\t")
            got.append((p, key, json.loads(v)))
        expect_rows("search", got, want)
        return "%d hits" % len(got)

    def c_stats():
        got = json.loads(k.run("stats", doc))
        c = dict(depth=0, keys=0, numbers=0, strings=0, arrays=0, objects=0)
        counts(d, 1, c)
        c["bytes"] = len(k.run("format", "--minify", doc)) - 1
        for key, v in c.items():
            if got.get(key) != v:
                raise Failed("%s is %r, expected %r" % (key, got.get(key), v))
        return "all figures"

    def c_query():
        cases = [
            ("$.records[].id", [r["id"] for r in recs]),
            ("$.records[?.price > 500].name", [r["name"] for r in recs if r["price"] > 500]),
            ("$.records[].tags[]", [t for r in recs for t in r["tags"]]),
            ("$.records | map(.price)", [[r["price"] for r in recs]]),
            ("$.records | length", [n]),
        ]
        total = 0
        for q, want in cases:
            got = [json.loads(x) for x in lines(k.run("query", q, doc))]
            expect_rows(q, got, want)
            total += len(got)
        return "%d results" % total

    def c_jsonpath():
        # Every node of a descendant walk in the nodelist's order, its
        # normalized path beside it, and filters, slices and a function.
        def walk(v, path, out):  # the RFC's order for $..*: each node's children, then each child's
            kids = list(v.items()) if isinstance(v, dict) else list(enumerate(v)) if isinstance(v, list) else []
            steps = [path + ("['%s']" % k if isinstance(k, str) else "[%d]" % k) for k, _ in kids]
            out.extend(zip(steps, (c for _, c in kids)))
            for step, (_, c) in zip(steps, kids):
                walk(c, step, out)
        cases = [
            ("$.records[?@.price > 500].name", [r["name"] for r in recs if r["price"] > 500]),
            ("$.records[::-7].id", [r["id"] for r in recs[::-7]]),
            ("$..tags[?match(@, 'b.*')]", [t for r in recs for t in r["tags"] if t.startswith("b")]),
        ]
        total = 0
        for q, want in cases:
            got = [json.loads(x) for x in lines(k.run("jsonpath", q, doc))]
            expect_rows(q, got, want)
            total += len(got)
        want = []
        walk(d["meta"], "$['meta']", want)
        rows = [json.loads(x) for x in lines(k.run("jsonpath", "--jsonl", "$.meta..*", doc))]
        expect_rows("$.meta..* paths", [r["path"] for r in rows], [p for p, _ in want])
        expect_rows("$.meta..* values", [r["value"] for r in rows], [v for _, v in want])
        ids = [json.loads(x) for x in lines(k.run("jsonpath", "$..id", doc))]
        expect_rows("$..id", ids, [r["id"] for r in recs])
        return "%d nodes" % (total + len(rows) + len(ids))

    check("type", c_type)
    check("get", c_get)
    check("set", c_set)
    check("delete", c_delete)
    for layout in ("--pretty", "--minify", "--sorted"):
        check("format" + layout[1:3], c_format(layout))
    check("validate", c_validate)
    check("diff", c_diff)
    check("merge", c_merge)
    check("to-csv", c_to_csv)
    check("from-csv", c_from_csv)
    check("flatten", c_flatten)
    check("search", c_search)
    check("stats", c_stats)
    check("query", c_query)
    check("jsonpath", c_jsonpath)
    if failures:
        print("incomplete or wrong output: " + ", ".join(failures))
        return 1
    print("every command gave its whole output")
    return 0


if __name__ == "__main__":
    sys.exit(main())
