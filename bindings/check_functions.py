# SPDX-License-Identifier: MIT
"""Holds the bindings to the public headers: every json_ function declared in
include/kivrane.h, include/kivrane_stream.h and include/kivrane_doc.h is listed in
bindings/functions.txt with its failure value, and every binding declares it
with the header's prototype and that failure value, unless functions.txt lists
it as left out of that binding with a reason.

The headers in turn hold what src/kivrane_core/entry_points.def makes: for
each of its lines json_VERB with the line's parameters and kivrane_VERB with
the document first, and besides those only the few functions OUTSIDE names.
So a new entry point is one line of the table, its declarations, a line of
functions.txt and each binding's declaration (or reason), all checked here.

Usage: check_functions.py SOURCE_ROOT
"""

import os
import re
import sys

HEADERS = ("include/kivrane.h", "include/kivrane_stream.h", "include/kivrane_doc.h")
TABLE = "src/kivrane_core/entry_points.def"
# The public functions that no line of the table makes: the library's version,
# the error slot of the default document, the save's signal cleanup, and the
# document handles themselves.
OUTSIDE = {
    "json_version", "json_last_error", "json_last_error_code", "json_save_cleanup",
    "kivrane_doc_new", "kivrane_doc_free", "kivrane_doc_view", "kivrane_error", "kivrane_error_code",
}
BINDINGS = {
    "python": "bindings/python/kivrane/_native.py",
    "node": "bindings/node/index.js",
    "lua": "bindings/lua/kivrane.lua",
}
# A prototype in a string, then its failure value, in any of the three languages.
DECLARED = re.compile(r"""["']([^"'\n]*\bjson_\w+\s*\([^"'\n]*\))["']\s*,\s*(-1|""|''|None|null|nil)""")
FAILURES = {"-1": "-1", '""': '""', "''": '""', "None": "none", "null": "none", "nil": "none"}
PROTOTYPE = re.compile(r"^(.*?)\s*\b((?:json|kivrane)_\w+)\s*\((.*)\)$", re.S)
TYPE_WORDS = {"const", "char", "int", "long", "void", "unsigned", "size_t", "double"}


def spell(decl):
    """A declaration's type alone, spelt one way: "const char *path" -> "const char *"."""
    words = decl.replace("*", " * ").split()
    if len(words) > 1 and words[-1] not in TYPE_WORDS and words[-1] != "*":
        words = words[:-1]
    return " ".join(words)


def signature(prototype):
    m = PROTOTYPE.match(" ".join(prototype.split()))
    if not m:
        return None, None
    ret, name, params = m.groups()
    args = [] if params.strip() in ("", "void") else [spell(p) for p in params.split(",")]
    return name, "%s(%s)" % (spell(ret), ", ".join(args))


def header_functions(root, prefix="json"):
    found = {}
    for header in HEADERS:
        path = os.path.join(root, header)
        if not os.path.exists(path):
            continue
        with open(path) as f:
            text = re.sub(r"/\*.*?\*/|//[^\n]*", " ", f.read(), flags=re.S)
        for m in re.finditer(r"KR_API\s+([^;{}]*?\b%s_\w+\s*\([^)]*\))\s*;" % prefix, text):
            name, sig = signature(m.group(1))
            found[name] = sig
    return found


# The twins of kivrane_doc.h: kivrane_VERB(kivrane_doc *d, ...) for json_VERB(...),
# with the error text and code named apart; json_version and json_save_cleanup
# (process-wide by nature) have none.
TWIN_OF = {"json_last_error": "kivrane_error", "json_last_error_code": "kivrane_error_code"}
NO_TWIN = {"json_version", "json_save_cleanup"}
# Declared by each binding as they stand.
DOCUMENT_CALLS = ("kivrane_doc_new", "kivrane_doc_free")
# Handle calls with no json_ form, which no binding declares: a view shares a
# loaded document with threads of the host, and the bindings' hosts read one
# document on one thread.
HANDLE_ONLY = ("kivrane_doc_view",)


def twin_name(name):
    return TWIN_OF.get(name, "kivrane_" + name[len("json_"):])


def header_twins(root):
    """The kivrane_ functions of kivrane_doc.h, by name: their signatures."""
    with open(os.path.join(root, "include/kivrane_doc.h")) as f:
        text = re.sub(r"/\*.*?\*/|//[^\n]*", " ", f.read(), flags=re.S)
    found = {}
    for m in re.finditer(r"KR_API\s+([^;{}]*?\bkivrane_\w+\s*\([^)]*\))\s*;", text):
        decl = " ".join(m.group(1).split())
        name = re.search(r"\b(kivrane_\w+)\s*\(", decl).group(1)
        # A const document is the same pointer to a binding.
        found[name] = signature(decl.replace(name, "json_twin", 1))[1].replace("const kivrane_doc *", "kivrane_doc *")
    return found


