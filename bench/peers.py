# SPDX-License-Identifier: MIT
"""The Python peers of bench/compare.sh: one task on one document with the
json module, ujson or rapidjson, the result on standard output.

    peers.py json|ujson|rapidjson TASK DOC [INDEX]

Tasks: pretty minify sorted get filter map length csv-export csv-import validate.
"""
import csv
import json
import sys

lib, task, doc = sys.argv[1], sys.argv[2], sys.argv[3]
out = sys.stdout

if lib == "json":
    load = json.load

    def dump(v, indent=None, sort_keys=False):
        seps = (",", ": ") if indent else (",", ":")
        return json.dumps(v, indent=indent, sort_keys=sort_keys, ensure_ascii=False, separators=seps)

elif lib == "ujson":
    import ujson

    load = ujson.load

    def dump(v, indent=None, sort_keys=False):
        return ujson.dumps(v, indent=indent or 0, sort_keys=sort_keys, ensure_ascii=False,
                           escape_forward_slashes=False)

elif lib == "rapidjson":
    import rapidjson

    load = rapidjson.load

    def dump(v, indent=None, sort_keys=False):
        return rapidjson.dumps(v, indent=indent, sort_keys=sort_keys, ensure_ascii=False)

else:
    sys.exit("peers: unknown library " + lib)


def cell(v):
    if v is None:
        return ""
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, (dict, list)):
        return dump(v)
    return v


if task == "csv-import":
    with open(doc, newline="", encoding="utf-8") as f:
        rows = csv.reader(f)
        head = next(rows)
        records = [dict(zip(head, r)) for r in rows]
    out.write(dump(records))
    out.write("\n")
    sys.exit(0)

with open(doc, "rb") as f:
    d = load(f)

if task == "pretty":
    out.write(dump(d, indent=4))
elif task == "minify":
    out.write(dump(d))
elif task == "sorted":
    out.write(dump(d, sort_keys=True))
elif task == "get":
    out.write(dump(d["records"][int(sys.argv[4])]["name"]))
elif task == "filter":
    out.write("\n".join(dump(r["name"]) for r in d["records"] if r["price"] > 990))
elif task == "map":
    out.write(dump([r["price"] for r in d["records"]]))
elif task == "length":
    out.write(str(len(d["records"])))
elif task == "csv-export":
    cols = list(dict.fromkeys(k for r in d["records"] for k in r))
    w = csv.writer(out, lineterminator="\n")
    w.writerow(cols)
    for r in d["records"]:
        w.writerow([cell(r.get(c)) for c in cols])
elif task == "validate":
    pass  # the load is the check
else:
    sys.exit("peers: unknown task " + task)
out.write("\n")
