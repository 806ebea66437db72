# SPDX-License-Identifier: MIT
"""The Python JSONPath peer of bench/jsonpath.sh: reads DOC with the json
module, runs EXPR with jsonpath-rw, prints each value minified on a line.

    peer_rw.py EXPR DOC
"""
import json
import sys

from jsonpath_rw import parse

expr, doc = sys.argv[1], sys.argv[2]
with open(doc, encoding="utf-8") as f:
    value = json.load(f)
out = sys.stdout
for m in parse(expr).find(value):
    out.write(json.dumps(m.value, ensure_ascii=False, separators=(",", ":")))
    out.write("\n")