def table_functions(root):
    """What each line of the table makes: {name: signature} for json_VERB and kivrane_VERB."""
    with open(os.path.join(root, TABLE)) as f:
        text = re.sub(r"//[^\n]*", " ", f.read())
    made = {}
    entries = [(m.group(1), m.group(2), m.group(3)) for m in re.finditer(
        r"\bKR_ENTRY\(\s*([^,]+?)\s*,\s*(\w+)\s*,\s*[^,]+?\s*,\s*\(([^)]*)\)\s*,\s*\([^)]*\)\s*\)", text)]
    entries += [(m.group(1), m.group(2), "") for m in re.finditer(
        r"\bKR_ENTRY0\(\s*([^,]+?)\s*,\s*(\w+)\s*,\s*[^)]+?\s*\)", text)]
    entries += [("void", m.group(1), "") for m in re.finditer(r"\bKR_ENTRY_VOID\(\s*(\w+)\s*\)", text)]
    lines = len(re.findall(r"\bKR_ENTRY(?:0|_VOID)?\(", text))
    if len(entries) != lines:
        raise SystemExit("%s: %d lines, %d of them read" % (TABLE, lines, len(entries)))
    for ret, verb, params in entries:
        for name, first in (("json_" + verb, ""), ("kivrane_" + verb, "kivrane_doc *d")):
            args = ", ".join(a for a in (first, params.strip()) if a)
            made[name] = signature("%s %s(%s)" % (ret, name, args))[1]
    return made


def table_problems(root, headers):
    """The headers against the table and OUTSIDE."""
    problems = []
    made = table_functions(root)
    declared = dict(headers)
    declared.update(header_functions(root, "kivrane"))
    for name, sig in sorted(made.items()):
        if name not in declared:
            problems.append("%s is made by %s but declared in no header" % (name, TABLE))
        elif declared[name] != sig:
            problems.append("%s is %s in %s, the header has %s" % (name, sig, TABLE, declared[name]))
    for name in sorted(set(declared) - set(made) - OUTSIDE):
        problems.append("%s is in a header but neither a line of %s nor one of the functions outside it"
                        % (name, TABLE))
    for name in sorted(OUTSIDE & set(made)):
        problems.append("%s is a line of %s and listed as outside it" % (name, TABLE))
    for name in sorted(OUTSIDE - set(declared)):
        problems.append("%s is listed as outside %s but declared in no header" % (name, TABLE))
    return problems


def listed_functions(root):
    listed = {}
    with open(os.path.join(root, "bindings/functions.txt")) as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            m = re.match(r'^(json_\w+)\s+(-1|""|none)(?:\s+left-out\s+([\w,]+):\s*(\S.*))?$', line)
            if not m:
                raise SystemExit("functions.txt:%d: cannot read %r" % (number, line))
            name, failure, out, reason = m.groups()
            listed[name] = (failure, set(out.split(",")) if out else set())
    return listed


def main(root):
    problems = []
    headers = header_functions(root)
    listed = listed_functions(root)
    if not headers:
        problems.append("no json_ function found in the headers")
    problems += table_problems(root, headers)
    for name in sorted(set(headers) - set(listed)):
        problems.append("%s is in a header but not in bindings/functions.txt" % name)
    for name in sorted(set(listed) - set(headers)):
        problems.append("%s is in bindings/functions.txt but in no header" % name)
    for binding, file in BINDINGS.items():
        with open(os.path.join(root, file)) as f:
            declared = {}
            for m in DECLARED.finditer(f.read()):
                name, sig = signature(m.group(1))
                if name in declared:
                    problems.append("%s: %s declared twice" % (binding, name))
                declared[name] = (sig, FAILURES[m.group(2)])
        for name, sig in sorted(headers.items()):
            failure, left_out = listed.get(name, (None, set()))
            if binding in left_out:
                if name in declared:
                    problems.append("%s: %s is declared but listed as left out" % (binding, name))
                continue
            if name not in declared:
                problems.append("%s: %s is missing (declare it, or list it as left out with a reason)"
                                % (binding, name))
                continue
            got_sig, got_failure = declared[name]
            if got_sig != sig:
                problems.append("%s: %s declared as %s, the header has %s" % (binding, name, got_sig, sig))
            if failure and got_failure != failure:
                problems.append("%s: %s fails with %s, functions.txt says %s" % (binding, name, got_failure, failure))
        for name in sorted(set(declared) - set(headers)):
            problems.append("%s: declares %s, which no header has" % (binding, name))
        with open(os.path.join(root, file)) as f:
            source = f.read()
        for name in DOCUMENT_CALLS:
            if name not in source:
                problems.append("%s: %s is not declared" % (binding, name))
    # Each binding makes the twin of every json_ function it declares by one
    # rule; the header's twins must be what that rule makes.
    twins = header_twins(root)
    made = {}
    for name, sig in headers.items():
        if name in NO_TWIN:
            continue
        ret, params = re.match(r"^(.*)\((.*)\)$", sig).groups()
        made[twin_name(name)] = "%s(kivrane_doc *%s)" % (ret, ", " + params if params else "")
    for name in sorted(set(made) - set(twins)):
        problems.append("%s: the twin the bindings make is not in kivrane_doc.h" % name)
    for name in sorted(set(twins) - set(made) - set(DOCUMENT_CALLS) - set(HANDLE_ONLY)):
        problems.append("%s: a kivrane_ function of kivrane_doc.h with no json_ function to be the twin of" % name)
    for name in sorted(set(made) & set(twins)):
        if made[name] != twins[name]:
            problems.append("%s: kivrane_doc.h has %s, the bindings make %s" % (name, twins[name], made[name]))
    for p in problems:
        print("binding functions: " + p)
    print("binding functions: %d functions, %d bindings, %d problems" % (len(headers), len(BINDINGS), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
