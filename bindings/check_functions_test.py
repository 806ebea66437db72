# SPDX-License-Identifier: MIT
"""The check of check_functions.py against the entry point table: each case
changes a copy of the tree the way a half-made entry point would and expects
the check to name it; the tree as it is passes.

Usage: check_functions_test.py SOURCE_ROOT
"""

import contextlib
import io
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_functions  # noqa: E402

FILES = list(check_functions.HEADERS) + [check_functions.TABLE, "bindings/functions.txt"] + list(
    check_functions.BINDINGS.values())
TABLE = check_functions.TABLE

# (what is wrong, file, text replaced ("" appends), replacement, a problem the check must report)
CASES = [
    ("a table line with no declarations", TABLE, "", "KR_ENTRY(int, frobnicate, -1, (const char *x), (x))\n",
     "json_frobnicate is made by %s but declared in no header" % TABLE),
    ("a table line whose parameters the header does not have", TABLE,
     "KR_ENTRY(int, merge, -1, (const char *text), (text))",
     "KR_ENTRY(int, merge, -1, (const char *text, int depth), (text, depth))",
     "json_merge is int(const char *, int) in %s, the header has int(const char *)" % TABLE),
    ("a twin missing from the handles' header", "include/kivrane_doc.h",
     "KR_API int kivrane_merge(kivrane_doc *d, const char *text);\n", "",
     "kivrane_merge is made by %s but declared in no header" % TABLE),
    ("a twin with another result type", "include/kivrane_doc.h",
     "KR_API int kivrane_merge(kivrane_doc *d, const char *text);",
     "KR_API long long kivrane_merge(kivrane_doc *d, const char *text);",
     "kivrane_merge is int(kivrane_doc *, const char *) in %s, the header has long long(kivrane_doc *, const char *)"
     % TABLE),
    ("a header function the table does not make", "include/kivrane.h", "#ifdef __cplusplus\n}",
     "KR_API int json_frobnicate(const char *x);\n#ifdef __cplusplus\n}",
     "json_frobnicate is in a header but neither a line of %s nor one of the functions outside it" % TABLE),
    ("a table line dropped, its functions left", TABLE, "KR_ENTRY(int, merge, -1, (const char *text), (text))\n", "",
     "kivrane_merge is in a header but neither a line of %s nor one of the functions outside it" % TABLE),
]


def run(root):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        rc = check_functions.main(root)
    return rc, out.getvalue()


def main(src):
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        for name in FILES:
            os.makedirs(os.path.join(tmp, os.path.dirname(name)), exist_ok=True)
            shutil.copyfile(os.path.join(src, name), os.path.join(tmp, name))
        rc, out = run(tmp)
        if rc != 0:
            failures.append("the tree as it is fails:\n" + out)
        for what, name, old, new, expect in CASES:
            path = os.path.join(tmp, name)
            with open(path) as f:
                kept = f.read()
            if old and old not in kept:
                failures.append("%s: %r is not in %s" % (what, old, name))
                continue
            with open(path, "w") as f:
                f.write(kept.replace(old, new, 1) if old else kept + new)
            rc, out = run(tmp)
            with open(path, "w") as f:
                f.write(kept)
            if rc == 0 or expect not in out:
                failures.append("%s: expected %r, got:\n%s" % (what, expect, out))
    for f in failures:
        print("check_functions_test: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
