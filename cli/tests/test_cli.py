# SPDX-License-Identifier: MIT
"""End-to-end tests of the kivrane tool: exit status, standard output and
error, and the atomic in-place write.

Usage: test_cli.py PATH_TO_KIVRANE EXAMPLES_DIR [unittest options]
"""

import json
import os
import pty
import re
import signal
import resource
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import unittest

KIVRANE = None
EXAMPLES = None

DOC = '{"b":{"y":2,"x":1},"a":[1,"two",null]}'


def run(*args, stdin=None, cwd=None, preexec_fn=None, stdout=subprocess.PIPE):
    """Runs the tool; returns (exit status, stdout, stderr) as texts."""
    p = subprocess.run([KIVRANE, *args], input=(stdin or "").encode(), stdout=stdout,
                       stderr=subprocess.PIPE, cwd=cwd, preexec_fn=preexec_fn, timeout=60)
    out = p.stdout.decode("utf-8", "replace") if p.stdout is not None else ""
    return p.returncode, out, p.stderr.decode("utf-8", "replace")


class Case(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, name, data, mode=0o644):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)
        os.chmod(path, mode)
        return path

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def assertFails(self, result, status, message):
        """One line on standard error: 'kivrane: ' then message (a prefix for
        usage errors, which add a hint), nothing on standard output."""
        rc, out, err = result
        self.assertEqual(rc, status, err)
        self.assertEqual(out, "")
        self.assertTrue(err.endswith("\n") and err.count("\n") == 1, repr(err))
        if status == 2:
            self.assertTrue(err.startswith("kivrane: " + message), err)
            self.assertIn("--help", err)
        else:
            self.assertEqual(err, "kivrane: " + message + "\n")


class Usage(Case):
    def test_usage_errors_exit_2_with_one_line(self):
        f = self.write("d.json", DOC)
        cases = [
            ((), "missing command"),
            (("frob",), "unknown command 'frob'"),
            (("help", "frob"), "unknown command 'frob'"),
            (("--frob",), "unknown option '--frob'"),
            (("get",), "missing PATH"),
            (("set", "$.a"), "missing VALUE"),
            (("diff",), "missing A"),
            (("diff", f), "missing B"),
            (("diff", f, f, f), "too many arguments"),
            (("search", "--key"), "missing PATTERN"),
            (("get", "--json", "$", f), "unknown option '--json'"),
            (("stats", "--in-place", f), "unknown option '--in-place'"),
            (("set", "$.a", "1", f, "extra"), "too many arguments, from 'extra' on"),
            (("get", "--sort-keys", "$", f), "unknown option '--sort-keys'"),
            (("query", "-s", "-n", "$"), "--slurp and --null-input do not combine"),
            (("query", "-s", "--lines", "$"), "--slurp and --lines do not combine"),
            (("format", "-s", "-i", f), "--slurp and --in-place do not combine"),
            (("format", "-n", "--check"), "--null-input and --check do not combine"),
            (("query", "-n", "$", f), "--null-input reads no FILE"),
            (("query", "-e", "--jsonl", "$"), "--exit-status and --jsonl do not combine"),
            (("stats", "-n"), "unknown option '-n'"),
            (("format", "--pretty", "--minify", f), "--pretty and --minify do not combine"),
            (("format", "--sorted", "--pretty", f), "--sorted is minified; for sorted keys in the pretty layout use --sort-keys --pretty"),
            (("format", "--minify", "--indent", "2", f), "--indent and --minify do not combine"),
            (("format", "--tab", "--sorted", f), "--tab and --minify do not combine"),
            (("format", "--tab", "--indent=2", f), "--tab and --indent do not combine"),
            (("format", "--indent", "9", f), "--indent takes 0 to 8, not '9'"),
            (("format", "--indent", "x", f), "--indent takes 0 to 8, not 'x'"),
            (("format", "--indent"), "--indent needs a number"),
            (("format", "--check", "-i", f), "--check and --in-place do not combine"),
            (("format", "--check", "--lines", f), "--check and --lines do not combine"),
            (("format", "-i", "--lines", f), "--in-place and --lines do not combine"),
            (("get", "--strict", "$", f), "--strict goes with --lines"),
            (("from-csv", "--lines", "--pretty"), "--lines prints one record per line, minified"),
            (("from-csv", "--lines", "--strict"), "unknown option '--strict'"),
            (("query", "--array", "--paths", "$", f), "--array and --paths do not combine"),
            (("query", "--array", "-r", "$", f), "--array and --raw do not combine"),
            (("type", "--color=sometimes", f), "--color takes auto, always or never, not 'sometimes'"),
            (("format", "-i", f, "-"), "--in-place needs a FILE"),
            (("set", "-i", "$.a", "1"), "--in-place needs a FILE"),
            (("delete", "--in-place", "$.a", "-"), "--in-place needs a FILE"),
            (("diff", "-", "-"), "standard input can be only one of the two inputs"),
            (("merge", "-", "-"), "standard input can be only one of the two inputs"),
            (("merge", "-"), "standard input can be only one of the two inputs"),
            (("patch", "-"), "standard input can be only one of the two inputs"),
            (("patch", "-i", "-", "-"), "--in-place needs a FILE"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assertFails(run(*args, stdin=DOC), 2, message)

    def test_help_and_version(self):
        rc, out, err = run("--help")
        self.assertEqual((rc, err), (0, ""))
        commands = ["type", "get", "set", "insert", "append", "delete", "format", "validate", "diff", "merge", "patch",
                    "to-csv", "from-csv", "flatten", "unflatten", "search", "stats", "query"]
        listed = [line.split()[0] for line in out.splitlines() if line.startswith("  ") and not line.startswith("   ")]
        self.assertEqual(listed[:len(commands)], commands)
        for command in commands:
            with self.subTest(command=command):
                helps = ((command, "--help"), (command, "-h")) + ((("help", command),) if command != "query" else ())
                for args in helps:
                    rc, out, err = run(*args)
                    self.assertEqual((rc, err), (0, ""))
                    self.assertTrue(out.startswith("Usage: kivrane %s " % command), out)
        rc, out, err = run("help", "query")
        self.assertEqual((rc, err), (0, ""))
        self.assertTrue(out.startswith("The query language"), out)
        self.assertIn("kivrane help query", run("query", "--help")[1])
        rc, out, err = run("--version")
        self.assertEqual((rc, err), (0, ""))
        with open(os.path.join(EXAMPLES, "..", "include", "kivrane.h")) as h:
            version = re.search(r'#define KIVRANE_VERSION "([^"]+)"', h.read()).group(1)
        self.assertEqual(out, "kivrane %s\n" % version)


class Inputs(Case):
    def test_bad_inputs_exit_1_with_one_line(self):
        missing = os.path.join(self.dir, "missing.json")
        nul = self.write("nul.json", b'{"a":1}\0garbage')
        cases = [
            (("type", missing), "", "cannot open %s: No such file or directory" % missing),
            (("type", self.dir), "", "cannot read %s: Is a directory" % self.dir),
            (("type",), '{"a":', "standard input: parse error: unexpected end of data (line 1 col 6)"),
            (("set", "$.a", "1", "-"), "", "standard input: no JSON text to edit"),
            (("type", nul), "", "%s: NUL byte at offset 7 (not a text)" % nul),
            (("merge", missing), DOC, "cannot open %s: No such file or directory" % missing),
            (("merge", self.dir), DOC, "cannot read %s: Is a directory" % self.dir),
            (("validate", nul), "", "%s: NUL byte at offset 7 (not a text)" % nul),
        ]
        for args, stdin, message in cases:
            with self.subTest(args=args):
                self.assertFails(run(*args, stdin=stdin), 1, message)

    @unittest.skipIf(os.geteuid() == 0, "root reads files whatever their mode")
    def test_unreadable_file(self):
        f = self.write("secret.json", DOC, mode=0o000)
        self.assertFails(run("type", f), 1, "cannot open %s: Permission denied" % f)

    def test_file_dash_and_absent_read_standard_input(self):
        f = self.write("d.json", DOC)
        expected = run("get", "$.b", f)
        self.assertEqual(expected, (0, '{"y":2,"x":1}\n', ""))
        self.assertEqual(run("get", "$.b", stdin=DOC), expected)
        self.assertEqual(run("get", "$.b", "-", stdin=DOC), expected)

    def test_full_standard_output_is_a_failure(self):
        with open("/dev/full", "wb") as full:
            p = subprocess.run([KIVRANE, "format", os.path.join(EXAMPLES, "store.json")],
                               stdout=full, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stderr.decode(), "kivrane: cannot write standard output: No space left on device\n")


class Commands(Case):
    def test_document_commands(self):
        cases = [
            (("type",), DOC, "object\n"),
            (("type",), "[]", "array\n"),
            (("get", "$.a[1]"), DOC, '"two"\n'),
            (("get", "$"), DOC, DOC + "\n"),
            (("set", "--minify", "$.b.x", '"new"'), DOC, '{"b":{"y":2,"x":"new"},"a":[1,"two",null]}\n'),
            (("set", "--minify", "$.c.d", "-1"), DOC, DOC[:-1] + ',"c":{"d":-1}}\n'),
            (("delete", "--sorted", "$.a"), DOC, '{"b":{"x":1,"y":2}}\n'),
            (("delete", "$.b"), DOC, '{\n    "a": [\n        1,\n        "two",\n        null\n    ]\n}\n'),
            (("format",), "[1]", "[\n    1\n]\n"),
            (("format", "--pretty"), "[1]", "[\n    1\n]\n"),
            (("format", "--minify"), "[ 1 , 2 ]", "[1,2]\n"),
            (("format", "--sorted"), DOC, '{"a":[1,"two",null],"b":{"x":1,"y":2}}\n'),
            (("format", "--minify", "--sorted"), DOC, '{"a":[1,"two",null],"b":{"x":1,"y":2}}\n'),
            (("query", "$.a[]"), DOC, '1\n"two"\nnull\n'),
            (("query", "--paths", "$.a[]"), DOC, '$.a[0]\t1\n$.a[1]\t"two"\n$.a[2]\tnull\n'),
            (("query", "--array", "$.a[]"), DOC, '[1,"two",null]\n'),
            (("query", "$.b.z"), DOC, ""),
            (("query", "--array", "$.b.z"), DOC, "[]\n"),
            (("query", "$.b"), DOC, '{"y":2,"x":1}\n'),
            (("to-csv",), '[{"a":1,"b":"x,y"},{"b":true}]', 'a,b\n1,"x,y"\n,true\n'),
            (("to-csv", "$.r"), '{"r":[{"a":1}]}', "a\n1\n"),
            (("to-csv",), '[{"p":34.99,"q":3.0,"r":1e300,"s":-0.1,"t":12345678901234567890}]',
             "p,q,r,s,t\n34.99,3.0,1e300,-0.1,12345678901234567890\n"),
            (("to-csv",), "[]", "\n"),
            (("from-csv", "--minify"), "a,b\n1,x\n", '[{"a":1,"b":"x"}]\n'),
            (("from-csv",), "a\n1\n", '[\n    {\n        "a": 1\n    }\n]\n'),
            (("flatten",), DOC, '{"b.y":2,"b.x":1,"a[0]":1,"a[1]":"two","a[2]":null}\n'),
            (("search", "tw"), DOC, '$.a[1]\t\t"two"\n'),
            (("search", "--key", "b"), DOC, '$.b\tb\t{"y":2,"x":1}\n'),
            (("search", "ann"), '{"ann":"anna\\t!"}', '$.ann\tann\t"anna\\t!"\n$.ann\t\t"anna\\t!"\n'),
            (("search", "--", "-x"), '["a-x"]', '$[0]\t\t"a-x"\n'),
            (("stats",), DOC, '{"bytes":38,"depth":3,"keys":4,"numbers":3,"strings":1,"arrays":1,"objects":2}\n'),
        ]
        for args, stdin, expected in cases:
            with self.subTest(args=args):
                self.assertEqual(run(*args, stdin=stdin), (0, expected, ""))

    def test_library_failures_exit_1_with_its_message(self):
        cases = [
            (("get", "$.nope"), "path not found: $.nope"),
            (("get", "a.b"), "path must start with '$': a.b"),
            (("set", "$.a", "abc"), "value: unexpected character, expected a JSON value"),
            (("delete", "$"), "cannot delete root '$'"),
            (("query", "$.a b"), "query: trailing garbage near: "),
            (("to-csv", "$.b"), "path $.b is not an array"),
            (("search", ""), "empty search pattern"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                rc, out, err = run(*args, stdin=DOC)
                self.assertEqual((rc, out), (2 if args[0] == "search" else 1, ""))
                self.assertTrue(err.startswith("kivrane: " + message) and err.count("\n") == 1, err)

    def test_validate_reports_and_exits_by_verdict(self):
        rc, out, err = run("validate", "--json", stdin=DOC)
        self.assertEqual((rc, err), (0, ""))
        report = json.loads(out)
        self.assertEqual([e["rule"] for e in report],
                         ["syntax", "root", "trailing", "duplicate-keys", "number-range", "depth"])
        self.assertTrue(all(e["ok"] for e in report))
        rc, out, err = run("validate", "--json", stdin='{"a":1,"a":2}')
        self.assertEqual((rc, err), (1, "kivrane: duplicate key: a\n"))
        self.assertEqual([e["rule"] for e in json.loads(out) if not e["ok"]], ["duplicate-keys"])

    def test_texts_of_every_size_read_whole_from_files_and_pipes(self):
        # Small texts, texts of their own block, and piped texts that outgrow
        # the first blocks read as one text.
        for n in (10, 30000, 200000):
            doc = json.dumps({"v": ["s%d" % i for i in range(n)]}, separators=(",", ":")) + "\n"
            f = self.write("doc.json", doc)
            for source in (f, "-"):
                with self.subTest(n=n, source=source):
                    stdin = doc if source == "-" else None
                    self.assertEqual(run("validate", source, stdin=stdin), (0, "valid\n", ""))
                    self.assertEqual(run("format", "--check", "--minify", source, stdin=stdin), (0, "formatted\n", ""))
                    other = self.write("other.json", doc.replace('"s%d"' % (n - 1), "0"))
                    self.assertEqual(run("diff", source, other, stdin=stdin),
                                     (1, 'changed\t$.v[%d]\t"s%d"\t0\n' % (n - 1, n - 1), ""))
                    if source != "-":
                        self.write("doc.json", doc + "\0 ")
                    self.assertFails(run("validate", source, stdin=stdin and doc + "\0 "), 1,
                                     "%s: NUL byte at offset %d (not a text)"
                                     % ("standard input" if stdin else f, len(doc)))

    def test_diff_and_merge_against_a_second_file(self):
        other = self.write("other.json", '{"b":{"y":3,"x":1},"c":true}')
        rc, out, err = run("diff", "-", other, stdin=DOC)
        self.assertEqual((rc, err), (1, ""))
        self.assertEqual(out, 'changed\t$.b.y\t2\t3\nremoved\t$.a\t[1,"two",null]\t\nadded\t$.c\t\ttrue\n')
        rc, out, err = run("diff", "--json", "-", other, stdin=DOC)
        self.assertEqual((rc, err), (1, ""))
        self.assertEqual(json.loads(out), [
            {"type": "changed", "path": "$.b.y", "a": "2", "b": "3"},
            {"type": "removed", "path": "$.a", "a": '[1,"two",null]', "b": ""},
            {"type": "added", "path": "$.c", "a": "", "b": "true"},
        ])
        self.assertEqual(run("diff", "--json", "-", self.write("same.json", DOC), stdin=DOC), (0, "[]\n", ""))
        # A is side a wherever standard input is.
        rc, out, err = run("diff", other, "-", stdin=DOC)
        self.assertEqual((rc, err), (1, ""))
        self.assertEqual(out.splitlines()[0], "changed\t$.b.y\t3\t2")
        self.assertEqual(run("merge", "--minify", other, stdin=DOC),
                         (0, '{"b":{"y":3,"x":1},"a":[1,"two",null],"c":true}\n', ""))
        rc, out, err = run("diff", "-", self.write("bad.json", "{"), stdin=DOC)
        self.assertEqual((rc, out), (2, ""))
        self.assertTrue(err.startswith("kivrane: diff target: "), err)

    def test_query_values_come_out_whole(self):
        # A single result field holds at most 12287 bytes; the tool must not cut.
        long = "x" * 20000
        doc = json.dumps({"a": [long, {"k": [long]}], "b": "q,\"]"})
        rc, out, err = run("query", "$.a[]", stdin=doc)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out.splitlines(), [json.dumps(long), json.dumps({"k": [long]}, separators=(",", ":"))])
        self.assertEqual(run("query", "$.b", stdin=doc), (0, '"q,\\"]"\n', ""))


class InPlace(Case):
    ORIGINAL = '{"keep": "this layout",   "n": 1}'

    def leftovers(self):
        return sorted(set(os.listdir(self.dir)) - {"doc.json", "link.json", "patch.json", "patch2.json", "patch3.json"})

    def test_success_replaces_the_file_and_keeps_its_mode_and_owner(self):
        f = self.write("doc.json", self.ORIGINAL, mode=0o640)
        if os.geteuid() == 0:
            os.chown(f, 1234, 1234)
        owner = os.stat(f).st_uid, os.stat(f).st_gid
        for args, expected in [
            (("set", "-i", "--minify", "$.n", "2"), '{"keep":"this layout","n":2}\n'),
            (("delete", "--in-place", "--minify", "$.keep"), '{"n":2}\n'),
            (("merge", "-i", "--minify", self.write("patch.json", '{"n":null,"m":[1]}')), '{"n":null,"m":[1]}\n'),
            (("patch", "-i", "--minify", self.write("patch2.json", '[{"op":"add","path":"/m/0","value":0}]')),
             '{"n":null,"m":[0,1]}\n'),
            (("patch", "-i", "--merge", "--minify", self.write("patch3.json", '{"n":null}')), '{"m":[0,1]}\n'),
        ]:
            with self.subTest(args=args):
                self.assertEqual(run(*args, f), (0, "", ""))
                self.assertEqual(self.read(f).decode(), expected)
        self.assertEqual(stat.S_IMODE(os.stat(f).st_mode), 0o640)
        self.assertEqual((os.stat(f).st_uid, os.stat(f).st_gid), owner)
        self.assertEqual(self.leftovers(), [])

    @unittest.skipUnless(shutil.which("setfacl") and shutil.which("getfacl"), "Debian's acl package is not installed")
    def test_in_place_keeps_the_access_control_list_and_extended_attributes(self):
        f = self.write("doc.json", self.ORIGINAL, mode=0o640)
        subprocess.run(["setfacl", "-m", "u:nobody:rw", f], check=True)
        os.setxattr(f, "user.origin", b"host-7")
        acl = subprocess.run(["getfacl", "-c", "--absolute-names", f], capture_output=True, check=True).stdout
        self.assertIn(b"user:nobody:rw-", acl)
        self.assertEqual(run("set", "-i", "--minify", "$.n", "2", f), (0, "", ""))
        self.assertEqual(subprocess.run(["getfacl", "-c", "--absolute-names", f], capture_output=True).stdout, acl)
        self.assertEqual(os.getxattr(f, "user.origin"), b"host-7")
        self.assertEqual(self.leftovers(), [])

    def test_through_a_symbolic_link_the_target_changes(self):
        f = self.write("doc.json", self.ORIGINAL)
        link = os.path.join(self.dir, "link.json")
        os.symlink("doc.json", link)
        self.assertEqual(run("set", "-i", "--minify", "$.n", "3", link), (0, "", ""))
        self.assertTrue(os.path.islink(link))
        self.assertEqual(self.read(f), b'{"keep":"this layout","n":3}\n')

    def test_failed_edit_leaves_the_file_unchanged(self):
        f = self.write("doc.json", self.ORIGINAL)
        before = os.stat(f)
        bad_patch = self.write("patch.json", '[{"op":"remove","path":"/n"},{"op":"test","path":"/n","value":1}]')
        for args in [("set", "-i", "$.n.deeper", "1"), ("delete", "-i", "$.missing"), ("set", "-i", "$.n", "{"),
                     ("patch", "-i", bad_patch)]:
            with self.subTest(args=args):
                rc, out, err = run(*args, f)
                self.assertEqual((rc, out), (1, ""))
                self.assertEqual(self.read(f), self.ORIGINAL.encode())
                self.assertEqual(os.stat(f).st_mtime_ns, before.st_mtime_ns)
        self.assertEqual(self.leftovers(), [])

    def test_failed_write_leaves_the_file_unchanged(self):
        # A file size limit below the new text makes the write of the
        # temporary file fail half way: FILE must keep every byte.
        f = self.write("doc.json", self.ORIGINAL)
        big = json.dumps("y" * 100000)

        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

        rc, out, err = run("set", "-i", "$.n", big, f, preexec_fn=limit)
        self.assertEqual((rc, out), (1, ""))
        self.assertEqual(err, "kivrane: %s: write failed: File too large\n" % f)
        self.assertEqual(self.read(f), self.ORIGINAL.encode())
        self.assertEqual(self.leftovers(), [])

    @unittest.skipIf(os.geteuid() == 0, "root writes into any folder")
    def test_read_only_folder(self):
        f = self.write("doc.json", self.ORIGINAL)
        os.chmod(self.dir, 0o555)
        try:
            rc, out, err = run("set", "-i", "$.n", "2", f)
        finally:
            os.chmod(self.dir, 0o755)
        self.assertEqual((rc, out), (1, ""))
        self.assertIn("cannot create a temporary file", err)
        self.assertEqual(self.read(f), self.ORIGINAL.encode())


class Patches(Case):
    def test_patches_print_the_result_or_fail_whole(self):
        doc = self.write("doc.json", '{"a":{"b":1},"c":[1,2]}')
        cases = [
            (("--minify", '[{"op":"add","path":"/c/-","value":3},{"op":"move","from":"/a/b","path":"/d"}]'),
             (0, '{"a":{},"c":[1,2,3],"d":1}\n', "")),
            (("--minify", '[{"op":"copy","from":"/c","path":"/a~1b"},{"op":"test","path":"/a~1b/1","value":2.0}]'),
             (0, '{"a":{"b":1},"c":[1,2],"a/b":[1,2]}\n', "")),
            (("--minify", "--merge", '{"a":{"b":null,"x":[null]},"c":null}'), (0, '{"a":{"x":[null]}}\n', "")),
            (("--minify", "--merge", '[1]'), (0, '[1]\n', "")),
            ((), (0, '{\n    "a": {\n        "b": 1\n    },\n    "c": [\n        1,\n        2\n    ]\n}\n', "")),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                *opts, text = args if args else ("[]",)
                self.assertEqual(run("patch", *opts, self.write("p.json", text), doc), want)
        # The patch from standard input, the document from its file.
        self.assertEqual(run("patch", "--minify", "-", doc, stdin='[{"op":"remove","path":"/a"}]'),
                         (0, '{"c":[1,2]}\n', ""))

    def test_failures_name_the_operation(self):
        doc = self.write("doc.json", '{"a":{"b":1},"c":[1,2]}')
        for text, message in [
            ('[{"op":"add","path":"/x","value":1},{"op":"remove","path":"/a/b"},{"op":"remove","path":"/a/b"}]',
             "patch operation 2 (remove): path /a/b not found"),
            ('[{"op":"test","path":"/c","value":[2,1]}]', "patch operation 0 (test): path /c does not hold the value"),
            ('{"op":"add"}', "patch is not an array of operations"),
            ('[', "patch: unexpected end of data"),
        ]:
            with self.subTest(text=text):
                self.assertFails(run("patch", self.write("p.json", text), doc), 1, message)
        self.assertFails(run("patch", "--merge", self.write("p.json", "{"), doc), 1, "patch: unexpected end of data")
        self.assertFails(run("merge", "--merge", self.write("p.json", "{}"), doc), 2, "unknown option '--merge'")

    def test_diff_patch_turns_a_into_b(self):
        a = self.write("a.json", '{"name":"x","tags":[1,2,3],"o":{"k/~":1},"dup":{"z":1,"z":2}}')
        for b, result in [
            ('{"name":"y","tags":[1],"o":{"k/~":[1]},"dup":{"z":1},"new":null}', None),
            ('{"name":"x","tags":[1,2,3,4,5],"o":{"k/~":1},"dup":{"z":1,"z":2}}', None),
            # B's order of members is not A's: the patch keeps A's.
            ('{"dup":{"z":1,"z":2},"o":{"k/~":1},"tags":[1,2,3],"name":"x"}',
             '{"name":"x","tags":[1,2,3],"o":{"k/~":1},"dup":{"z":1,"z":2}}'),
            ('[1]', None),
        ]:
            with self.subTest(b=b):
                rc, patch, err = run("diff", "--patch", a, self.write("b.json", b))
                self.assertEqual((rc, err), (1, ""))
                self.assertTrue(patch.startswith("[\n") and patch.endswith("\n]\n"), patch)
                self.assertEqual(run("patch", "--minify", self.write("p.json", patch), a),
                                 (0, (result or b) + "\n", ""))
        # The object holding a key twice is replaced whole.
        rc, patch, err = run("diff", "--patch", a, self.write("b.json", '{"name":"x","tags":[1,2,3],"o":{"k/~":1},'
                                                                         '"dup":{"z":1,"z":2},"new":1}'))
        self.assertEqual((rc, patch, err), (1, '[\n{"op":"replace","path":"/dup","value":{"z":1,"z":2}},\n'
                                               '{"op":"add","path":"/new","value":1}\n]\n', ""))
        b = self.write("b.json", '{"o":[]}')
        self.assertEqual(run("diff", "--patch", b, b), (0, "[]\n", ""))
        self.assertFails(run("diff", "--patch", "--json", a, a), 2, "--patch and --json do not combine")
        self.assertEqual(run("diff", "--patch", a, self.write("b.json", "{")),
                         (2, "", "kivrane: diff target: unexpected end of data\n"))


class Unflatten(Case):
    def test_flatten_then_unflatten_gives_the_document_back(self):
        for doc in ['{"a":{"x":[],"y":{}},"$":1,"b.c":[1,{"":null}],"n":-0.0}', "[]", '"s"', "[[{}],{}]",
                    self.read(os.path.join(EXAMPLES, "store.json")).decode()]:
            with self.subTest(doc=doc[:40]):
                f = self.write("doc.json", doc)
                rc, flat, err = run("flatten", f)
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(run("unflatten", "--minify", stdin=flat), run("format", "--minify", f))
        self.assertEqual(run("flatten", self.write("doc.json", '{"x":[],"y":{"z":{}}}')),
                         (0, '{"x":[],"y.z":{}}\n', ""))

    def test_refusals_leave_the_file(self):
        f = self.write("flat.json", '{"a[1]":1}')
        self.assertFails(run("unflatten", "-i", f), 1, 'member "a[1]": index 1 is not the next of its array (size 0)')
        self.assertEqual(self.read(f), b'{"a[1]":1}')
        self.assertFails(run("unflatten", stdin="[1]"), 1, "flattened text is not an object")
        self.assertFails(run("unflatten", stdin="{"), 1, "flattened: unexpected end of data")


class Dialects(Case):
    def test_byte_order_marks_comments_and_json5(self):
        bom = self.write("bom.json", b'\xef\xbb\xbf{"a":1}')
        j5 = self.write("j5.json", "{a:1, // note\n b:'x', c:0x10,}")
        com = self.write("c.json", '{"a":1, /* note */ "b":[1,],}')
        for args, want in [
            (("get", ".a", bom), (0, "1\n", "")),
            (("format", "--minify", "--json5", j5), (0, '{"a":1,"b":"x","c":16}\n', "")),
            (("format", "--minify", "--comments", com), (0, '{"a":1,"b":[1]}\n', "")),
            (("diff", "--json5", j5, bom), (1, 'removed\t$.b\t"x"\t\nremoved\t$.c\t16\t\n', "")),
            (("diff", "--comments", bom, com), (1, 'added\t$.b\t\t[1]\n', "")),
            (("diff", bom, bom), (0, "", "")),
            (("patch", "--minify", self.write("p.json", b'\xef\xbb\xbf[{"op":"add","path":"/b","value":2}]'), bom),
             (0, '{"a":1,"b":2}\n', "")),
            (("type", "--lines", "--json5"), (0, "object\narray\n", "")),
        ]:
            with self.subTest(args=args):
                self.assertEqual(run(*args, stdin="{a:1}\n[2,]\n"), want)
        self.assertFails(run("format", "--comments", j5), 1,
                         "%s: parse error: unexpected character, expected a string key (line 1 col 2)" % j5)
        # validate judges the text as it is.
        rc, out, err = run("validate", bom)
        self.assertEqual(rc, 1)


class Pointers(Case):
    def test_pointer_and_dot_paths(self):
        doc = self.write("doc.json", '{"a":{"b/c":[1,{"d":2}],"0":"zero"},"rows":[{"x":1},{"x":2}]}')
        for args, want in [
            (("get", "/a/b~1c/1/d"), (0, "2\n", "")),
            (("get", "/a/0"), (0, '"zero"\n', "")),
            (("get", "-r", ".a.0"), (0, "zero\n", "")),
            (("get", ".a"), (0, '{"b/c":[1,{"d":2}],"0":"zero"}\n', "")),
            (("set", "--minify", "/a/b~1c/0", '"new"'), (0, '{"a":{"b/c":["new",{"d":2}],"0":"zero"},'
                                                          '"rows":[{"x":1},{"x":2}]}\n', "")),
            (("set", "--minify", "/a/e", "3"), (0, '{"a":{"b/c":[1,{"d":2}],"0":"zero","e":3},'
                                                 '"rows":[{"x":1},{"x":2}]}\n', "")),
            (("delete", "--minify", ".a"), (0, '{"rows":[{"x":1},{"x":2}]}\n', "")),
            (("delete", "--minify", "/rows/0"), (0, '{"a":{"b/c":[1,{"d":2}],"0":"zero"},"rows":[{"x":2}]}\n', "")),
            (("to-csv", "/rows"), (0, "x\n1\n2\n", "")),
            (("to-csv", ".rows"), (0, "x\n1\n2\n", "")),
        ]:
            with self.subTest(args=args):
                self.assertEqual(run(*args, doc), want)
        for args, message in [
            (("get", "/a/x/y"), "pointer /a/x/y not found"),
            (("get", "/a/b~1c/x"), 'pointer /a/b~1c/x: "x" is not an array index'),
            (("get", "/a/~2"), "pointer /a/~2: '~' stands only in ~0 or ~1"),
            (("delete", "/a/b~1c/5"), "path $.a.b/c[5]: index out of range"),
            (("get", ".a..b"), "empty path key"),
        ]:
            with self.subTest(args=args):
                self.assertFails(run(*args, doc), 1, message)
        # A FILE that starts with / stays a FILE for to-csv.
        self.assertEqual(run("to-csv", self.write("rows.json", '[{"x":1}]')), (0, "x\n1\n", ""))


class ExitStatuses(Case):
    def test_answers_and_trouble_are_told_apart(self):
        # diff and search answer with 0 and 1 as diff(1) and grep(1) do, and
        # trouble exits 2; the other commands fail with 1.
        a = self.write("a.json", DOC)
        same = self.write("same.json", DOC)
        other = self.write("other.json", '{"b":1}')
        bad = self.write("bad.json", "{")
        missing = os.path.join(self.dir, "missing.json")
        cases = [
            (("diff", a, same), 0),
            (("diff", a, other), 1),
            (("diff", a, bad), 2),
            (("diff", missing, a), 2),
            (("search", "two", a), 0),
            (("search", "nowhere", a), 1),
            (("search", "two", bad), 2),
            (("search", "--key", "y", a), 0),
            (("search", "--value", "y", a), 1),
            (("validate", a), 0),
            (("validate", bad), 1),
            (("validate", missing), 1),
            (("get", "$.nope", a), 1),
            (("query", "$.nope", a), 0),
            (("frob",), 2),
        ]
        for args, status in cases:
            with self.subTest(args=args):
                self.assertEqual(run(*args)[0], status)


def pretty(text, indent=4, sort=False):
    """The pretty form as Python writes it, which is the library's form for
    documents of integers and plain strings."""
    return json.dumps(json.loads(text), indent=indent, sort_keys=sort, ensure_ascii=False,
                      separators=(",", ": ")) + "\n"


class Layout(Case):
    NESTED = '{"z":{"y":[],"x":{}},"a":[1,"é",[{"q":null}]],"m":"s p"}'

    def test_every_layout_of_a_document(self):
        d = self.NESTED
        cases = [
            (("format",), pretty(d)),
            (("format", "--sort-keys"), pretty(d, sort=True)),
            (("format", "--sort-keys", "--pretty"), pretty(d, sort=True)),
            (("format", "--sort-keys", "--minify"), json.dumps(json.loads(d), sort_keys=True, separators=(",", ":"), ensure_ascii=False) + "\n"),
            (("format", "--sorted"), json.dumps(json.loads(d), sort_keys=True, separators=(",", ":"), ensure_ascii=False) + "\n"),
            (("format", "--indent", "2"), pretty(d, 2)),
            (("format", "--indent=8", "--sort-keys"), pretty(d, 8, True)),
            (("format", "--indent", "1"), pretty(d, 1)),
            (("format", "--indent", "0"), d + "\n"),
            (("format", "--tab"), pretty(d, "\t")),
            (("set", "--indent", "2", "$.m", "1"), pretty(d.replace('"s p"', "1"), 2)),
            (("get", "$.a"), '[1,"é",[{"q":null}]]\n'),
            (("get", "--pretty", "$.a"), pretty('[1,"é",[{"q":null}]]')),
            (("get", "--indent", "2", "$.z"), pretty('{"y":[],"x":{}}', 2)),
            (("get", "--tab", "$.z.y"), "[]\n"),
            (("query", "--pretty", "$.a[2][]"), pretty('{"q":null}')),
            (("query", "--array", "--tab", "$.z[]"), pretty('[[],{}]', "\t")),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.assertEqual(run(*args, stdin=d), (0, expected, ""))

    def test_values_are_laid_out_as_the_library_lays_out_documents(self):
        # get and query lay out a value the library wrote minified; the
        # result must be what format prints for the same value.
        docs = [self.NESTED, '[[],{},[[]],{"":{"":[]}}]', '"just a string"', "-1.5e-300",
                json.dumps({"esc": "\u0000\u001f\"\\/\u2028", "deep": [[[[{"k": [1.25, True, None]}]]]]})]
        for doc in docs:
            for layout in [("--pretty",), ("--indent", "2"), ("--indent=7",), ("--tab",), ("--indent", "0")]:
                with self.subTest(doc=doc, layout=layout):
                    expected = run("format", *layout, stdin=doc)
                    self.assertEqual(run("get", *layout, "$", stdin=doc), expected)
                    self.assertEqual(run("query", *layout, "$", stdin=doc), expected)

    def test_laid_out_strings_keep_their_bytes(self):
        # Brackets, commas and escaped quotes inside strings are not layout.
        d = json.dumps({"k,[": "a\\\"{],", "n": [-1.5e3, "\u0001"]})
        self.assertEqual(run("format", "--indent", "2", stdin=d)[1],
                         json.dumps(json.loads(d), indent=2) + "\n")


COLOR = re.compile(r"\x1b\[[0-9;]*m")


def run_on_terminal(*args, env=None):
    """Runs the tool with standard output on a pseudo-terminal."""
    master, slave = pty.openpty()
    p = subprocess.Popen([KIVRANE, *args], stdin=subprocess.DEVNULL, stdout=slave,
                         stderr=subprocess.PIPE, env=env)
    os.close(slave)
    chunks = []
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(master)
    p.wait(timeout=60)
    return p.returncode, b"".join(chunks).decode().replace("\r\n", "\n")


class Colour(Case):
    def test_jq_colours_for_each_kind(self):
        rc, out, err = run("get", "--color=always", "$", stdin='{"k":["s",1,null,true,false]}')
        self.assertEqual((rc, err), (0, ""))
        B, R = "\x1b[1;39m", "\x1b[0m"
        self.assertEqual(out, B + "{" + R + "\x1b[34;1m\"k\"" + R + B + ":" + R + B + "[" + R
                         + "\x1b[0;32m\"s\"" + R + B + "," + R + "\x1b[0;39m1" + R + B + "," + R
                         + "\x1b[0;90mnull" + R + B + "," + R + "\x1b[0;39mtrue" + R + B + "," + R
                         + "\x1b[0;39mfalse" + R + B + "]" + R + B + "}" + R + "\n")

    def test_colour_never_changes_the_text(self):
        f = self.write("d.json", Layout.NESTED)
        for args in [("format", f), ("format", "--indent", "2", f), ("get", "--pretty", "$", f),
                     ("query", "$.a[]", f), ("stats", f), ("flatten", f), ("validate", "--json", f)]:
            with self.subTest(args=args):
                plain = run(*args)
                rc, out, err = run("--color=always", *args[1:]) if False else run(args[0], "--color=always", *args[1:])
                self.assertEqual((rc, COLOR.sub("", out), err), plain)
                self.assertNotEqual(out, plain[1])

    def test_every_command_that_prints_json_colours_it(self):
        f = self.write("d.json", '{"a":[1,{"b":"x"}],"c":null}')
        g = self.write("g.json", '{"a":[2],"d":true}')
        csv = self.write("t.csv", "k,v\n1,x\n")

        def keys(value):
            if isinstance(value, dict):
                return len(value) + sum(keys(v) for v in value.values())
            if isinstance(value, list):
                return sum(keys(v) for v in value)
            return 0

        cases = [("set", "$.c", "1", f), ("insert", "$.a[0]", "0", f), ("append", "$.a", "3", f), ("delete", "$.c", f),
                 ("merge", g, f), ("format", f, g), ("get", "$", f), ("query", "$.a[]", f), ("query", "--array", "$", f),
                 ("query", "--jsonl", "$.a[]", f), ("flatten", "--jsonl", f), ("search", "--jsonl", "x", f),
                 ("search", "--jsonl", "a", f, g), ("diff", "--json", f, g), ("diff", "--jsonl", f, g),
                 ("validate", "--json", f, g), ("stats", f, g), ("from-csv", csv), ("from-csv", "--lines", csv),
                 ("query", "-s", "$", f, g), ("set", "--query", "$.a[]", "0", f)]
        for args in cases:
            with self.subTest(args=args):
                plain = run(*args)
                rc, out, err = run(args[0], "--color=always", *args[1:])
                self.assertEqual((rc, COLOR.sub("", out), err), plain)
                values, at, text = [], 0, plain[1]
                while text[at:].strip():
                    value, at = json.JSONDecoder().raw_decode(text, len(text) - len(text[at:].lstrip()))
                    values.append(value)
                self.assertEqual(out.count("\x1b[34;1m"), sum(keys(v) for v in values), out)
                self.assertGreater(out.count("\x1b[1;39m"), 0)

    def test_colour_across_the_pieces_of_a_stream(self):
        # The document streams through the colouriser in pieces; tokens cut
        # between two pieces must come out whole.
        rows = [{"k\"%d" % i: ["v\\\"%d" % i, i * 1.5, None, i % 2 == 0, {}]} for i in range(20000)]
        f = self.write("big.json", json.dumps(rows))
        for args in [("format", f), ("format", "--minify", f), ("flatten", f), ("query", "$[]", f)]:
            with self.subTest(args=args):
                plain = run(*args)
                rc, out, err = run(args[0], "--color=always", *args[1:])
                self.assertEqual((rc, COLOR.sub("", out), err), plain)
                self.assertEqual(out.count("\x1b[34;1m"), 20000 if args[0] != "flatten" else 100000)  # {} is a leaf

    def test_when_to_colour(self):
        f = self.write("d.json", '{"a":1}')
        env = dict(os.environ)
        env.pop("NO_COLOR", None)
        env["TERM"] = "xterm"
        cases = [
            ((), {}, True),
            (("--color=auto",), {}, True),
            ((), {"NO_COLOR": "1"}, False),
            ((), {"NO_COLOR": ""}, True),
            ((), {"TERM": "dumb"}, False),
            (("--color=never",), {}, False),
            (("--color=always",), {"NO_COLOR": "1"}, True),
            (("--color",), {"NO_COLOR": "1"}, True),
        ]
        for options, extra, coloured in cases:
            with self.subTest(options=options, env=extra):
                rc, out = run_on_terminal("format", *options, f, env={**env, **extra})
                self.assertEqual(rc, 0)
                self.assertEqual(bool(COLOR.search(out)), coloured, repr(out))
                self.assertEqual(COLOR.sub("", out), '{\n    "a": 1\n}\n')
        # Not a terminal: no colour unless asked.
        self.assertEqual(run("format", f)[1], '{\n    "a": 1\n}\n')


class Paging(Case):
    def test_long_help_goes_through_the_pager_only_on_a_terminal(self):
        paged = os.path.join(self.dir, "paged")
        env = dict(os.environ, PAGER="cat > '%s'" % paged)
        query_help = run("help", "query")[1]
        cases = [
            (("help", "query"), env, True),
            (("query", "--help"), env, True),
            (("--help",), env, True),
            (("help", "query"), dict(env, PAGER=""), False),
            (("help", "query"), dict(env, PAGER="cat"), False),
            (("help", "query"), dict(env, PAGER="no-such-pager-here"), False),  # cannot start: the terminal gets it
        ]
        for args, env_, through in cases:
            with self.subTest(args=args, pager=env_["PAGER"]):
                if os.path.exists(paged):
                    os.remove(paged)
                rc, out = run_on_terminal(*args, env=env_)
                self.assertEqual(rc, 0)
                want = run(*args)[1]
                if through:
                    self.assertEqual((out, self.read(paged).decode()), ("", want))
                else:
                    self.assertEqual(out, want)
                    self.assertFalse(os.path.exists(paged))
        # into a pipe or a file: never the pager
        p = subprocess.run([KIVRANE, "help", "query"], stdout=subprocess.PIPE, env=env, timeout=60)
        self.assertEqual((p.returncode, p.stdout.decode()), (0, query_help))
        self.assertFalse(os.path.exists(paged))


class Raw(Case):
    def test_strings_as_their_text(self):
        d = json.dumps({"s": 'O"Brien \\', "nl": "a\nb\tc", "u": "é\u20ac\U0001F600", "n": 5,
                        "o": {"k": "v"}, "ctl": "\u0001", "e": ""}, ensure_ascii=True)
        cases = [
            (("get", "-r", "$.s"), 'O"Brien \\\n'),
            (("get", "--raw", "$.nl"), "a\nb\tc\n"),
            (("get", "--text", "$.u"), "é\u20ac\U0001F600\n"),
            (("get", "-r", "$.n"), "5\n"),
            (("get", "-r", "$.o"), '{"k":"v"}\n'),
            (("get", "-r", "$.ctl"), "\u0001\n"),
            (("get", "-r", "$.e"), "\n"),
            (("query", "-r", "$[]"), 'O"Brien \\\na\nb\tc\né\u20ac\U0001F600\n5\n{"k":"v"}\n\u0001\n\n'),
            (("query", "-r", "--paths", "$.s"), '$.s\tO"Brien \\\n'),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.assertEqual(run(*args, stdin=d), (0, expected, ""))

    def test_a_string_holding_nul_is_refused(self):
        d = '{"z":"a\\u0000b","ok":"fine"}'
        self.assertFails(run("get", "-r", "$.z", stdin=d), 1, "path $.z: string holds a NUL character")
        self.assertEqual(run("get", "$.z", stdin=d), (0, '"a\\u0000b"\n', ""))
        rc, out, err = run("query", "-r", "$[]", stdin=d)
        self.assertEqual((rc, out), (1, "fine\n"))
        self.assertEqual(err, "kivrane: path $.z: string holds a NUL character\n")


class ArrayEdits(Case):
    def test_set_replaces_insert_inserts_append_adds(self):
        doc = '{"a":[1,2],"o":{"k":1}}'
        cases = [
            (("set", "$.a[0]", "5"), '{"a":[5,2],"o":{"k":1}}'),
            (("set", "$.a[1]", '{"x":[]}'), '{"a":[1,{"x":[]}],"o":{"k":1}}'),
            (("set", "$.o.k", "2"), '{"a":[1,2],"o":{"k":2}}'),
            (("set", "$.n.m", "true"), '{"a":[1,2],"o":{"k":1},"n":{"m":true}}'),
            (("set", "--text", "$.a[1]", 'x"y'), '{"a":[1,"x\\"y"],"o":{"k":1}}'),
            (("set", "--text", "$.o.k", "[1]"), '{"a":[1,2],"o":{"k":"[1]"}}'),
            (("insert", "$.a[0]", "5"), '{"a":[5,1,2],"o":{"k":1}}'),
            (("insert", "$.a[1]", "5"), '{"a":[1,5,2],"o":{"k":1}}'),
            (("insert", "--text", "$.a[0]", "t"), '{"a":["t",1,2],"o":{"k":1}}'),
            (("insert", "$.o.z", "0"), '{"a":[1,2],"o":{"k":1,"z":0}}'),
            (("append", "$.a", "3"), '{"a":[1,2,3],"o":{"k":1}}'),
            (("append", "$.a", "[3]"), '{"a":[1,2,[3]],"o":{"k":1}}'),
            (("append", "--text", "$.a", "3"), '{"a":[1,2,"3"],"o":{"k":1}}'),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                self.assertEqual(run(args[0], "--minify", *args[1:], stdin=doc), (0, want + "\n", ""))
        failures = [
            (("set", "$.a[2]", "3"), "path $.a[2]: array index 2 out of range (size 2)"),
            (("insert", "$.a[2]", "3"), "path $.a[2]: array index 2 out of range (size 2)"),
            (("append", "$.o", "3"), "path $.o: not an array"),
            (("append", "$.b", "3"), "path $.b: element missing"),
            (("append", "$", "3"), "path $: not an array"),
            (("append", "$.a", "x"), "value: unexpected character, expected a JSON value"),
        ]
        for args, message in failures:
            with self.subTest(args=args):
                f = self.write("d.json", doc)
                self.assertFails(run(args[0], "-i", *args[1:], f), 1, message)
                self.assertEqual(self.read(f), doc.encode())


class ManyInputs(Case):
    def test_texts_one_after_another_in_one_input(self):
        texts = '{"a":1} {"a":2}\n{"a":\n  [3]}"s"\t4 null'
        cases = [
            (("query", "$.a"), texts, 0, "1\n2\n[3]\n", ""),
            (("type",), texts, 0, "object\nobject\nobject\nstring\nnumber\nnull\n", ""),
            (("get", "-r", "$"), '"x" "y"', 0, "x\ny\n", ""),
            (("format", "--minify"), '[1, 2][ ]{ }', 0, "[1,2]\n[]\n{}\n", ""),
            (("flatten",), '{"a":1}{"b":[2]}', 0, '{"a":1}\n{"b[0]":2}\n', ""),
            (("set", "--minify", "$.b", "0"), '{"a":1}{"a":2}', 0, '{"a":1,"b":0}\n{"a":2,"b":0}\n', ""),
            (("search", "x"), '["x"] ["y"] {"x":0}', 0, '$[0]\t\t"x"\n$.x\tx\t0\n', ""),
            (("stats",), "1 []", 0, '{"bytes":1,"depth":1,"keys":0,"numbers":1,"strings":0,"arrays":0,"objects":0}\n'
             '{"bytes":2,"depth":1,"keys":0,"numbers":0,"strings":0,"arrays":1,"objects":0}\n', ""),
            # a bad text: the ones before it are done, its place counted in the whole input
            (("type",), '{"a":1}\n{"a":\n  2 x}', 1, "object\n",
             "kivrane: standard input: parse error: unexpected character, expected ',' or '}' (line 3 col 5)\n"),
            (("type",), '[1] [1,]', 1, "array\n",
             "kivrane: standard input: parse error: trailing comma is not allowed (line 1 col 7)\n"),
            (("query", "$"), "{} ]", 1, "{}\n", None),
        ]
        for args, stdin, status, out, err in cases:
            with self.subTest(args=args, stdin=stdin):
                f = self.write("t.json", stdin)
                for where in (("-",), (f,)):  # a pipe, and a file the library first reads whole
                    rc, got, got_err = run(*args, *where, stdin=stdin)
                    self.assertEqual((rc, got), (status, out), got_err)
                    if err is not None:
                        self.assertEqual(got_err, err.replace("standard input", where[0]) if where[0] != "-" else err)
                    elif status == 0:
                        self.assertEqual(got_err, "")

    def test_empty_input_is_nothing_to_do_but_for_edits_and_search(self):
        for stdin in ("", " \n\t\r\n"):
            cases = [
                (("query", "$"), 0, "", ""),
                (("get", "$.a"), 0, "", ""),
                (("format",), 0, "", ""),
                (("type",), 0, "", ""),
                (("flatten",), 0, "", ""),
                (("stats",), 0, "", ""),
                (("search", "x"), 1, "", ""),
                (("query", "-e", "$"), 1, "", ""),
                (("set", "$.a", "1"), 1, "", "kivrane: standard input: no JSON text to edit\n"),
                (("delete", "$.a"), 1, "", "kivrane: standard input: no JSON text to edit\n"),
                (("validate",), 1, None, ""),
            ]
            for args, status, out, err in cases:
                with self.subTest(args=args, stdin=stdin):
                    rc, got, got_err = run(*args, stdin=stdin)
                    self.assertEqual((rc, got_err), (status, err))
                    if out is not None:
                        self.assertEqual(got, out)
                    else:
                        self.assertTrue(got.startswith("invalid"), got)
        f = self.write("e.json", "")
        self.assertFails(run("set", "-i", "$.a", "1", f), 1, "%s: no JSON text to edit" % f)
        self.assertEqual(self.read(f), b"")
        f = self.write("two.json", '{"a":1}\n{"a":2}\n')
        for args in (("set", "-i", "$.a", "1", f), ("format", "-i", f), ("delete", "-i", "--query", "$.a", f)):
            with self.subTest(args=args):
                self.assertFails(run(*args), 1, "%s holds 2 JSON texts: --in-place writes back one" % f)
                self.assertEqual(self.read(f), b'{"a":1}\n{"a":2}\n')

    def test_several_files_in_turn(self):
        a = self.write("a.json", '{"k":"x","n":1}')
        b = self.write("b.json", '{"k":"y"} {"k":"x2"}')
        missing = os.path.join(self.dir, "missing.json")
        cases = [
            (("query", "$.k", a, b), 0, '"x"\n"y"\n"x2"\n', ""),
            (("get", "-r", "$.k", a, b), 0, "x\ny\nx2\n", ""),
            (("format", "--minify", a, b), 0, '{"k":"x","n":1}\n{"k":"y"}\n{"k":"x2"}\n', ""),
            (("flatten", a, b), 0, '{"k":"x","n":1}\n{"k":"y"}\n{"k":"x2"}\n', ""),
            (("search", "--value", "x", a, b), 0, '%s:$.k\t\t"x"\n%s:$.k\t\t"x2"\n' % (a, b), ""),
            (("search", "--jsonl", "--value", "x", a, b), 0,
             '{"file":"%s","path":"$.k","key":"","value":"x"}\n{"file":"%s","path":"$.k","key":"","value":"x2"}\n'
             % (a, b), ""),
            (("search", "--value", "zz", a, b), 1, "", ""),
            (("get", "$.n", a, b), 1, "1\n", "kivrane: %s: path not found: $.n\n" % b * 2),
            (("query", "$.k", missing, a), 1, '"x"\n', "kivrane: cannot open %s: No such file or directory\n" % missing),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                self.assertEqual(run(*args), (status, out, err))

    def test_slurp_null_input_and_exit_status(self):
        a = self.write("a.json", '{"k":1} {"k":2}')
        cases = [
            (("query", "-s", "$[].k", a, "-"), '{"k":3}', 0, "1\n2\n3\n"),
            (("query", "--slurp", "--array", "$.length", a), "", 0, "[2]\n"),
            (("query", "-s", "$"), "", 0, "[]\n"),
            (("get", "-s", "$[1]", a), "", 0, '{"k":2}\n'),
            (("format", "-s", "--minify", a, a), "", 0, '[{"k":1},{"k":2},{"k":1},{"k":2}]\n'),
            (("type", "-s"), "1 2", 0, "array\n"),
            (("search", "-s", "k", a), "", 0, '$[0].k\tk\t1\n$[1].k\tk\t2\n'),
            (("stats", "-s"), "[1] 2", 0, None),
            (("query", "-n", "$"), "ignored", 0, "null\n"),
            (("get", "--null-input", "$"), "", 0, "null\n"),
            (("flatten", "-n"), "", 0, '{"$":null}\n'),
            # -e: the last value printed says the status; trouble exits 2
            (("query", "-e", "$[]"), "[1, false]", 1, "1\nfalse\n"),
            (("query", "-e", "$[]"), "[false, 0]", 0, "false\n0\n"),
            (("query", "-e", "$[]"), "[null]", 1, "null\n"),
            (("query", "-e", "$[]"), "[]", 1, ""),
            (("query", "-e", "--array", "$[]"), "[]", 0, "[]\n"),
            (("query", "--exit-status", "-r", "$[]"), '[""]', 0, "\n"),
            (("get", "-e", "$.a"), '{"a":null}', 1, "null\n"),
            (("get", "-e", "-r", "$.a"), '{"a":"false"}', 0, "false\n"),
            (("get", "-e", "$.a"), '{"a":{}}', 0, "{}\n"),
            (("get", "-e", "$.b"), '{"a":1}', 2, ""),
            (("query", "-e", "$.b c"), '{"a":1}', 2, ""),
        ]
        for args, stdin, status, out in cases:
            with self.subTest(args=args):
                rc, got, err = run(*args, stdin=stdin)
                self.assertEqual(rc, status, err)
                if out is not None:
                    self.assertEqual(got, out)
        rc, out, err = run("query", "-s", "$", a, stdin="")
        self.assertEqual(json.loads(out), [{"k": 1}, {"k": 2}])
        bad = self.write("bad.json", '{"k":1}\n{"k"}')
        self.assertFails(run("query", "-s", "$", a, bad), 1,
                         "%s: parse error: unexpected character, expected ':' after key (line 2 col 5)" % bad)


class KeepsTheLook(Case):
    def test_an_edit_in_place_writes_the_layout_the_file_had(self):
        two = '{\n  "a": [\n    1\n  ],\n  "b": 2\n}\n'
        cases = [
            (two, ("set", "$.b", "3"), '{\n  "a": [\n    1\n  ],\n  "b": 3\n}\n'),
            (two.rstrip("\n"), ("set", "$.b", "3"), '{\n  "a": [\n    1\n  ],\n  "b": 3\n}'),
            ('{\n\t"a": 1\n}\n', ("set", "$.a", "[2]"), '{\n\t"a": [\n\t\t2\n\t]\n}\n'),
            ('{\n    "a": 1\n}', ("set", "$.l", "[1]"), '{\n    "a": 1,\n    "l": [\n        1\n    ]\n}'),
            ('{\n        "a": [1]\n}\n', ("append", "$.a", "2"),
             '{\n        "a": [\n                1,\n                2\n        ]\n}\n'),
            ('{"a":[1],"b":2}', ("delete", "$.b"), '{"a":[1]}'),
            ('{"a":[1],"b":2}\n', ("insert", "$.a[0]", "0"), '{"a":[0,1],"b":2}\n'),
            ('{"a": 1, "b": 2}\r\n', ("delete", "$.a"), '{"b":2}\n'),
            ('{\r\n  "a": 1\r\n}\r\n', ("set", "$.a", "2"), '{\n  "a": 2\n}\n'),
            # nothing to tell from: the tool's own layout
            ("{}\n", ("set", "$.a", "1"), '{\n    "a": 1\n}\n'),
            ("[]", ("append", "$", "1"), "[\n    1\n]"),
            # an output option wins
            (two, ("set", "--minify", "$.b", "3"), '{"a":[1],"b":3}\n'),
            (two, ("set", "--indent", "4", "$.b", "3"), '{\n    "a": [\n        1\n    ],\n    "b": 3\n}\n'),
            ('{"a":1}', ("set", "--tab", "$.a", "2"), '{\n\t"a": 2\n}\n'),
            # the look of the edited file, not the patch's
            (two, ("merge", "PATCH"), '{\n  "a": [\n    1\n  ],\n  "b": 2,\n  "c": 1\n}\n'),
            # format -i lays a file out anew, as asked or by default
            (two, ("format",), '{\n    "a": [\n        1\n    ],\n    "b": 2\n}\n'),
        ]
        for before, args, after in cases:
            with self.subTest(before=before, args=args):
                f = self.write("d.json", before)
                patch = self.write("p.json", '{\n"c":1}')
                argv = [patch if x == "PATCH" else x for x in args]
                self.assertEqual(run(argv[0], "-i", *argv[1:], f), (0, "", ""))
                self.assertEqual(self.read(f).decode(), after)
        # a query edit keeps it too
        f = self.write("d.json", '{\n  "a": [1, 2]\n}')
        self.assertEqual(run("delete", "-i", "--query", "$.a[]", f), (0, "", "kivrane: deleted 2 places\n"))
        self.assertEqual(self.read(f), b'{\n  "a": []\n}')


class QueryEdits(Case):
    STORE = ('{"items":[{"n":"a","stock":0,"price":5},{"n":"b","stock":2,"price":150},'
             '{"n":"c","stock":0,"price":200}],"x y":{"k.l":[0,0]}}')

    def test_every_selected_place_is_changed_and_counted(self):
        STORE = self.STORE
        cases = [
            (("delete", "--query", "$.items[?.stock == 0]"),
             '{"items":[{"n":"b","stock":2,"price":150}],"x y":{"k.l":[0,0]}}', "deleted 2 places"),
            (("delete", "--query", "$.items[].n"),
             '{"items":[{"stock":0,"price":5},{"stock":2,"price":150},{"stock":0,"price":200}],'
             '"x y":{"k.l":[0,0]}}', "deleted 3 places"),
            (("delete", "--query", '$["x y"]["k.l"][]'), '{"items":[{"n":"a","stock":0,"price":5},{"n":"b","stock":2,'
             '"price":150},{"n":"c","stock":0,"price":200}],"x y":{"k.l":[]}}', "deleted 2 places"),
            # a value and what lies inside it both selected: the inside first
            (("delete", "--query", "$.items[?.stock == 0] | .n"), None, "deleted 2 places"),
            (("delete", "--query", "$.none[]"), STORE, "deleted 0 places"),
            (("set", "--query", "$.items[?.price > 100].price", "100"),
             '{"items":[{"n":"a","stock":0,"price":5},{"n":"b","stock":2,"price":100},{"n":"c","stock":0,'
             '"price":100}],"x y":{"k.l":[0,0]}}', "set 2 places"),
            (("set", "--query", '$["x y"]["k.l"][]', "1"), STORE.replace("[0,0]", "[1,1]"), "set 2 places"),
            (("set", "--text", "--query=$.items[?.n == \"a\"].n", "z"), STORE.replace('"a"', '"z"'), "set 1 place"),
        ]
        for args, want, report in cases:
            with self.subTest(args=args):
                rc, out, err = run(args[0], "--minify", *args[1:], stdin=self.STORE)
                self.assertEqual((rc, err), (0, "kivrane: %s\n" % report))
                if want is None:
                    want = ('{"items":[{"stock":0,"price":5},{"n":"b","stock":2,"price":150},{"stock":0,"price":200}],'
                            '"x y":{"k.l":[0,0]}}')
                self.assertEqual(out, want + "\n")

    def test_all_or_none(self):
        cases = [
            (("delete", "--query", "$"), "cannot delete root '$'"),
            (("set", "--query", "$.items[]", "bad"), "value: unexpected character, expected a JSON value"),
            (("delete", "--query", "$.items.length"),
             "query $.items.length: its results are made (.length, map), not places to delete"),
            (("set", "--query", "$.items | map(.n)", "1"),
             "query $.items | map(.n): its results are made (.length, map), not places to set"),
            (("delete", "--query", "$.items[?"), "query: "),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                f = self.write("d.json", self.STORE)
                rc, out, err = run(args[0], "-i", *args[1:], f)
                self.assertEqual((rc, out), (1, ""))
                self.assertTrue(err.startswith("kivrane: " + message) and err.count("\n") == 1, err)
                self.assertEqual(self.read(f), self.STORE.encode())
        # a member named map is a place; map( and a length step make values
        for query, made in ((".map", False), (".map.x", False), ("$.mapped", False), (".map | map (.x)", True),
                            (".map.length", True), ("$.lengths", False), ('$["length"]', False)):
            with self.subTest(query=query):
                rc, out, err = run("delete", "--minify", "--query", query,
                                   stdin='{"map":{"x":1},"mapped":2,"lengths":3,"length":4}')
                self.assertEqual(rc, 1 if made else 0, err)
                self.assertEqual("its results are made" in err, made, err)
        # a filter may test a length: only what a query gives back must be a place
        rc, out, err = run("delete", "--minify", "--query", "$.items[?.n.length == 1].n", stdin='{"items":[{"n":"a"}]}')
        self.assertEqual((rc, out, err), (0, '{"items":[{}]}\n', "kivrane: deleted 1 place\n"))
        self.assertFails(run("delete", "--query", "$.a", "$.b"), 1, "cannot open $.b: No such file or directory")
        self.assertFails(run("delete", "--query"), 2, "--query needs a QUERY")
        self.assertFails(run("set", "--query", "$.a"), 2, "missing VALUE")


class SetText(Case):
    def test_any_text_is_stored_as_a_string(self):
        for text in ['O"Brien \\', "", "two\nlines", "tab\there", "é€😀", "-1", "[1]", '{"a":1}', "null"]:
            with self.subTest(text=text):
                rc, out, err = run("set", "--minify", "--text", "$.owner", text, stdin='{"a":1}')
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(json.loads(out), {"a": 1, "owner": text})
                self.assertEqual(run("get", "-r", "$.owner", stdin=out)[1], text + "\n")

    def test_text_that_is_not_utf8_is_refused(self):
        f = self.write("d.json", '{"a":1}')
        p = subprocess.run([KIVRANE, "set", "-i", "--text", "$.owner", b"Caf\xe9", f], stderr=subprocess.PIPE)
        self.assertEqual((p.returncode, p.stderr), (1, b"kivrane: text: not valid UTF-8 (byte 0xe9 at offset 3)\n"))
        self.assertEqual(self.read(f), b'{"a":1}')


JSONL = '{"a":1,"s":"x"}\n\n{"a":\n   \n{"s":"y","a":[2]}\r\n{"b":true}\n'


class Lines(Case):
    def test_each_line_a_document(self):
        f = self.write("e.jsonl", JSONL)
        bad = "kivrane: %s:3: parse error: unexpected end of data (line 1 col 6)\n" % f
        cases = [
            (("get", "--lines", "$.a", f), 1, "1\n[2]\n", bad + "kivrane: %s:6: path not found: $.a\n" % f),
            (("get", "--lines", "--strict", "$.a", f), 1, "1\n", bad),
            (("get", "--lines", "-r", "$.s", "-"), 1, "x\ny\n", bad.replace(f, "standard input")
             + "kivrane: standard input:6: path not found: $.s\n"),
            (("query", "--lines", "$.a", f), 1, "1\n[2]\n", bad),
            (("format", "--lines", "--minify", "--sort-keys", f), 1, '{"a":1,"s":"x"}\n{"a":[2],"s":"y"}\n{"b":true}\n', bad),
            (("type", "--lines", f), 1, "object\nobject\nobject\n", bad),
            (("stats", "--lines", f), 1, None, bad),
            (("search", "--lines", "y", f), 2, '$.s\t\t"y"\n', bad),
            (("validate", "--lines", f), 1, "1: valid\n3: invalid (syntax): invalid JSON: unexpected end of data (line 1 col 6)\n5: valid\n6: valid\n", ""),
        ]
        for args, status, expected, errors in cases:
            with self.subTest(args=args):
                rc, out, err = run(*args, stdin=JSONL)
                self.assertEqual((rc, err), (status, errors))
                if expected is not None:
                    self.assertEqual(out, expected)
                else:
                    self.assertEqual([json.loads(x)["keys"] for x in out.splitlines()], [2, 2, 1])

    def test_good_lines_exit_0(self):
        f = self.write("e.jsonl", '{"a":"x"}\n{"a":"y"}\n')
        for args, status, expected in [
            (("search", "--lines", "y", f), 0, '$.a\t\t"y"\n'),
            (("search", "--lines", "z", f), 1, ""),
            (("get", "--lines", "$.a", f), 0, '"x"\n"y"\n'),
            (("validate", "--lines", "--json", f), 0, None),
        ]:
            with self.subTest(args=args):
                rc, out, err = run(*args)
                self.assertEqual((rc, err), (status, ""))
                if expected is None:
                    self.assertEqual([json.loads(x)["line"] for x in out.splitlines()], [1, 2])
                else:
                    self.assertEqual(out, expected)

    def test_to_csv_of_lines_unites_the_columns(self):
        f = self.write("e.jsonl", '{"a":1,"b":"x"}\n{"c":true,"a":2}\n[1]\n{"b":"y,z"}\n')
        rc, out, err = run("to-csv", "--lines", f)
        self.assertEqual(out, 'a,b,c\n1,x,\n2,,true\n,"y,z",\n')
        self.assertEqual((rc, err), (1, "kivrane: %s:3: not an object (to-csv --lines takes one object per line)\n" % f))
        self.assertEqual(run("to-csv", "--lines", "--strict", f)[:2], (1, ""))
        self.assertEqual(run("to-csv", "--lines", stdin="")[:2], (0, "\n"))

    def test_from_csv_writes_one_record_a_line(self):
        self.assertEqual(run("from-csv", "--lines", stdin="a,b\n1,x\n2,\"y\nz\"\n"),
                         (0, '{"a":1,"b":"x"}\n{"a":2,"b":"y\\nz"}\n', ""))
        self.assertFails(run("from-csv", "--lines", "--sort-keys", stdin="b,a\n1,2\n"), 2,
                         "--lines prints one record per line, minified, in the header's order")


class FromCsv(Case):
    def test_records_are_lines_and_nothing_is_lost(self):
        wide = ",".join("c%d" % i for i in range(300))
        cases = [
            (("from-csv", "--minify"), "zip,n\n02134,1\n", 0, '[{"zip":"02134","n":1}]\n', ""),
            (("from-csv", "--minify", "--loose-types"), "zip,n\n02134,1\n", 0, '[{"zip":2134,"n":1}]\n', ""),
            (("from-csv", "--minify"), "a,b,c,d,e,f,g\n007,+3,0x1F, 5,1e400,NaN,1.0\n", 0,
             '[{"a":"007","b":"+3","c":"0x1F","d":" 5","e":"1e400","f":"NaN","g":1.0}]\n', ""),
            (("from-csv", "--minify", "--loose-types"), "a,c,g\n007,0x1F,1.0\n", 0, '[{"a":7,"c":31.0,"g":1.0}]\n', ""),
            (("from-csv", "--minify"), "a,b\n", 0, "[]\n", ""),
            (("from-csv", "--minify", "--strings"), "zip,n,e\n02134,true,\n", 0, '[{"zip":"02134","n":"true","e":""}]\n', ""),
            (("from-csv", "--minify"), "id,id\n1,2\n", 1, "",
             'kivrane: standard input: csv line 1: duplicate column name "id" (columns 1 and 2)\n'),
            (("from-csv", "--minify", "--rename-duplicates"), "id,id,id\n1,2,3\n", 0, '[{"id":1,"id_2":2,"id_3":3}]\n', ""),
            (("from-csv", "--minify"), "a,b\n1\n2,3\n", 0, '[{"a":1,"b":null},{"a":2,"b":3}]\n', ""),
            (("from-csv", "--minify"), "a,b\n1,2,3\n4,5\n", 1, "",
             "kivrane: standard input: csv line 2: 3 fields where the header has 2\n"),
            (("from-csv", "--minify"), b"a\nCaf\xe9\n", 1, "", "kivrane: standard input: csv line 2, column 1: not valid UTF-8\n"),
            (("from-csv", "--lines"), "a\n" + "x" * 5000 + "\n", 0, '{"a":"%s"}\n' % ("x" * 5000), ""),
            (("from-csv", "--lines"), wide + "\n" + ",".join(["1"] * 300) + "\n", 0,
             json.dumps({"c%d" % i: 1 for i in range(300)}, separators=(",", ":")) + "\n", ""),
        ]
        for args, csv, status, expected, errors in cases:
            with self.subTest(args=args, csv=csv[:20]):
                p = subprocess.run([KIVRANE, *args], input=csv if isinstance(csv, bytes) else csv.encode(),
                                   capture_output=True, timeout=60)
                self.assertEqual((p.returncode, p.stdout.decode(), p.stderr.decode()), (status, expected, errors))

    def test_flat_records_come_back_as_they_went(self):
        doc = '[{"zip":"02134","n":1.5,"i":-3,"b":true,"z":null,"s":"a,\\"b\\"\\nc"},{"zip":"0x1F","n":3.0,"i":0}]'
        rc, csv_text, err = run("to-csv", stdin=doc)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(run("from-csv", "--minify", stdin=csv_text),
                         (0, doc.replace('"i":0}', '"i":0,"b":null,"z":null,"s":null}') + "\n", ""))
        for doc, message in [("[1,2,3]", "element 0 is not an object"), ('[{"a":1},{"b":2},[3]]', "element 2 is not an object")]:
            with self.subTest(doc=doc):
                self.assertFails(run("to-csv", stdin=doc), 1, message)
        self.assertFails(run("from-csv", "--strings", "--loose-types", stdin="a\n1\n"), 2,
                         "--strings and --loose-types do not combine")

    def test_a_file_by_name(self):
        f = self.write("t.csv", "a\n1\n")
        self.assertEqual(run("from-csv", "--minify", f), (0, '[{"a":1}]\n', ""))
        missing = os.path.join(self.dir, "missing.csv")
        self.assertFails(run("from-csv", missing), 1, "cannot open %s: No such file or directory" % missing)


class CsvDelimiters(Case):
    def test_both_directions_split_and_quote_by_the_delimiter(self):
        doc = '[{"a":1,"b":"x;y","c":"t\\tu","d":"p|q","e":"l\\nf","f":"say \\"hi\\"","g":"x,y"}]'
        cases = [
            (("--delimiter", ";"), 'a;b;c;d;e;f;g\n1;"x;y";t\tu;p|q;"l\nf";"say ""hi""";x,y\n'),
            (("--delimiter=;",), 'a;b;c;d;e;f;g\n1;"x;y";t\tu;p|q;"l\nf";"say ""hi""";x,y\n'),
            (("--tsv",), 'a\tb\tc\td\te\tf\tg\n1\tx;y\t"t\tu"\tp|q\t"l\nf"\t"say ""hi"""\tx,y\n'),
            (("--delimiter", "|"), 'a|b|c|d|e|f|g\n1|x;y|t\tu|"p|q"|"l\nf"|"say ""hi"""|x,y\n'),
            (("--delimiter", ","), 'a,b,c,d,e,f,g\n1,x;y,t\tu,p|q,"l\nf","say ""hi""","x,y"\n'),
            ((), 'a,b,c,d,e,f,g\n1,x;y,t\tu,p|q,"l\nf","say ""hi""","x,y"\n'),
        ]
        for options, table in cases:
            with self.subTest(options=options):
                self.assertEqual(run("to-csv", *options, stdin=doc), (0, table, ""))
                # and back to the same values, --lines too
                self.assertEqual(run("from-csv", "--minify", *options, stdin=table), (0, doc + "\n", ""))
                self.assertEqual(run("from-csv", "--lines", *options, stdin=table), (0, doc[1:-1] + "\n", ""))
        # to-csv --lines and a PATH take it too; from-csv's typing options with it
        f = self.write("e.jsonl", '{"a":1,"b":"x\\ty"}\n{"a":2}\n')
        self.assertEqual(run("to-csv", "--tsv", "--lines", f), (0, 'a\tb\n1\t"x\ty"\n2\t\n', ""))
        self.assertEqual(run("to-csv", "--delimiter", ";", "$.r", stdin='{"r":[{"a":1,"b":2}]}'), (0, "a;b\n1;2\n", ""))
        self.assertEqual(run("from-csv", "--minify", "--tsv", "--strings", stdin="a\tb\n007\t\n"),
                         (0, '[{"a":"007","b":""}]\n', ""))
        self.assertEqual(run("from-csv", "--minify", "--delimiter", ";", "--loose-types", stdin="a;b\n007;1,5\n"),
                         (0, '[{"a":7,"b":"1,5"}]\n', ""))
        self.assertEqual(run("from-csv", "--minify", "--tsv", stdin="a\tb\n1\t2\t3\n"),
                         (1, "", "kivrane: standard input: csv line 2: 3 fields where the header has 2\n"))

    def test_a_bad_delimiter_is_a_usage_error(self):
        refused = "--delimiter cannot be a double quote, a line end, a letter, a digit, '+', '-', '.' or a non-ASCII byte"
        cases = [
            (("--delimiter",), "--delimiter needs a character"),
            (("--delimiter", ""), "--delimiter takes one character, not ''"),
            (("--delimiter", ";;"), "--delimiter takes one character, not ';;'"),
            (("--delimiter", "\\t"), "--delimiter takes one character, not '\\t' (--tsv gives the tab)"),
            (("--delimiter", '"'), refused),
            (("--delimiter", "\n"), refused),
            (("--delimiter", "\r"), refused),
            (("--delimiter", "x"), refused),
            (("--delimiter", "7"), refused),
            (("--delimiter", "."), refused),
            (("--delimiter", "-"), refused),
            (("--delimiter", "\u00e9"), refused),
            (("--tsv", "--delimiter", ";"), "one delimiter only: --delimiter or --tsv, once"),
            (("--delimiter", ";", "--delimiter", "|"), "one delimiter only: --delimiter or --tsv, once"),
        ]
        for options, message in cases:
            for command in ("to-csv", "from-csv"):
                with self.subTest(command=command, options=options):
                    self.assertFails(run(command, *options, stdin='[{"a":1}]'), 2, message)
        # where no CSV is read or written, the options are unknown
        self.assertEqual(run("format", "--tsv", stdin="{}")[0], 2)


class ManyFiles(Case):
    def test_one_result_per_file(self):
        good = self.write("good.json", '{"a":1}')
        also = self.write("also.json", "[1,2]")
        dup = self.write("dup.json", '{"a":1,"a":2}')
        broken = self.write("broken.json", '{"a":')
        formatted = self.write("formatted.json", '{\n    "a": 1\n}\n')
        minified = self.write("minified.json", '{"a":1}\n')
        missing = os.path.join(self.dir, "missing.json")
        cases = [
            (("type", good, also), 0, "%s: object\n%s: array\n" % (good, also), ""),
            (("type", good, broken, also), 1, "%s: object\n%s: array\n" % (good, also),
             "kivrane: %s: parse error: unexpected end of data (line 1 col 6)\n" % broken),
            (("validate", good, dup, broken), 1,
             "%s: valid\n%s: invalid (duplicate-keys): duplicate key: a\n"
             "%s: invalid (syntax): invalid JSON: unexpected end of data (line 1 col 6)\n" % (good, dup, broken), ""),
            (("validate", good, missing, also), 1, "%s: valid\n%s: valid\n" % (good, also),
             "kivrane: cannot open %s: No such file or directory\n" % missing),
            (("validate", good), 0, "valid\n", ""),
            (("validate", dup), 1, "invalid (duplicate-keys): duplicate key: a\n", ""),
            (("format", "--check", formatted), 0, "formatted\n", ""),
            (("format", "--check", good), 1, "not formatted\n", ""),
            (("format", "--check", "--minify", minified, formatted, good), 1,
             "%s: formatted\n%s: not formatted\n%s: not formatted\n" % (minified, formatted, good), ""),
            (("format", "--check", formatted, broken), 1, "%s: formatted\n" % formatted,
             "kivrane: %s: parse error: unexpected end of data (line 1 col 6)\n" % broken),
        ]
        for args, status, expected, errors in cases:
            with self.subTest(args=args):
                self.assertEqual(run(*args), (status, expected, errors))

    def test_stats_and_reports_stay_json(self):
        good = self.write("good.json", '{"a":1}')
        dup = self.write("dup.json", '{"a":1,"a":2}')
        rc, out, err = run("stats", good, dup)
        self.assertEqual((rc, err), (0, ""))
        rows = [json.loads(x) for x in out.splitlines()]
        self.assertEqual([(r["file"], r["keys"]) for r in rows], [(good, 1), (dup, 2)])
        self.assertEqual(list(rows[0])[:2], ["file", "bytes"])
        rc, out, err = run("validate", "--json", good, dup)
        self.assertEqual((rc, err), (1, ""))
        rows = [json.loads(x) for x in out.splitlines()]
        self.assertEqual([r["file"] for r in rows], [good, dup])
        self.assertEqual([[e["rule"] for e in r["report"] if not e["ok"]] for r in rows], [[], ["duplicate-keys"]])


class FormatInPlace(Case):
    def test_each_file_replaced_by_its_formatted_text(self):
        a = self.write("a.json", '{"b":1, "a":[ ]}', mode=0o600)
        b = self.write("b.json", "[1,\n2]")
        self.assertEqual(run("format", "-i", "--sort-keys", "--indent", "2", a, b), (0, "", ""))
        self.assertEqual(self.read(a), b'{\n  "a": [],\n  "b": 1\n}\n')
        self.assertEqual(self.read(b), b"[\n  1,\n  2\n]\n")
        self.assertEqual(stat.S_IMODE(os.stat(a).st_mode), 0o600)
        self.assertEqual(run("format", "--check", "--sort-keys", "--indent", "2", a, b)[0], 0)
        self.assertEqual(sorted(os.listdir(self.dir)), ["a.json", "b.json"])

    def test_a_bad_file_or_line_leaves_it_as_it_was(self):
        good = self.write("good.json", '[ 1 ]')
        broken = self.write("broken.json", "[1,")
        rc, out, err = run("format", "-i", "--minify", broken, good)
        self.assertEqual(rc, 1)
        self.assertEqual((self.read(broken), self.read(good)), (b"[1,", b"[1]\n"))
        self.assertEqual(sorted(os.listdir(self.dir)), ["broken.json", "good.json"])


class BigNumbers(Case):
    """Numbers beyond 64 bits or a double's range are kept as they are written."""

    BIG = '{"n": 123456789012345678901, "m": [1e400, -99999999999999999999999, 18446744073709551616]}'

    def test_every_command_keeps_the_digits(self):
        doc = self.write("big.json", self.BIG)
        minified = '{"n":123456789012345678901,"m":[1e400,-99999999999999999999999,18446744073709551616]}'
        cases = [
            (("format", "--minify", doc), minified + "\n"),
            (("format", "--sort-keys", "--minify", doc),
             '{"m":[1e400,-99999999999999999999999,18446744073709551616],"n":123456789012345678901}\n'),
            (("get", "$.n", doc), "123456789012345678901\n"),
            (("get", "-r", "$.m[1]", doc), "-99999999999999999999999\n"),
            (("type", "--lines"), "number\nnumber\n"),
            (("set", "--minify", "$.k", "340282366920938463463374607431768211456", doc),
             minified[:-1] + ',"k":340282366920938463463374607431768211456}\n'),
            (("flatten", doc), '{"n":123456789012345678901,"m[0]":1e400,"m[1]":-99999999999999999999999,'
                               '"m[2]":18446744073709551616}\n'),
            (("query", "$.m[]", doc), "1e400\n-99999999999999999999999\n18446744073709551616\n"),
            (("query", "--jsonl", "$.n", doc), '{"path":"$.n","value":123456789012345678901}\n'),
            (("to-csv", "--lines"), "a\n123456789012345678901\n1e999\n"),
        ]
        stdin = {"type": "123456789012345678901\n1e400\n", "to-csv": '{"a":123456789012345678901}\n{"a":1e999}\n'}
        for args, want in cases:
            with self.subTest(args=args):
                self.assertEqual(run(*args, stdin=stdin.get(args[0])), (0, want, ""))

    def test_format_in_place_and_diff_tell_the_digits_apart(self):
        doc = self.write("big.json", self.BIG)
        self.assertEqual(run("format", "-i", "--minify", doc), (0, "", ""))
        self.assertEqual(self.read(doc),
                         b'{"n":123456789012345678901,"m":[1e400,-99999999999999999999999,18446744073709551616]}\n')
        cases = [
            ('{"n":123456789012345678901}', '{"n":123456789012345678901}', 0, ""),
            ('{"n":123456789012345678901}', '{"n":123456789012345678902}', 1,
             "changed\t$.n\t123456789012345678901\t123456789012345678902\n"),
            ('[18446744073709551616]', '[18446744073709551617]', 1,
             "changed\t$[0]\t18446744073709551616\t18446744073709551617\n"),
            ('[1e400]', '[1e401]', 1, "changed\t$[0]\t1e400\t1e401\n"),
        ]
        for a, b, status, out in cases:
            with self.subTest(a=a, b=b):
                self.assertEqual(run("diff", self.write("a.json", a), self.write("b.json", b)), (status, out, ""))
        patch = self.write("patch.json", '{"m":123456789012345678903}')
        self.assertEqual(run("merge", "--minify", patch, self.write("a.json", '{"n":1}')),
                         (0, '{"n":1,"m":123456789012345678903}\n', ""))


class NothingCapped(Case):
    def test_documents_beyond_the_output_buffer(self):
        # The library's text results stop at 64 MiB; the tool streams.
        rows = ["r%07d" % i + "x" * 60 for i in range(1100000)]
        doc = json.dumps({"n": 1, "rows": rows}, separators=(",", ":"))
        self.assertGreater(len(doc), 64 << 20)
        f = self.write("big.json", doc)
        p = subprocess.run([KIVRANE, "format", "--minify", f], capture_output=True, timeout=300)
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        self.assertEqual(p.stdout, doc.encode() + b"\n")
        rc, out, err = run("set", "-i", "--minify", "--sort-keys", "$.n", "2", f)
        self.assertEqual((rc, out, err), (0, "", ""))
        self.assertEqual(self.read(f), doc.replace('"n":1', '"n":2').encode() + b"\n")
        self.assertEqual(run("get", "$.rows[1099999]", f), (0, json.dumps(rows[-1]) + "\n", ""))

    def test_every_row_of_every_table(self):
        # The library's tables keep 4,000 query results and 10,000 diff
        # entries, search hits and leaves; the tool prints them all.
        n = 25000
        doc = json.dumps({"v": ["s%d" % i for i in range(n)]})
        other = self.write("other.json", json.dumps({"v": ["t%d" % i for i in range(n)]}))
        f = self.write("doc.json", doc)
        rc, out, err = run("query", "-r", "$.v[]", f)
        self.assertEqual((rc, err, out.splitlines()), (0, "", ["s%d" % i for i in range(n)]))
        rc, out, err = run("search", "--value", "s", f)
        self.assertEqual((rc, err, len(out.splitlines())), (0, "", n))
        self.assertEqual(out.splitlines()[-1], '$.v[%d]\t\t"s%d"' % (n - 1, n - 1))
        rc, out, err = run("diff", f, other)
        self.assertEqual((rc, err, len(out.splitlines())), (1, "", n))
        self.assertEqual(out.splitlines()[-1], 'changed\t$.v[%d]\t"s%d"\t"t%d"' % (n - 1, n - 1, n - 1))
        rc, out, err = run("flatten", f)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(json.loads(out), {"v[%d]" % i: "s%d" % i for i in range(n)})
        rc, out, err = run("query", "--array", "$.v[]", f)
        self.assertEqual((rc, err, json.loads(out)), (0, "", ["s%d" % i for i in range(n)]))


class JsonLines(Case):
    DOC = '{"a.b":{"x":[1,"two"]},"n":null,"k":"v"}'

    def test_rows_as_the_library_writes_them(self):
        other = self.write("other.json", '{"a.b":{"x":[1,"three"]},"k":"v","m":{}}')
        f = self.write("doc.json", self.DOC)
        cases = [
            (("query", "--jsonl", "$[]", f), 0, [{"path": '$["a.b"]', "value": {"x": [1, "two"]}},
                                                {"path": "$.n", "value": None}, {"path": "$.k", "value": "v"}]),
            (("search", "--jsonl", "--both", "x", f), 0, [{"path": '$["a.b"].x', "key": "x", "value": [1, "two"]}]),
            (("search", "--jsonl", "nothing", f), 1, []),
            (("diff", "--jsonl", f, other), 1, [
                {"path": '$["a.b"].x[1]', "type": "changed", "a": "two", "b": "three"},
                {"path": "$.n", "type": "removed", "a": None, "b": None},
                {"path": "$.m", "type": "added", "a": None, "b": {}}]),
            (("flatten", "--jsonl", f), 0, [{"path": '$["a.b"].x[0]', "value": 1}, {"path": '$["a.b"].x[1]', "value": "two"},
                                            {"path": "$.n", "value": None}, {"path": "$.k", "value": "v"}]),
        ]
        for args, status, rows in cases:
            with self.subTest(args=args):
                rc, out, err = run(*args)
                self.assertEqual((rc, err), (status, ""))
                self.assertEqual([json.loads(line) for line in out.splitlines()], rows)
                for row in rows:  # every path reads back to its value
                    if "value" in row and row.get("key", "") == "":
                        self.assertEqual(json.loads(run("get", row["path"], f)[1]), row["value"])

    def test_paths_in_the_tool_forms_read_back(self):
        f = self.write("doc.json", self.DOC)
        rc, out, err = run("query", "--paths", "$[]", f)
        self.assertEqual(out.splitlines()[0], '$["a.b"]\t{"x":[1,"two"]}')
        rc, out, err = run("search", "--value", "two", f)
        path = out.split("\t")[0]
        self.assertEqual(run("get", path, f), (0, '"two"\n', ""))
        self.assertEqual(run("query", "--jsonl", "--paths", "$", f)[0], 2)


class Interrupted(Case):
    def test_a_signal_mid_write_leaves_no_trace(self):
        # Stopped while the temporary file is being written, then sent the
        # signal: the temporary file goes, FILE keeps every byte.
        original = json.dumps({"n": 1, "rows": ["x" * 60 for _ in range(300000)]}).encode()
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig):
                f = self.write("doc.json", original)
                for attempt in range(10):
                    p = subprocess.Popen([KIVRANE, "set", "-i", "--pretty", "$.n", "2", f],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                    caught = False
                    while p.poll() is None:
                        tmp = [n for n in os.listdir(self.dir) if n.startswith(".doc.json.")]
                        if tmp and os.stat(os.path.join(self.dir, tmp[0])).st_size > 0:
                            os.kill(p.pid, signal.SIGSTOP)
                            caught = os.path.exists(os.path.join(self.dir, tmp[0]))
                            os.kill(p.pid, sig)
                            os.kill(p.pid, signal.SIGCONT)
                            break
                    p.communicate(timeout=60)
                    if caught:
                        break
                    self.write("doc.json", original)
                self.assertTrue(caught, "never caught the write half way")
                self.assertEqual(p.returncode, -sig)
                self.assertEqual(os.listdir(self.dir), ["doc.json"])
                self.assertEqual(self.read(f), original)


class SmallThings(Case):
    def test_a_reader_that_goes_away_ends_the_tool_quietly(self):
        # As cat or grep: killed by SIGPIPE, nothing on standard error,
        # whether the tool or the library was writing.
        f = self.write("big.json", json.dumps({"v": ["s%d" % i for i in range(300000)]}))
        for args in [("query", "$.v[]", f), ("query", "--jsonl", "$.v[]", f), ("format", f),
                     ("flatten", "--jsonl", f), ("to-csv", "--lines", "-")]:
            with self.subTest(args=args):
                p = subprocess.Popen([KIVRANE, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
                if args[-1] == "-":
                    p.stdin.write(b'{"a":1}\n' * 300000)
                p.stdin.close()
                p.stdout.readline()
                p.stdout.close()
                err = p.stderr.read()
                p.wait(timeout=60)
                self.assertEqual((p.returncode, err), (-signal.SIGPIPE, b""))

    def test_help_to_a_full_output_is_a_failure(self):
        for args in [("--help",), ("get", "--help"), ("help", "query"), ("--version",)]:
            with self.subTest(args=args):
                with open("/dev/full", "wb") as full:
                    p = subprocess.run([KIVRANE, *args], stdout=full, stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(p.returncode, 1)
                self.assertEqual(p.stderr.decode(), "kivrane: cannot write standard output: No space left on device\n")

    def test_the_query_guide_shows_what_each_example_gives(self):
        guide = run("help", "query")[1]
        doc = '{"items":[{"name":"rope","price":5,"tags":["red"]},{"name":"tent","price":150}],"shop":{"open":true}}'
        self.assertIn(doc.replace("}],", "}],\n").split("\n")[0], guide.replace("\n", ""))
        cases = [
            (".shop.open", "true\n"),
            ('$["shop"]["open"]', "true\n"),
            (".items[1].name", '"tent"\n'),
            (".items[].price", "5\n150\n"),
            (".items.length", "2\n"),
            (".items[?.tags].name", '"rope"\n'),
            (".items[?.price < 100].name", '"rope"\n'),
            (".items[] | .name", '"rope"\n"tent"\n'),
            (".items | map(.price)", "[5,150]\n"),
            # the value itself and filters after a dot, as the guide writes them
            (".", doc + "\n"),
            (".items[].price | .[?. > 100]", "150\n"),
        ]
        for query, expected in cases:
            with self.subTest(query=query):
                self.assertIn(query, guide)
                self.assertEqual(run("query", query, stdin=doc), (0, expected, ""))

    def test_dot_forms_read_as_the_value_itself(self):
        doc = '{"a":[1,5,3],"b":{"c":2},".":"dot"}'
        cases = [
            (".", doc),
            (". | .b", '{"c":2}'),
            (".b | .", '{"c":2}'),
            (".a|.", "[1,5,3]"),
            (".a[?. > 2]", "5\n3"),
            (".a[?.==5]", "5"),
            (".a | .[?. != 5]", "1\n3"),
            (".a | map(.)", "[1,5,3]"),
            (".b | .[?.c > 1]", '{"c":2}'),
            ('$["."]', '"dot"'),  # a key in a string stays as it is
            ('.a[?. == "."]', None),
        ]
        for query, want in cases:
            with self.subTest(query=query):
                self.assertEqual(run("query", query, stdin=doc), (0, want + "\n" if want else "", ""))
        # what reads today reads the same
        for query in ("$", "$.a[?$ > 2]", ".a | $", "$.a[0]", ".[\"a\"][1]"):
            with self.subTest(query=query):
                self.assertEqual(run("query", query, stdin=doc)[0], 0)
        self.assertEqual(run("delete", "--minify", "--query", ".a[] | .[?. > 2]", stdin=doc),
                         (0, '{"a":[1],"b":{"c":2},".":"dot"}\n', "kivrane: deleted 2 places\n"))

    def test_every_example_of_every_help_page_runs(self):
        """Each example line runs, in a folder with the files the examples
        name; an output shown beside an example is what it prints."""
        import shutil
        pages = []
        commands = [line.split()[0] for line in run("--help")[1].split("Commands:\n")[1].split("\n\n")[0].splitlines()]
        for command in commands:
            pages.append(run(command, "--help")[1])
        pages.append(run("help", "query")[1])
        examples = []
        for page in pages:
            for block in re.findall(r"^Examples?:(.*?)(?:\n\n|\Z)", page, re.S | re.M):
                examples += [line.strip() for line in block.strip("\n").splitlines() if line.strip()]
        self.assertGreater(len(set(e.split()[1] for e in examples if e.startswith("kivrane "))), len(commands) - 1)
        bindir = os.path.join(self.dir, "bin")
        os.mkdir(bindir)
        os.symlink(os.path.abspath(KIVRANE), os.path.join(bindir, "kivrane"))
        env = dict(os.environ, PATH=bindir + os.pathsep + os.environ["PATH"])
        answers = {"kivrane diff store.json store-next.json": 1,  # 1: they differ
                   "kivrane diff --patch store.json store-next.json > changes.json": 1}
        for example in examples:
            command, shown = (re.split(r"\s{3,}", example, maxsplit=1) + [""])[:2]
            with self.subTest(example=command):
                work = os.path.join(self.dir, "w")
                shutil.rmtree(work, ignore_errors=True)
                os.makedirs(os.path.join(work, "conf"))
                for name in ("store.json", "store-next.json"):
                    shutil.copy(os.path.join(EXAMPLES, name), work)
                for name, text in (("conf/a.json", '{\n    "port": 80\n}\n'), ("conf/b.json", "[\n    1\n]\n"),
                                   ("conf.json", '{"port":80}'), ("overrides.json", '{"port":8080}'),
                                   ("events.jsonl", '{"user":{"name":"ann"},"msg":"-timeout"}\n{"user":"bo"}\n'),
                                   ("export.csv", "id,id,zip\n1,2,02134\n"),
                                   ("changes.json", '[{"op":"replace","path":"/store/open","value":false}]'),
                                   ("flat.json", '{"store.name":"Kestrel","store.open":true,"tags":[]}')):
                    with open(os.path.join(work, name), "w") as f:
                        f.write(text)
                p = subprocess.run(["sh", "-c", command], cwd=work, env=env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, timeout=60)
                err = p.stderr.decode()
                self.assertEqual(p.returncode, answers.get(command, 0), err)
                self.assertRegex(err, r"^(kivrane: (set|deleted) \d+ places?\n)?$")
                if shown:
                    self.assertEqual(p.stdout.decode(), shown + "\n")

    def test_the_manual_page_has_every_command_and_option_of_the_help(self):
        with open(os.path.join(EXAMPLES, "..", "docs", "kivrane.1.scd")) as f:
            page = f.read()
        commands = [line.split()[0] for line in run("--help")[1].split("Commands:\n")[1].split("\n\n")[0].splitlines()]
        sections = re.split(r"^\*kivrane (?=[a-z-]+\* )", page, flags=re.M)
        by_name = {s.split("*")[0]: s for s in sections[1:]}
        self.assertEqual(sorted(by_name), sorted(commands))
        for command in commands:
            help_text = run(command, "--help")[1]
            synopsis = help_text.splitlines()[0][len("Usage: kivrane %s " % command):]
            names = set()
            for line in help_text.splitlines():
                if line.startswith("  -"):
                    names.update(w for w in re.split(r"[ ,]+", line[2:].split("  ")[0]) if w.startswith("-"))
            with self.subTest(command=command):
                self.assertTrue(by_name[command].startswith(command + "* "), by_name[command][:80])
                for word in re.findall(r"--?[a-z][a-z-]*", synopsis):
                    self.assertIn(word, by_name[command])
                for name in sorted(names):
                    self.assertRegex(by_name[command], r"\*%s\*" % re.escape(name))
        for word in ("*--help*", "*--color*", "*-j* _N_, *--jobs* _N_", "*--version*", "# EXIT STATUS", "*NO_COLOR*", "*PAGER*", "# EXAMPLES"):
            self.assertIn(word, page)
        built = os.path.join(os.path.dirname(os.path.abspath(KIVRANE)), "kivrane.1")
        if os.path.exists(built) and subprocess.run(["sh", "-c", "command -v man"], stdout=subprocess.DEVNULL).returncode == 0:
            p = subprocess.run(["man", "-l", built], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=dict(os.environ, MANWIDTH="80", MANPAGER="cat", PAGER="cat"), timeout=60)
            self.assertEqual((p.returncode, p.stderr), (0, b""))
            self.assertIn(b"kivrane - read, query, edit and compare JSON documents", p.stdout)

    def test_bash_completion_offers_commands_options_and_files(self):
        script = os.path.join(EXAMPLES, "..", "cli", "completions", "kivrane.bash")
        open(os.path.join(self.dir, "data.json"), "w").close()
        cases = [
            (["qu"], "query"),
            (["help", "fo"], "format"),
            (["query", "--sl"], "--slurp"),
            (["set", "--que"], "--query"),
            (["search", "-y", "--ig"], "--ignore-case"),
            (["get", "$", "da"], "data.json"),
        ]
        for words, want in cases:
            with self.subTest(words=words):
                code = ('source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _kivrane; '
                        'printf "%s\\n" "${COMPREPLY[@]}"')
                p = subprocess.run(["bash", "-c", code, "bash", script, KIVRANE, *words], cwd=self.dir,
                                   stdout=subprocess.PIPE, timeout=60)
                self.assertIn(want, p.stdout.decode().split())

    def test_zsh_and_fish_completions_read(self):
        here = os.path.join(EXAMPLES, "..", "cli", "completions")
        ran = 0
        for shell, name in (("zsh", "_kivrane"), ("fish", "kivrane.fish")):
            if subprocess.run(["sh", "-c", "command -v " + shell], stdout=subprocess.DEVNULL).returncode != 0:
                continue
            with self.subTest(shell=shell):
                p = subprocess.run([shell, "-n", os.path.join(here, name)], stderr=subprocess.PIPE, timeout=60)
                self.assertEqual((p.returncode, p.stderr), (0, b""))
                ran += 1
        if ran == 0:
            self.skipTest("neither zsh nor fish is installed")

    def test_the_jsonpath_guide_shows_what_each_example_gives(self):
        guide = run("help", "jsonpath")[1]
        doc = ('{"items":[{"name":"rope","price":5,"tags":["red"]},{"name":"tent",'
               '"price":150,"id":"T-1"}],"shop":{"open":true,"id":"S-9"}}')
        self.assertIn(doc, guide.replace("\n", ""))
        examples = [line.strip() for line in guide.splitlines() if line.startswith("  $")]
        self.assertGreater(len(examples), 20)
        decoder = json.JSONDecoder()
        for line in examples:
            expr, _, said = re.split(r"\s{2,}", line, maxsplit=1)[0], None, line
            with self.subTest(expr=expr):
                rc, out, err = run("jsonpath", expr, stdin=doc)
                self.assertEqual((rc, err), (0, ""))
                if ": " not in said:  # the whole document, every value: no list to compare
                    self.assertTrue(out)
                    continue
                values, text = [], said.rsplit(": ", 1)[1]
                while text:
                    value, end = decoder.raw_decode(text)
                    values.append(json.dumps(value, separators=(",", ":")))
                    text = text[end:].lstrip(", ")
                self.assertEqual(out, "".join(v + "\n" for v in values))

    def test_jsonpath_prints_values_rows_and_refusals(self):
        doc = '{"a":[{"b":"x\\ty"},{"b":2}],"c":{"d e":null}}'
        f = self.write("d.json", doc)
        self.assertEqual(run("jsonpath", "$.a[*].b", f), (0, '"x\\ty"\n2\n', ""))
        self.assertEqual(run("jsonpath", "-r", "$.a[*].b", stdin=doc), (0, "x\ty\n2\n", ""))
        self.assertEqual(run("jsonpath", "--jsonl", "$..['d e']", f),
                         (0, '{"path":"$[\'c\'][\'d e\']","value":null}\n', ""))
        self.assertEqual(run("jsonpath", "--pretty", "$.c", f), (0, '{\n    "d e": null\n}\n', ""))
        self.assertEqual(run("jsonpath", "$.nothing", f), (0, "", ""))
        self.assertEqual(run("jsonpath", "-e", "$.nothing", f), (1, "", ""))
        self.assertEqual(run("jsonpath", "-e", "$.c", f), (0, '{"d e":null}\n', ""))
        self.assertEqual(run("jsonpath", "$.c", f, f), (0, '{"d e":null}\n{"d e":null}\n', ""))
        empty = self.write("e.json", "{}")
        self.assertEqual(run("jsonpath", "-e", "$.c", empty, f), (0, '{"d e":null}\n', ""))
        self.assertEqual(run("jsonpath", "-e", "$.c", empty, empty), (1, "", ""))
        # A refused expression is reported before any input is read.
        self.assertFails(run("jsonpath", "$.a[01]", "/nonexistent"), 1,
                         "jsonpath: leading zero in an integer at offset 4")
        self.assertFails(run("jsonpath", "$[?length(@.*) > 1]", f), 1,
                         "jsonpath: length() takes a value here (a literal, a singular query or a function giving"
                         " a value) at offset 10")
        self.assertFails(run("jsonpath", "$", stdin="{"), 1,
                         "standard input: parse error: unexpected end of data (line 1 col 2)")
        self.assertFails(run("jsonpath", "--jsonl", "-r", "$", f), 2, "--jsonl prints the rows as they are")

    def test_every_option_of_a_command_is_in_its_help(self):
        # The options the tool takes, by command; each must be described.
        options = {
            "type": ["-s", "--slurp", "-n", "--null-input", "--lines", "--strict"],
            "get": ["-r", "--raw", "--text", "--pretty", "--indent", "--tab", "--force", "--lines", "--strict", "-e", "--exit-status",
                    "-s", "--slurp", "-n", "--null-input"],
            "set": ["-i", "--in-place", "--text", "--pretty", "--minify", "--sorted", "--sort-keys", "--indent", "--tab",
                    "--force", "--query"],
            "insert": ["-i", "--in-place", "--text", "--pretty", "--minify", "--sorted", "--sort-keys", "--indent", "--tab",
                       "--force"],
            "append": ["-i", "--in-place", "--text", "--pretty", "--minify", "--sorted", "--sort-keys", "--indent", "--tab",
                       "--force"],
            "delete": ["-i", "--in-place", "--query", "--pretty", "--minify", "--sorted", "--sort-keys", "--indent", "--tab",
                       "--force"],
            "format": ["-i", "--check", "--pretty", "--minify", "--sorted", "--sort-keys", "--indent", "--tab", "--force", "--lines",
                       "-s", "--slurp", "-n", "--null-input"],
            "stats": ["-s", "--slurp", "--lines", "--strict"],
            "validate": ["--json", "--lines", "--strict"],
            "diff": ["--json", "--jsonl"],
            "flatten": ["--jsonl", "-s", "--slurp", "-n", "--null-input"],
            "to-csv": ["--lines", "--strict", "--delimiter", "--tsv"],
            "from-csv": ["--lines", "--sort-keys", "--force", "--strings", "--rename-duplicates", "--delimiter", "--tsv"],
            "search": ["--key", "--value", "--both", "-y", "--ignore-case", "--lines", "--jsonl", "-s", "--slurp"],
            "query": ["-r", "--raw", "--paths", "--array", "--pretty", "--force", "--lines", "--jsonl", "-e", "--exit-status",
                      "-s", "--slurp", "-n", "--null-input"],
            "jsonpath": ["-r", "--raw", "--jsonl", "--pretty", "--indent", "--tab", "--force", "-e", "--exit-status"],
        }
        for command, names in options.items():
            text = run(command, "--help")[1]
            for name in names:
                with self.subTest(command=command, option=name):
                    self.assertRegex(text, r"(^|[ ,\[|])%s\b" % re.escape(name))
            self.assertIn("Exit status", text)


class SearchIgnoringCase(Case):
    def test_ignore_case_folds_keys_and_strings_and_shows_them_as_they_are(self):
        doc = '{"City":"ZÜRICH","tags":["Zürich","zurich"],"Straße":"x"}'
        cases = [
            (("-y", "zürich"), 0, '$.City\t\t"ZÜRICH"\n$.tags[0]\t\t"Zürich"\n'),
            (("--ignore-case", "--key", "CITY"), 0, '$.City\tCity\t"ZÜRICH"\n'),
            (("--value", "-y", "city"), 1, ""),
            (("-y", "STRASSE"), 1, ""),
            (("-y", "STRAẞE"), 0, '$.Straße\tStraße\t"x"\n'),
            (("Zür",), 0, '$.tags[0]\t\t"Zürich"\n'),
        ]
        for args, status, expected in cases:
            with self.subTest(args=args):
                self.assertEqual(run("search", *args, stdin=doc), (status, expected, ""))
        rc, out, _ = run("search", "--jsonl", "-y", "ZÜ", stdin=doc)
        self.assertEqual(rc, 0)
        self.assertEqual([json.loads(line)["value"] for line in out.splitlines()], ["ZÜRICH", "Zürich"])
        # -i stays --in-place, which search does not take.
        self.assertEqual(run("search", "-i", "x", stdin=doc)[0], 2)


def sanitized():
    """Whether the tool is built with AddressSanitizer, which reserves more
    address space than any RLIMIT_AS leaves (its own option caps a block)."""
    with open(KIVRANE, "rb") as f:
        return b"__asan_init" in f.read()


def limit_memory(size):
    # The tool's static tables take about 270 MB of address space before
    # anything is read: a limit below that only stops it from starting.
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (size, size))
    return limit


class NoText(Case):
    def test_a_nul_byte_ends_every_input_at_once(self):
        # /dev/zero has no end: each command must fail at its first block.
        csv = self.write("t.csv", b"a,b\n1,x\0y\n")
        doc = self.write("d.json", DOC)
        nul = "/dev/zero: NUL byte at offset 0 (not a text)"
        cases = [
            (("validate", "/dev/zero"), 1, nul),
            (("format", "/dev/zero"), 1, nul),
            (("format", "--check", "/dev/zero"), 1, nul),
            (("type", "/dev/zero"), 1, nul),
            (("stats", "/dev/zero"), 1, nul),
            (("get", "$", "/dev/zero"), 1, nul),
            (("query", "$", "/dev/zero"), 1, nul),
            (("search", "a", "/dev/zero"), 2, nul),
            (("to-csv", "/dev/zero"), 1, nul),
            (("from-csv", "/dev/zero"), 1, nul),
            (("from-csv", csv), 1, "%s: NUL byte at offset 7 (not a text)" % csv),
            (("merge", "/dev/zero", doc), 1, nul),
            (("diff", doc, "/dev/zero"), 2, nul),
            (("diff", "/dev/zero", doc), 2, nul),
            (("validate", "--lines", "--strict", "/dev/zero"), 1, nul.replace(":", ":1:", 1)),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                self.assertEqual(run(*args), (status, "", "kivrane: %s\n" % message))

    def test_a_nul_line_is_a_bad_line_even_without_an_end(self):
        stdin = '{"a":1}\n{"b":\0x}\r\n\0\n{"c":3}'
        self.assertEqual(run("format", "--lines", "--minify", stdin=stdin),
                         (1, '{"a":1}\n{"c":3}\n', "kivrane: standard input:2: NUL byte at offset 5 (not a text)\n"
                          "kivrane: standard input:3: NUL byte at offset 0 (not a text)\n"))
        # A line that never ends is skipped in bounded memory, then given up.
        for command in ("format", "validate", "type", "to-csv"):
            with self.subTest(command=command):
                self.assertEqual(run(command, "--lines", "/dev/zero",
                                     preexec_fn=None if sanitized() else limit_memory(400 << 20)),
                                 (1, "\n" if command == "to-csv" else "",
                                  "kivrane: /dev/zero:1: NUL byte at offset 0 (not a text)\n"
                                  "kivrane: /dev/zero:1: no line end in the 1 GiB after it: the rest of /dev/zero"
                                  " is not read\n"))


def feed_long_line(pipe):
    try:
        pipe.write(b'{"a":1}\n{"x":"')
        block = b"a" * (1 << 20)
        for _ in range(300):
            pipe.write(block)
        pipe.write(b'"}\n{"b":2}\n')
        pipe.close()
    except BrokenPipeError:
        pass


class LineOutOfMemory(Case):
    def test_a_line_too_long_for_memory_is_a_bad_line(self):
        # {"a":1}, a line of 300 MB, {"b":2}, under a limit the long line
        # cannot fit in: its line fails, the lines around it are read.
        env = dict(os.environ)
        if sanitized():
            env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":allocator_may_return_null=1"
                                   ":max_allocation_size_mb=200").lstrip(":")
        oom = "kivrane: standard input:2: out of memory\n"
        cases = [
            (("query", "--lines", "$.b"), 1, "2\n"),
            (("validate", "--lines"), 1, "1: valid\n3: valid\n"),
            (("validate", "--lines", "--strict"), 1, "1: valid\n"),
            (("format", "--lines", "--minify"), 1, '{"a":1}\n{"b":2}\n'),
            (("type", "--lines"), 1, "object\nobject\n"),
            (("get", "--lines", "$"), 1, '{"a":1}\n{"b":2}\n'),
            (("stats", "--lines"), 1, '{"bytes":7,"depth":2,"keys":1,"numbers":1,"strings":0,"arrays":0,"objects":1}\n' * 2),
            (("search", "--lines", "--key", "b"), 2, "$.b\tb\t2\n"),
            (("to-csv", "--lines"), 1, "a,b\n1,\n,2\n"),
        ]
        for args, status, expected in cases:
            with self.subTest(args=args), tempfile.TemporaryFile() as err:
                p = subprocess.Popen([KIVRANE, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err,
                                     env=env, preexec_fn=None if sanitized() else limit_memory(500 << 20))
                feeder = threading.Thread(target=feed_long_line, args=(p.stdin,))
                feeder.start()
                out = p.stdout.read()
                feeder.join()
                p.wait(timeout=60)
                err.seek(0)
                # The sanitizer says so when its allocator gives up.
                errors = "".join(l for l in err.read().decode().splitlines(True) if not l.startswith("=="))
                self.assertEqual((p.returncode, out.decode(), errors), (status, expected, oom))


class PrettyFormLimit(Case):
    # A pretty form grows with the square of the depth: a small deep file
    # would fill a disk. One past 64 times the input and 1 GiB is refused
    # before anything is written.
    REFUSED = ("kivrane: %s: the pretty form would pass 1,073,741,824 bytes, beyond 64 times the input (%s) and"
               " 1 GiB; %s, or --force to write it anyway\n")

    def test_a_pretty_form_too_large_is_refused_before_anything_is_written(self):
        depth = 1000000
        deep_text = "[" * depth + "]" * depth
        deep = self.write("deep.json", deep_text)
        obj = self.write("obj.json", '{"a":' * depth + "1" + "}" * depth)
        patch = self.write("patch.json", '{"b":2}')
        pair = self.write("pair.json", "[0," + deep_text + "]")
        # Long header names over rows of empty fields: every record repeats them.
        names = ["n" * 1000, "m" * 1000]
        csv = self.write("wide.csv", ",".join(names) + "\n" + ",\n" * 530000)
        deep_in, obj_in = "2,000,000 bytes", "6,000,001 bytes"
        csv_in = "%s bytes" % format(os.path.getsize(csv), ",")
        cases = [
            (("format", "--tab", deep), None, deep, deep_in, "use --minify"),
            (("format", "--sort-keys", deep), None, deep, deep_in, "use --minify"),
            (("format", "-i", obj), None, obj, obj_in, "use --minify"),
            # -i keeps a file's own (here minified) look unless a layout is given.
            (("set", "-i", "--tab", "$.b", "2", obj), None, obj, obj_in, "use --minify"),
            (("delete", "$[0]", pair), None, pair, "2,000,004 bytes", "use --minify"),
            (("merge", "--indent", "1", patch, obj), None, obj, obj_in, "use --minify"),
            (("from-csv", csv), None, csv, csv_in, "use --minify"),
            (("get", "--pretty", "$[0]", deep), None, deep, deep_in, "print it minified"),
            (("get", "-r", "--tab", "$", deep), None, deep, deep_in, "print it minified"),
            (("query", "--indent", "1", "$[0]", deep), None, deep, deep_in, "print it minified"),
            (("query", "--array", "--pretty", "$", deep), None, deep, deep_in, "print it minified"),
            # Standard input is read whole before it is parsed, so its size is known.
            (("format", "-"), deep_text, "standard input", "2,000,000 bytes", "use --minify"),
            (("format", "--lines"), "[1]\n" + deep_text, "standard input:2", deep_in, "use --minify"),
            (("query", "--lines", "--pretty", "$"), deep_text, "standard input:1", deep_in, "print it minified"),
        ]
        before = {f: self.read(f) for f in (deep, obj)}
        for args, stdin, name, size, advice in cases:
            with self.subTest(args=args[:-1]):
                rc, out, err = run(*args, stdin=stdin)
                if "--lines" in args and args[0] == "format":
                    self.assertEqual(out, "[\n    1\n]\n")
                else:
                    self.assertEqual(out, "")
                self.assertEqual((rc, err), (1, self.REFUSED % (name, size, advice)))
        self.assertEqual({f: self.read(f) for f in (deep, obj)}, before)
        # The forms that stay small are written as ever.
        self.assertEqual(run("format", "--minify", deep), (0, deep_text + "\n", ""))
        self.assertEqual(run("get", "$[0]", deep), (0, deep_text[1:-1] + "\n", ""))

    def test_force_writes_it_anyway(self):
        # 33,000 levels, one space each: about 1.09 GB from 66 KB.
        depth = 33000
        deep = self.write("deep.json", "[" * depth + "]" * depth)
        want = depth * depth + 2 * depth  # the indents, the brackets and the line ends
        for args in (("format", "--indent", "1"), ("query", "--indent", "1", "$")):
            with self.subTest(args=args):
                self.assertEqual(run(*args, deep), (1, "", self.REFUSED % (deep, "66,000 bytes", "use --minify" if
                                                                         args[0] == "format" else "print it minified")))
                with tempfile.TemporaryFile() as err:
                    p = subprocess.Popen([KIVRANE, *args, "--force", deep], stdout=subprocess.PIPE, stderr=err)
                    size = 0
                    while True:
                        block = p.stdout.read(1 << 20)
                        if not block:
                            break
                        size += len(block)
                    p.wait(timeout=60)
                    err.seek(0)
                    self.assertEqual((p.returncode, err.read(), size), (0, b"", want))



class Threads(Case):
    """-j N: the bytes, messages and exit status of one thread, whatever the
    number of threads and however small the tasks (KIVRANE_TASK_BYTES=1: a
    task for every line, a from-csv piece for every record)."""

    SIZES = ("1", "300", None)

    def outcome(self, args, jobs, size, stdin=None, merged=False, to_file=False):
        env = dict(os.environ)
        env.pop("KIVRANE_TASK_BYTES", None)
        if size:
            env["KIVRANE_TASK_BYTES"] = size
        with tempfile.TemporaryFile() as f:  # a file takes held output by copy, a pipe by reference
            p = subprocess.run([KIVRANE, args[0], "-j", jobs, *args[1:]], input=stdin, env=env,
                               stdout=f if to_file else subprocess.PIPE,
                               stderr=subprocess.STDOUT if merged else subprocess.PIPE, timeout=60)
            f.seek(0)
            return p.returncode, f.read() if to_file else p.stdout, p.stderr

    def assertSameOnEveryThreadCount(self, cases, stdin=None):
        for args in cases:
            want = self.outcome(args, "1", None, stdin)
            merged = self.outcome(args, "1", None, stdin, merged=True)
            self.assertNotIn(b"(try 'kivrane", want[2])  # no usage error: the commands run
            for jobs in ("4", "64"):
                for size in self.SIZES:
                    with self.subTest(args=args, jobs=jobs, size=size):
                        self.assertEqual(self.outcome(args, jobs, size, stdin), want)
                        # messages come between the outputs where they came on one thread
                        self.assertEqual(self.outcome(args, jobs, size, stdin, merged=True), merged)
                        if size == "1":
                            self.assertEqual(self.outcome(args, jobs, size, stdin, to_file=True), want)

    def lines_fixture(self):
        lines = []
        for i in range(60):
            if i in (7, 31):
                lines.append('{"id": oops}')
            elif i == 12:
                lines.append("")
            elif i == 20:
                lines.append("   \r")
            elif i == 44:
                lines.append("[1,2]")  # get's path names nothing there
            else:
                lines.append(json.dumps({"id": i, "name": "n%d" % i, "ok": i % 3 != 0}) + ("\r" if i % 5 == 0 else ""))
        return self.write("l.jsonl", "\n".join(lines) + "\n")

    def test_lines_in_batches(self):
        f = self.lines_fixture()
        nul = self.write("nul.jsonl", b'{"id":1}\n{"id":\x002}\n{"id":3}\n')
        good = self.write("good.jsonl", "".join('{"id":%d,"ok":true}\n' % i for i in range(40)))
        # lines longer than a read, gathered: a batch takes such a line over
        long = self.write("long.jsonl", "".join(
            ('{"id": %d, "s": "%s"}\n' if i != 2 else '{"id": %d, "s": "%s"\n') % (i, "x" * 150000 * (i % 3))
            + '{"id": "short %d"}\n' % i for i in range(6)))
        self.assertSameOnEveryThreadCount([
            ("get", "--lines", "$.id", f),
            ("get", "--lines", "--strict", "$.id", f),
            ("get", "--lines", "--strict", "$.id", good, f, good),
            ("query", "--lines", "-r", ".name", f, good),
            ("query", "--lines", "-e", ".ok", f),
            ("get", "--lines", "-e", "$.ok", good),
            ("type", "--lines", f),
            ("validate", "--lines", f),
            ("validate", "--json", "--lines", "--strict", f),
            ("search", "--lines", "n1", f),
            ("search", "--lines", "--strict", "zz", good),
            ("format", "--lines", "--minify", f),
            ("stats", "--lines", f),
            ("get", "--lines", "$.id", nul),
            ("get", "--lines", "--strict", "$.id", nul),
            ("query", "--color=always", "--lines", ".", f),
            ("get", "--lines", "$.id", long),
            ("validate", "--lines", "--strict", long, good),
        ])
        with open(f, "rb") as fh:
            self.assertSameOnEveryThreadCount([("get", "--lines", "$.id"), ("type", "--lines", "-", good)],
                                              stdin=fh.read())

    def test_several_files(self):
        files = [self.write("f%d.json" % i, json.dumps({"id": i, "x": [i, {"y": "z%d" % i}], "ok": i != 5}))
                 for i in range(9)]
        files[3] = self.write("bad.json", '{"id": 3,')
        files[4] = self.write("two.json", '{"id": 4} {"id": 44}')
        files[6] = self.write("empty.json", "")
        files.append(os.path.join(self.dir, "missing.json"))
        os.mkdir(os.path.join(self.dir, "folder"))
        files.append(os.path.join(self.dir, "folder"))
        self.assertSameOnEveryThreadCount([
            ("type", *files),
            ("get", "$.id", *files),
            ("get", "-e", "$.ok", *files[:6]),
            ("query", "-r", ".x[1].y", *files),
            ("validate", *files),
            ("validate", "--json", *files),
            ("format", "--check", *files),
            ("format", "--minify", *files),
            ("search", "z1", *files),
            ("search", "--jsonl", "z", *files),
            ("stats", *files),
            ("flatten", *files),
            ("jsonpath", "-e", "$..y", *files),
            ("format", "--color=always", *files),
        ])
        self.assertSameOnEveryThreadCount([("get", "$.id", files[0], "-", files[1])], stdin=b'{"id": "in"}')

    def elements_fixture(self, name, bad=None):
        """An array of records at $.items between other members, a record a
        line, one larger than a batch; bad: texts in place of some records,
        by their index."""
        records = []
        for i in range(160):
            r = {"id": i, "name": "n%d \u00e9" % i, "price": i * 7 % 100, "tags": ["t%d" % (i % 4), None],
                 "nest": {"k": i % 3 == 0, "e": {}}}
            if i == 70:
                r["blob"] = ["x" * 40] * 60  # larger than a forced batch
            records.append(json.dumps(r, ensure_ascii=False))
        for at, text in (bad or {}).items():
            records[at] = text
        return self.write(name, '{"head": {"a": [1, 2]},\n "items": [\n  ' + ",\n  ".join(records)
                          + '\n ],\n "tail": "foxtrot n1"}\n')

    def test_elements_in_batches(self):
        good = self.elements_fixture("good.json")
        variants = [
            self.elements_fixture("literal.json", {131: '{"id": tru}'}),
            self.elements_fixture("colon.json", {131: '{"id" 3}'}),
            self.elements_fixture("brace.json", {131: '{"id": 3}}'}),  # the scan sees it
            self.elements_fixture("scalar.json", {131: '12x'}),
            # the first repeated key wins, the nesting after it is not looked at
            self.elements_fixture("dup.json", {40: '{"id": 1, "id": 2}', 100: "[" * 600 + "]" * 600,
                                               120: '{"b": 1, "b": 2}'}),
            self.elements_fixture("deep.json", {100: "[" * 600 + "]" * 600, 120: '{"b": 1, "b": 2}'}),
            self.elements_fixture("cut.json"),
        ]
        with open(variants[-1], "rb+") as fh:  # the input ends inside the array
            text = fh.read()
            fh.seek(0)
            fh.truncate()
            fh.write(text[:text.index(b'"id": 150')])
        variants.append(self.write("nul.json", self.read(variants[0]) + b"\x00"))
        variants.append(self.write("two.json", self.read(good) * 2))
        notobj = self.elements_fixture("notobj.json", {90: "[1, 2]", 120: '"s"'})
        # columns first met far in, one in every batch: joined in the order one thread meets them
        late = self.elements_fixture("late.json", {i: '{"k%d": %d, "id": 1}' % (159 - i, i) for i in range(0, 160, 7)})
        cases = []
        for path in [good] + variants:
            cases += [
                ("type", "--elements", "$.items", path),
                ("validate", "--elements", "$.items", path),
                ("query", "--elements", "$.items", "$.items[?.price > 60].name", path),
                ("format", "--elements", "$.items", path),
                ("to-csv", "--elements", "$.items", "$.items", path),
                ("get", "--elements", "$.items", "$.items[150].name", path),
            ]
        cases += [
            ("validate", "--json", "--elements", "$.items", variants[4]),
            ("validate", "--elements", "$.items", variants[5]),
            ("stats", "--elements", "$.items", good),
            ("stats", "--elements", "$.items", variants[1]),
            ("search", "--elements", "$.items", "n1", good),
            ("search", "--elements", "$.items", "--jsonl", "--value", "t1", good, variants[0], good),
            ("search", "--elements", "$.items", "zzz", good),
            ("flatten", "--elements", "$.items", good),
            ("flatten", "--elements", "$.items", "--jsonl", good),
            ("flatten", "--elements", "$.items", "--color=always", good),
            ("flatten", "--elements", "$.items", variants[2]),
            ("query", "--elements", "$.items", "-r", "--paths", "$.items[].tags[0]", good, variants[3], good),
            ("query", "--elements", "$.items", "--jsonl", "$.items[].nest", good),
            ("query", "--elements", "$.items", "--array", "$.items[].id", good),
            ("query", "--elements", "$.items", "-e", "$.items[].nest.k", good),
            ("query", "--elements", "$.items", "$.items[70].id", variants[0]),
            ("jsonpath", "--elements", "$.items", "$.items[?@.price > 90].tags", good, variants[1]),
            ("jsonpath", "--elements", "$.items", "-e", "$.items[?@.price > 900]", good),
            ("get", "--elements", "$.items", "$.items[0]", good),
            ("get", "--elements", "$.items", "--pretty", "$.items[70].blob", good),
            ("get", "--elements", "$.items", "$.items[159].tags[0]", good, variants[1]),
            ("get", "--elements", "$.items", "$.items[200]", good),
            ("get", "--elements", "$.items", "$.items[3].none", good),
            ("format", "--elements", "$.items", "--minify", variants[0]),
            ("format", "--elements", "$.items", "--tab", good, variants[3]),
            ("format", "--elements", "$.items", "--indent", "1", variants[5]),
            ("format", "--elements", "$.items", "--force", good),
            ("format", "--elements", "$.items", "--color=always", good),
            ("format", "--elements", "$.items", "--minify", "--color=always", variants[0]),
            ("format", "--elements", "$.items", good, variants[6], good),
            ("to-csv", "--elements", "$.items", "--tsv", "$.items", good),
            ("to-csv", "--elements", "$.items", "--delimiter", ";", ".items", good),
            ("to-csv", "--elements", "$.items", "$.items", notobj),
            ("to-csv", "--elements", "$.items", "$.items", late),
            ("type", "--elements", "$.items", good, variants[0], good, variants[6]),
        ]
        # the array the whole text: its first row is the first of all
        top = self.write("top.json", json.dumps([{"id": i, "a": [i, {}]} for i in range(80)], indent=1))
        cases += [(cmd, "--elements", "$", *rest, top) for cmd, *rest in
                  [("flatten",), ("stats",), ("query", "$[].a[0]"), ("search", "--key", "id"), ("format",),
                   ("format", "--sort-keys"), ("to-csv",), ("get", "$[79].a")]]
        self.assertSameOnEveryThreadCount(cases)
        with open(good, "rb") as fh:
            self.assertSameOnEveryThreadCount([("query", "--elements", "$.items", "$.items[].id"),
                                               ("validate", "--elements", "$.items"),
                                               ("format", "--elements", "$.items", "--minify"),
                                               ("format", "--elements", "$.items", "--force"),
                                               ("get", "--elements", "$.items", "$.items[99].tags")], stdin=fh.read())

    def test_the_pretty_bound_is_crossed_at_the_same_element_on_any_number_of_threads(self):
        # 1,100 elements of 1 KB, each 1 MB laid out: the bound (1 GiB here)
        # falls in the 1,068th, inside a batch of a worker or of the main
        # thread whatever the batches; the elements before it are written,
        # then the refusal that a load gives. The output goes to a hash.
        import hashlib
        d = 500
        element = "[" * d + "0" + "]" * d
        f = self.write("wide.json", '{"head": [1], "items": [\n' + ",\n".join([element] * 1100) + '\n], "tail": 1}\n')

        def outcome(args, jobs, size):
            env = dict(os.environ, KIVRANE_TASK_BYTES=size or "")
            p = subprocess.Popen([KIVRANE, args[0], "-j", jobs, "--elements", "$.items", *args[1:], f], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            digest, size = hashlib.sha256(), 0
            for block in iter(lambda: p.stdout.read(1 << 20), b""):
                digest.update(block)
                size += len(block)
            err = p.stderr.read()
            p.wait(timeout=120)
            p.stdout.close()
            p.stderr.close()
            return p.returncode, err.decode(), size, digest.hexdigest()

        for args, value in ((("format",), False), (("query", "--pretty", "$.items[]"), True)):
            whole = run(*args, f)
            self.assertEqual(whole[:2], (1, ""))
            self.assertIn("the pretty form would pass 1,073,741,824 bytes", whole[2])
            want = outcome(args, "1", None)
            self.assertEqual(want[:2], whole[::2], args)
            self.assertTrue((1 << 30) - (2 << 20) < want[2] < (1 << 30) + (16 << 20), (args, want[2]))
            for jobs, size in (("4", "1"), ("4", "3000"), ("4", None))[:None if not value else 2]:
                with self.subTest(args=args, jobs=jobs, size=size):
                    self.assertEqual(outcome(args, jobs, size), want)

    def test_format_in_colour_after_a_batch_the_main_thread_ran(self):
        # A batch laid out past what a task holds (8 MB) runs on the main
        # thread's printer; it ends in a number, whose colour the next
        # batch's printer must find closed.
        deep = "[" * 1000 + "]" * 1000
        f = self.write("colour.json", json.dumps({"items": [1, "s"] + ["DEEP"] + list(range(400)) + [{"k": [True]}]})
                       .replace('"DEEP"', deep))
        for args in (("format", "--elements", "$.items", "--indent", "8", "--color=always", f),
                     ("format", "--elements", "$.items", "--indent", "8", f)):
            want = self.outcome(args, "1", None)
            self.assertEqual(want[0], 0)
            for size in ("1", "2500", "3000"):
                with self.subTest(args=args, size=size):
                    self.assertEqual(self.outcome(args, "4", size), want)

    def cut_fixture(self, name, bad=None):
        """Elements whose strings hold what a cut between elements looks for
        (commas, brackets, quotes and runs of backslashes, at every place of
        a 64-byte block), scalars beside objects, and one string larger than
        a batch of the usual size; bad: texts in place of some, by index."""
        items = []
        for i in range(140):
            pad = "p" * (i % 64)
            kind = i % 7
            if kind == 0:
                items.append(json.dumps({"id": i, "s": pad + "\\" * (i % 5) + '"},{' + "\\", "n": [i, {"k": "],["}]}))
            elif kind == 1:
                items.append(json.dumps(pad + ',"\\' * (i % 3 + 1) + "]}"))
            elif kind == 2:
                items.append(["%d" % i, "-%d.5e2" % i, "true", "null"][i % 4])
            elif kind == 3:
                items.append('{"id": %d, "t": [{"a": "x,y"}, {"b": "\\\\"}], "u": "%s\\"\\\\"}' % (i, pad))
            elif kind == 4:
                items.append('[%s]' % ",".join('{"q": "%s"}' % ("\\\\" * j + pad[:j]) for j in range(6)))
            elif kind == 5:
                items.append('{"id": %d, "e": {}, "a": [], "z": "\\u00e9\\n,"}' % i)
            else:
                items.append('"%s\\\\"' % (pad + "x" * i))
        items[60] = json.dumps({"id": 60, "long": ('ab,"}]{[\\' * 30000)})  # past 128 KiB
        for at, text in (bad or {}).items():
            items[at] = text
        return self.write(name, '{"items": [' + ", ".join(items) + '], "tail": [1, 2]}\n')

    def test_elements_cut_between_elements(self):
        good = self.cut_fixture("cut.json")
        variants = [
            self.cut_fixture("twocommas.json", {30: "", 90: ""}),  # ", ," where a cut may fall
            self.cut_fixture("nocomma.json", {50: '{"a": 1} {"b": 2}'}),
            self.cut_fixture("backslash.json", {40: '{"a": 1}\\'}),  # outside a string
            self.cut_fixture("close.json", {70: '{"a": 1}}'}),
            self.cut_fixture("open.json", {61: '{"a": [1, "],"}'}),
            self.cut_fixture("ends.json", {130: '"never closed , ] } \\"'}),
        ]
        cases = []
        for path in [good] + variants:
            cases += [
                ("type", "--elements", "$.items", path),
                ("validate", "--elements", "$.items", path),
                ("search", "--elements", "$.items", "--key", "id", path),
            ]
        cases += [
            ("query", "--elements", "$.items", "--paths", "$.items[?.id > 3].id", good),
            ("jsonpath", "--elements", "$.items", "$.items[*].t", good),
            ("flatten", "--elements", "$.items", "--jsonl", good),
            ("stats", "--elements", "$.items", good),
            ("search", "--elements", "$.items", "--value", "x,y", good, variants[1], good),
        ]
        self.assertSameOnEveryThreadCount(cases)
        # the same as without the option, the place of a syntax error included
        for path in [good] + variants:
            for args in [("type",), ("validate",)]:
                with self.subTest(args=args, path=path):
                    self.assertEqual(run(args[0], "-j", "1", "--elements", "$.items", path), run(*args, path))
        for args in [("search", "--key", "id"), ("query", "$.items[?.id > 3].id")]:
            with self.subTest(args=args):
                self.assertEqual(run(args[0], "-j", "4", "--elements", "$.items", *args[1:], good),
                                 run(*args, good))

    def csv_fixture(self, records=90, tail=""):
        rows = ['id,"na\nme",note,n']
        for i in range(records):
            note = ['"line %d\nnext, ""quoted"" \r\nend"' % i, 'ab"c%d' % i, '"x"tail', "", "plain %d" % i][i % 5]
            rows.append("%d,n%d,%s,%s" % (i, i, note, ["3", "02134", "true", "", "1e3"][i % 4]))
            if i % 17 == 0:
                rows.append("")
        text = "\r\n".join(rows[:40]) + "\r\n" + "\n".join(rows[40:]) + "\n" + tail
        return text

    def test_from_csv_in_pieces(self):
        f = self.write("t.csv", self.csv_fixture())
        variants = {
            "bom": "\ufeff" + self.csv_fixture(),
            "cr": self.csv_fixture().replace("\r\n", "\n").replace("\n", "\r"),
            "long": self.csv_fixture().replace("\n71,n71,", "\n71,n71,x,y,"),
            "unclosed": self.csv_fixture(tail='1,2,"never closed\n3,4\n'),
            "short": self.csv_fixture(tail="7\n"),
            "dup": "a,b,a\n" + "1,2,3\n" * 50,
            "blank": "a,b\n1,2\n" + "\n" * 300 + "3,4\n" + "\r\n" * 100,
        }
        paths = [self.write(name + ".csv", text) for name, text in variants.items()]
        paths.append(self.write("latin.csv", self.csv_fixture().encode() + b"9,\xe9t\xe9,x,1\n"))
        paths.append(self.write("nul.csv", self.csv_fixture().encode() + b"9,\x00,x,1\n" + b"1,2,3,4\n" * 20))
        cases = [("from-csv", *options, f) for options in
                 [(), ("--minify",), ("--lines",), ("--strings",), ("--loose-types",), ("--tab", "--sort-keys"),
                  ("--indent", "1")]]
        cases += [("from-csv", path) for path in paths]
        cases += [("from-csv", "--rename-duplicates", "--lines", paths[5]), ("from-csv", "--loose-types", paths[7])]
        # Another delimiter: a quote opens a field after it, not after a comma
        # (the comma's cuts fell inside quotes here).
        semi = "a;b\n" + "".join('%d;"x\ny,%d"\nq,"%d;z\n' % (i, i, i) for i in range(400))
        cases += [("from-csv", "--delimiter", ";", self.write("semi.csv", semi)),
                  ("from-csv", "--tsv", "--minify", self.write("tabs.csv", semi.replace(";", "\t")))]
        self.assertSameOnEveryThreadCount(cases)
        # standard input a file, read from where it stands: the header is the line there
        text = self.read(f)
        for at in (0, text.index(b"\n5,") + 1):
            want = None
            for jobs, size in (("1", None), ("4", "1"), ("4", "300")):
                with self.subTest(at=at, jobs=jobs, size=size), open(f, "rb") as fh:
                    fh.seek(at)
                    env = dict(os.environ, KIVRANE_TASK_BYTES=size or "")
                    p = subprocess.run([KIVRANE, "from-csv", "-j", jobs], stdin=fh, env=env,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                    want = want or (p.returncode, p.stdout, p.stderr)
                    self.assertEqual((p.returncode, p.stdout, p.stderr), want)

    def test_format_prints_a_large_array_in_pieces(self):
        """format of a loaded FILE whose largest array is printed in pieces by
        the workers: the bytes of one thread, wherever the array lies, in
        every layout; what cannot be cut (a key sort-keys hides, a text the
        first bytes do not show an array in) the same by one call."""
        def records(n, deep=3):
            return [{"id": i, "name": "n%d é \u2028 \"q\"" % i, "tags": ["b", "a"][: i % 3],
                     "z": {"y": i * 0.5, "x": None, "w": json.loads("[" * deep + "]" * deep)}} for i in range(n)]
        docs = {
            "root": json.dumps(records(120)),
            "member": json.dumps({"meta": {"n": 120, "e": {}}, "records": records(120), "after": {"k": [1, 2]}}),
            "nested": json.dumps({"z": 1, "data": {"x": [], "items": [[i, str(i)] for i in range(300)]}, "a": 0}),
            "inner": json.dumps([[{"k": i} for i in range(200)]]),
            "scalars": "[" + ",".join("123456789012345678901234567890%d" % i if i % 2 else "1e400" for i in range(200)) + "]",
            "quoted_key": json.dumps({"a.b \"q\" é": list(range(300)), "m": 1}, ensure_ascii=False),
            "repeated": '{"k":' + json.dumps(list(range(200))) + ',"k":[1,2]}',
            "empty": '{"a":[],"s":"' + "x" * 3000 + '"}',
            "deep_elements": json.dumps({"r": [json.loads("[" * 300 + "1" + "]" * 300) for _ in range(20)]}),
            "bom": "\ufeff" + json.dumps({"r": records(50)}),
            "pretty_input": json.dumps({"meta": 1, "records": records(60)}, indent=2),
        }
        paths = [self.write(name + ".json", text) for name, text in docs.items()]
        cases = []
        for options in [(), ("--minify",), ("--sort-keys",), ("--indent", "2", "--sort-keys"), ("--tab",),
                        ("--color=always",), ("--minify", "--sort-keys")]:
            cases += [("format", *options, path) for path in paths]
        # a million levels inside an element; its pretty form is refused as by one thread
        million = self.write("million.json", '{"a":[1,' + "[" * 1000000 + "]" * 1000000 + ',2]}')
        cases += [("format", "--minify", million), ("format", million)]
        self.assertSameOnEveryThreadCount(cases)

    def test_a_stream_gets_each_result_before_its_next_line(self):
        import select
        p = subprocess.Popen([KIVRANE, "get", "-j", "4", "--lines", "$.id"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            for i in range(3):
                p.stdin.write(b'{"id":%d}\n' % i)
                p.stdin.flush()
                ready, _, _ = select.select([p.stdout], [], [], 30)
                self.assertTrue(ready, "no result for line %d while the input waits" % (i + 1))
                self.assertEqual(os.read(p.stdout.fileno(), 100), b"%d\n" % i)
        finally:
            p.stdin.close()
            p.wait(timeout=60)
            p.stdout.close()
            p.stderr.close()
        self.assertEqual(p.returncode, 0)

    def test_few_descriptors_make_fewer_workers_not_failures(self):
        files = [self.write("f%d.json" % i, '{"id":%d}' % i) for i in range(40)]
        lines = self.lines_fixture()
        csv = self.write("t.csv", self.csv_fixture())
        records = self.elements_fixture("r.json", {131: '{"id": tru}'})
        for args in (("type", *files), ("get", "--lines", "$.id", lines), ("from-csv", csv),
                     ("flatten", "--elements", "$", self.write("top.json", json.dumps([{"a": i} for i in range(50)]))),
                     ("query", "--elements", "$.items", "$.items[].id", records)):
            want = run(args[0], "-j", "1", *args[1:])
            for limit in (20, 40, 64):
                def few(limit=limit):
                    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
                with self.subTest(args=args[:2], limit=limit):
                    env = dict(os.environ, KIVRANE_TASK_BYTES="1")
                    p = subprocess.run([KIVRANE, args[0], "-j", "16", *args[1:]], env=env, preexec_fn=few,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                    self.assertEqual((p.returncode, p.stdout.decode(), p.stderr.decode()), want)

    def test_jobs_option(self):
        f = self.write("l.jsonl", '{"a":1}\n{"a":2}\n')
        for args in (("-j", "3"), ("-j3",), ("--jobs", "2"), ("--jobs=256",)):
            with self.subTest(args=args):
                self.assertEqual(run("get", *args, "--lines", "$.a", f), (0, "1\n2\n", ""))
        for args, message in [(("-j", "0"), "-j takes a number of threads from 1 to 256, not '0'"),
                              (("--jobs=257",), "-j takes a number of threads from 1 to 256, not '257'"),
                              (("-j", "two"), "-j takes a number of threads from 1 to 256, not 'two'"),
                              (("-j",), "-j needs a number of threads")]:
            with self.subTest(args=args):
                self.assertFails(run("get", "$.a", *args), 2, message)

class GetWithoutCeiling(Case):
    def test_get_prints_a_value_past_64_mib_whole(self):
        big = "x" * ((64 << 20) + 10)
        f = self.write("big.json", '{"a":["%s"],"b":1}' % big)
        for args in [("$.a",), ("--pretty", "$.a[0]")]:
            with self.subTest(args=args[:-1]):
                rc, out, err = run("get", *args, f)
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(len(out), len(big) + (5 if args[0] == "$.a" else 3))
                self.assertTrue(out.endswith('x"]\n' if args[0] == "$.a" else 'x"\n'))
        self.assertEqual(run("get", "--pretty", "$.b", f), (0, "1\n", ""))


class Elements(Case):
    """--elements PATH gives what the command gives without it, byte for byte."""

    NESTED = ('{"shop": {"name": "Kestrel", "tags": ["a", "b"]},\n'
              ' "data": {"first": 1, "list": [\n'
              '  {"id": 1, "name": "rope", "price": 5, "dims": [1, 2, [3]], "a.b": {"c d": "x\\ty"}},\n'
              '  {"id": 2, "name": "tent \\"big\\"", "price": 995, "empty": [], "eo": {}},\n'
              '  [7, 8, {"id": 9}], "plain string", 12.5, null, true, [], {},\n'
              '  {"id": 3, "price": 999, "name": "caf\\u00e9 \u2615", "nested": {"list": [1]}, "q\\"k": 1}\n'
              ' ], "last": {"x": [1, {"y": "list"}]}},\n'
              ' "after": null}\n')
    ROOT = '[{"a": 1, "b": [1, 2]}, {"c": "x,y\\"z", "a": null}, 3, {"a\\nb": 1}, [], "s"]\n'

    def same(self, args, path, f):
        whole = run(*args, f)
        streamed = run(args[0], "--elements", path, *args[1:], f)
        self.assertEqual(streamed, whole, (args, path))

    def test_every_read_command_gives_the_same_bytes(self):
        nested = self.write("nested.json", self.NESTED)
        root = self.write("root.json", self.ROOT)
        odd = self.write("odd.json", '{"a b": {"x.y": [{"k": "v"}, {"k": "w"}]}, "z": [1]}')
        empty = self.write("empty.json", '{"pre": [1], "list": [], "post": {"k": 2}}')
        records = self.write("records.json", '{"r": [{"a": 1, "b": [], "c": {}}, {"b": "x", "d": 2.50}]}')
        bare_empty = self.write("bare.json", "[]")
        exits = self.write("exits.json", '{"items":[{"a":false},{"a":1},{"a":null}]}')
        quoted = self.write("quoted.json", '{"a\tb": [{"k\u0001\"": "v\u007f\\"}, [{}]], "z": 1}')
        cases = [
            (nested, "$.data.list", [
                ("type",), ("stats",), ("validate",), ("validate", "--json"), ("flatten",), ("flatten", "--jsonl"),
                ("format",), ("format", "--minify"), ("format", "--tab"), ("format", "--indent", "2"),
                ("format", "--color=always"), ("search", "e"), ("search", "--value", "i"), ("search", "--key", "id"),
                ("search", "--jsonl", "-y", "K"), ("search", "nothing at all"),
                ("query", "$.data.list[].id"), ("query", "--paths", "$.data.list[?.price > 990].name"),
                ("query", ".data.list[] | .name"), ("query", "--array", "$.data.list[2]"),
                ("query", "--array", "--pretty", "$.data.list[]"), ("query", "-r", "--paths", "$.data.list[].name"),
                ("query", "--jsonl", "$.data.list[].dims[]"), ("query", "$.data.list[].length"),
                ("query", '$["data"].list[?.id].nested | map(.length)'), ("query", "--color=always", "$.data.list[]"),
                ("get", "$.data.list[1].name"), ("get", "-r", "$.data.list[9].name"), ("get", "$.data.list[20]"),
                ("get", "$.data.list[0].zz"), ("get", "--pretty", "$.data.list[0]"), ("get", ".data.list[3]"),
                ("get", ".data.list[30]"),
                ("to-csv", "$.data.list"), ("query", "-e", "$.data.list[].price"),
                ("jsonpath", "$.data.list[*].id"), ("jsonpath", "--jsonl", "$['data'].list[?@.price > 990].name"),
                ("jsonpath", "--jsonl", '$["data"]["list"][2][*]'), ("jsonpath", "-r", "$.data.list.*.name"),
                ("jsonpath", "$.data.list[3]"), ("jsonpath", "$.data.list[2]..id"), ("jsonpath", "-e", "$.data.list[*].zz"),
                ("jsonpath", "--pretty", "$.data.list[?@.id]"), ("flatten", "--color=always"),
                ("search", "--jsonl", "--color=always", "e"), ("query", "--jsonl", "--color=always", "$.data.list[]"),
            ]),
            (root, "$", [("type",), ("stats",), ("validate", "--json"), ("flatten",), ("format",),
                         ("format", "--sort-keys"), ("format", "--sorted"), ("search", "a"), ("to-csv",),
                         ("query", "$[?.a].b"), ("get", "$[1].c")]),
            (odd, '$["a b"]["x.y"]', [("flatten",), ("flatten", "--jsonl"), ("search", "v"), ("format",),
                                       ("query", "--paths", '$["a b"]["x.y"][].k'), ("stats",)]),
            (empty, "$.list", [("flatten",), ("flatten", "--jsonl"), ("format",), ("stats",), ("type",),
                               ("to-csv", "$.list"), ("query", "$.list[]"), ("search", "k"), ("get", "$.list[0]"),
                               ("jsonpath", "$.list[*]")]),
            (records, "$.r", [("to-csv", "$.r"), ("to-csv", ".r"), ("to-csv", "--tsv", "$.r"),
                              ("to-csv", "--delimiter", ";", "$.r"), ("flatten",), ("query", "--paths", "$.r[]"), ("format", "--minify")]),
            (exits, "$.items", [("get", "-e", "$.items[0].a"), ("get", "-e", "$.items[1].a"), ("get", "-e", "$.items[5].a"),
                                ("query", "-e", "$.items[].a"), ("query", "-e", "$.items[?.a].a"),
                                ("jsonpath", "-e", "$.items[*].b"), ("jsonpath", "-e", "$.items[1]")]),
            (bare_empty, "$", [("flatten",), ("flatten", "--jsonl"), ("type",), ("stats",), ("to-csv",)]),
            # A key that needs quoting on the way, and escapes in the rows.
            (quoted, '$["a\tb"]', [("flatten",), ("flatten", "--jsonl"), ("search", "--jsonl", "k"),
                                    ("query", "--jsonl", '$["a\tb"][]'), ("jsonpath", "--jsonl", "$['a\tb'][*]")]),
            # No array at PATH: the text is read whole, as without the option.
            (nested, "$.after", [("type",), ("format",), ("query", "$.after[]")]),
        ]
        for f, path, commands in cases:
            for args in commands:
                with self.subTest(path=path, args=args):
                    self.same(list(args), path, f)

    def test_each_element_is_read_as_a_load_reads_it(self):
        # Numbers as written, and a byte-order mark before the text.
        text = '\ufeff{"head": 1.50, "list": [12345678901234567890123, 1.10, {"x": -0.0, "y": 1e400}], "t": 2.0}'
        f = self.write("numbers.json", text)
        for args in [("format",), ("format", "--minify"), ("flatten",), ("query", "$.list[]"), ("stats",),
                     ("validate",), ("jsonpath", "$.list[*]"), ("type",)]:
            with self.subTest(args=args):
                self.same(list(args), "$.list", f)

    def test_comments_and_trailing_commas_under_comments(self):
        text = ('// head\n{"a": 1, /* "items": [ */ "items": [ // the list\n'
                '  {"k": "v", /* ] } " */ "n": [1, 2,]}, // one\n'
                '  2 /* two */, "s//x", [/*[*/],\n'
                '] /* after */, "z": {"y": [],},}\n// tail\n')
        f = self.write("comments.json", text)
        for args in [("type",), ("stats",), ("flatten",), ("flatten", "--jsonl"), ("format", "--minify"), ("format",),
                     ("search", "v"), ("query", "--paths", "$.items[]"), ("get", "$.items[2]"),
                     ("jsonpath", "--jsonl", "$.items[*]"), ("to-csv", "$.items")]:
            with self.subTest(args=args):
                self.assertEqual(run(args[0], "--comments", "--elements", "$.items", *args[1:], f),
                                 run(args[0], "--comments", *args[1:], f))
        # validate reads the text as it is, with or without the option.
        self.assertEqual(run("validate", "--comments", "--elements", "$.items", f), run("validate", "--comments", f))
        bad = self.write("bad.json", '{"items": [1, /* open ]}')
        self.assertEqual(run("type", "--comments", "--elements", "$.items", bad)[0], 1)

    def test_what_cannot_run_element_by_element_is_refused_before_reading(self):
        f = self.write("d.json", self.NESTED)
        p = "--elements '$.data.list': "
        q = p + ("the query does not run element by element: it must start with $.data.list[], $.data.list[N] "
                 "or $.data.list[?FILTER] (one that needs the whole array, or other parts of the document, cannot)")
        cases = [
            (("query", "$.data.list | length"), 1, q),
            (("query", "$.data.list | map(.id)"), 1, q),
            (("query", "$.data.list.length"), 1, q),
            (("query", "$.shop.name"), 1, q),
            (("get", "$.data.list"), 1, p + "the path does not go into one of the array's elements (it must start with PATH[N])"),
            (("get", "$.shop"), 1, p + "the path does not go into one of the array's elements (it must start with PATH[N])"),
            (("to-csv", "$.shop.tags"), 1, p + "to-csv streams the array at PATH itself: give the same PATH to both"),
            (("format", "--sort-keys"), 1,
             p + "--sort-keys may put keys after the array before it; it goes with --elements '$' only"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                self.assertFails(run(args[0], "--elements", "$.data.list", *args[1:], f), status, message)
        self.assertEqual(run("search", "--elements", "$.data.list", "--key", "LIST", "-y", f),
                         (2, "", "kivrane: " + p + "the pattern finds a key on the way to the array, whose value "
                          "would be the whole array\n"))
        self.assertFails(run("to-csv", "--elements", "$.data.list", "$.data.list", stdin=self.NESTED), 1,
                         p + "to-csv reads its input twice (the columns first, then the rows): it needs a FILE, not a pipe")
        self.assertFails(run("type", "--elements", "$[0]", f), 1,
                         "--elements takes the path of an array by its keys, as $.items or $[\"a b\"].list, not '$[0]'")
        j = p + ("the expression does not run element by element: it must start with $['data']['list'][*], "
                 "$['data']['list'][N] or $['data']['list'][?FILTER] (the array's path in any notation, one "
                 "selector; none that needs the whole array, as a slice or a negative index, or the document, as $ "
                 "inside a filter)")
        for expr in ["$.data.list[-1]", "$.data.list[0:2]", "$.data.list[0,1]", "$.data.list", "$..list[*]",
                     "$.data.list[?@.price > $.data.first]", "$.data.list[*][?@ == $.shop]", "$.shop.tags[*]",
                     "$.data.list[*].length()"]:
            with self.subTest(expr=expr):
                rc, out, err = run("jsonpath", "--elements", "$.data.list", expr, f)
                if expr.endswith("length()"): # no such expression: refused as without the option
                    self.assertEqual((rc, out, err), run("jsonpath", expr, f))
                else:
                    self.assertFails((rc, out, err), 1, j)
        for command, args, message in [
                ("format", ("--lines",), "--elements and --lines do not combine"),
                ("format", ("--check",), "--elements and --check do not combine"),
                ("format", ("-i",), "--elements and --in-place do not combine"),
                ("type", ("-s",), "--elements and --slurp do not combine"),
                ("query", ("-n", "$[]"), "--elements and --null-input do not combine"),
                ("stats", ("--slurp",), "--elements and --slurp do not combine"),
                ("flatten", ("--json5",), "--elements and --json5 do not combine"),
                ("set", ("--query", "$[]", "1"), "unknown option '--elements'")]:
            with self.subTest(command=command, args=args):
                self.assertFails(run(command, "--elements", "$", *args, f), 2, message)

    def test_syntax_errors_are_placed_in_the_whole_text(self):
        texts = [
            '{"items":[1 2]}', '{"items":[1,]}', '{"items":[,1]}', '{"items":[1', '{"items":[1,2}',
            '{"items":[tru]}', '{"items":[tru', '{"items":[1.]}', '{"items":[-]}', '{"items":[01]}',
            '{"items":[{"a":1 "b":2}]}', '{"items":[{"a":1}}', '{"items":[1]}x', '{"items":[1],}',
            '{"x" 1,"items":[1]}', '{"items":["a\\u00zz"]}', '{"items":["\u00e9", \u00e9]}',
            '{"items":[1,\n2,\n{"a":[1,2,}]}', '{"items":[]   ,"b":[1,]}', '{"items":["abc',
            '{"items":[[1,2],[3,}]]}', '{"items":[1,,2]}', '{"items":[1x]}', '{"items":',
            '{"items":[{"a":[1,{"b":2]}]}', '{"a":{"b":[1]},"items":[1,{"q":[}]}', '{"items":[1,\r\n  nul]}',
            '{"items":[1]} {"b":[1,]}', '{"items":[1]}\n[2,\n3 4]', '{"a":1}\n {"items":[1,\n2 3]}', '{"items":[1]}}',
        ]
        for i, text in enumerate(texts):
            f = self.write("e%d.json" % i, text)
            for args in [("type",), ("validate",), ("validate", "--json"), ("get", "$.items[0]"),
                         ("query", "$.items[]"), ("format",)]:
                with self.subTest(text=text, args=args):
                    whole = run(*args, f)
                    self.assertNotEqual(whole[0], 0)
                    rc, out, err = run(args[0], "--elements", "$.items", *args[1:], f)
                    self.assertEqual((rc, err), whole[::2])
                    # Elements before the bad place may have been printed.
                    self.assertTrue(whole[1].startswith(out) or args[0] in ("query", "format"), out)
        # A NUL byte is reported first, wherever it is, as a load reports it.
        f = self.write("nul.json", b'{"items":[1 2, 3, "a\0"]}')
        self.assertEqual(run("type", "--elements", "$.items", f), run("type", f))

    def test_the_array_streams_in_constant_memory(self):
        # The tool's static tables take about 270 MB of address space: the
        # limit leaves it 64 MB more, far less than the text a load reads.
        gen = os.path.join(os.path.dirname(KIVRANE), "..", "bench", "gen")
        if sanitized():
            self.skipTest("the sanitizers reserve address space of their own")
        if not os.path.exists(gen):
            self.skipTest("no generator built")
        static = int(subprocess.run(["size", KIVRANE], capture_output=True, text=True).stdout.split("\n")[1].split()[3])
        limit = static + (64 << 20)

        def limited():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        commands = [
            ("validate",), ("query", "$.records[?.price > 998].id"), ("search", "--value", "foxtrot 519"),
            ("type",), ("stats",), ("jsonpath", "$.records[?@.price > 998].id"), ("flatten", "--jsonl"),
        ]
        for args in commands:
            with self.subTest(args=args):
                feed = subprocess.Popen([gen, "records", "100M"], stdout=subprocess.PIPE)
                p = subprocess.run([KIVRANE, args[0], "--elements", "$.records", *args[1:]], stdin=feed.stdout,
                                   capture_output=True, preexec_fn=limited, timeout=120)
                feed.stdout.close()
                feed.wait()
                self.assertEqual((p.returncode, p.stderr), (0, b""), args)
                self.assertTrue(p.stdout, args)
        feed = subprocess.Popen([gen, "records", "100M"], stdout=subprocess.PIPE)
        p = subprocess.run([KIVRANE, "validate"], stdin=feed.stdout, capture_output=True, preexec_fn=limited,
                           timeout=120)
        feed.stdout.close()
        feed.wait()
        self.assertNotEqual(p.returncode, 0) # a load of the same text does not fit
        # The records one a line (each element printed as it streams), then
        # --lines on them under the same limit.
        lines = os.path.join(self.dir, "records.jsonl")
        with open(lines, "wb") as out:
            feed = subprocess.Popen([gen, "records", "100M"], stdout=subprocess.PIPE)
            p = subprocess.run([KIVRANE, "query", "--elements", "$.records", "$.records[]"], stdin=feed.stdout,
                               stdout=out, stderr=subprocess.PIPE, preexec_fn=limited, timeout=120)
            feed.stdout.close()
            feed.wait()
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        for args in [("to-csv", "--lines"), ("validate", "--lines"), ("query", "--lines", "$.id")]:
            with self.subTest(args=args):
                p = subprocess.run([KIVRANE, *args, lines], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   preexec_fn=limited, timeout=120)
                self.assertEqual((p.returncode, p.stderr), (0, b""), args)

    def test_many_pieces_of_input_give_the_same_bytes(self):
        # The input is read 1 MiB at a time: elements across the pieces' ends,
        # one larger than a piece, and a syntax error far in.
        items = [{"i": i, "s": "v%d \u00e9\"" % i, "t": [i, None]} for i in range(60000)]
        items.insert(30000, {"big": "x" * (3 << 20), "i": -1})
        text = json.dumps({"head": {"n": 1}, "items": items, "tail": [True]})
        f = self.write("many.json", text)
        bad = self.write("bad.json", text[:len(text) - 4000] + "}" + text[len(text) - 3999:])
        commands = [("query", "--paths", "$.items[?.i > 59990].s"), ("search", "--value", "v5999"), ("stats",),
                    ("jsonpath", "--jsonl", "$.items[?@.i > 59990].t[0]"), ("flatten",),
                    ("validate",), ("flatten", "--jsonl"), ("format", "--minify"), ("format", "--tab"), ("get", "$.items[45000].s"),
                    ("to-csv", "$.items"), ("type",)]
        for args in commands:
            with self.subTest(args=args):
                whole = run(*args, f)
                self.assertEqual(whole[0], 0)
                self.assertEqual(run(args[0], "--elements", "$.items", *args[1:], f), whole)
                rc, out, err = run(args[0], "--elements", "$.items", *args[1:], bad)
                self.assertEqual((rc, err), run(*args, bad)[::2])

    def test_every_text_of_an_input_in_turn(self):
        text = ('{"items": [1, {"k": "v"}], "n": 1}\n{"other": true}  [3]\n{"items": []} "s" 7\n'
                '{"x": {"k": 2}, "items": [{"k": [null, {}]}], "y": "k"}')
        f = self.write("texts.json", text)
        for args in [("type",), ("stats",), ("flatten",), ("flatten", "--jsonl"), ("format", "--minify"), ("format",),
                     ("search", "k"), ("search", "--jsonl", "nothing"), ("query", "$.items[]"), ("get", "$.items[1]"),
                     ("jsonpath", "--jsonl", "$.items[*]"), ("jsonpath", "-e", "$.items[*].zz"), ("validate",),
                     ("to-csv", "$.items")]:
            with self.subTest(args=args):
                self.assertEqual(run(args[0], "--elements", "$.items", *args[1:], f), run(*args, f))
                if args[0] != "to-csv": # which needs a FILE it can read twice
                    self.assertEqual(run(args[0], "--elements", "$.items", *args[1:], stdin=text),
                                     run(*args, stdin=text))
        for text in ["", " \n ", "\ufeff"]:
            f = self.write("empty.json", text)
            for args in [("type",), ("search", "k"), ("query", "$.items[]"), ("jsonpath", "$.items[*]")]:
                with self.subTest(text=text, args=args):
                    self.assertEqual(run(args[0], "--elements", "$.items", *args[1:], f), run(*args, f))

    def test_strings_that_hold_brackets_quotes_and_backslashes(self):
        # Runs of backslashes and escaped quotes at every place of a 64-byte
        # block, brackets inside strings, a backslash outside any string.
        items = []
        for pad in range(70):
            for run_ in (1, 2, 3, 4):
                items.append({"p": "x" * pad, "s": "\\" * run_ + '"]}[{' + "\\" * (run_ - 1) + '"', "n": [pad, {}]})
        f = self.write("esc.json", json.dumps({"items": items, "after": "]"}))
        for args in [("type",), ("stats",), ("query", "--paths", "$.items[?.n[0] > 60].s"), ("flatten", "--jsonl")]:
            with self.subTest(args=args):
                self.same(list(args), "$.items", f)
        for i, text in enumerate(['{"items":[{"a":1},\\{"b":"]"}]}', '{"items":[{"a":[1,\\"]"]}]}',
                                  '{"items":[{"a":"' + "y" * 61 + '\\\\"},\\]}']):
            f = self.write("bad%d.json" % i, text)
            for args in [("type",), ("query", "$.items[]")]:
                with self.subTest(text=text, args=args):
                    whole = run(*args, f)
                    rc, out, err = run(args[0], "--elements", "$.items", *args[1:], f)
                    self.assertEqual((rc, err), whole[::2])
                    if args[0] == "type": # query streams the results before the bad place
                        self.assertEqual(out, "")

    def test_deep_elements_and_a_pretty_form_past_its_bound(self):
        # An element nested a million levels deep: read, walked and written
        # as without the option; its pretty form (quadratic in the depth)
        # refused with the same message, measured before it is written.
        d = 1000000
        f = self.write("deep.json", '{"items":[1,' + "[" * d + "]" * d + ',{"a":' + "[" * d + '"x"' + "]" * d + "}]}")
        for args in [("type",), ("stats",), ("validate",), ("search", "x"), ("query", "$.items[2].a"),
                     ("jsonpath", "$.items[*]"), ("format", "--minify"), ("format", "--force", "--indent", "0")]:
            with self.subTest(args=args):
                self.same(list(args), "$.items", f)
        rc, out, err = run("format", "--elements", "$.items", f)
        self.assertEqual((rc, err), run("format", f)[::2])
        self.assertIn("the pretty form would pass 1,073,741,824 bytes", err)
        self.assertLess(len(out), 1 << 20) # what came before the element, no more
        for args in [("query", "--pretty", "$.items[]"), ("jsonpath", "--pretty", "$.items[*]"),
                     ("get", "--pretty", "$.items[2]")]:
            with self.subTest(args=args):
                rc, out, err = run(args[0], "--elements", "$.items", *args[1:], f)
                self.assertEqual((rc, err), run(*args, f)[::2])
                self.assertLess(len(out), 1 << 20)

    def test_several_files_are_named_as_without_the_option(self):
        a = self.write("a.json", '{"list": [1, {"k": "v"}]}')
        b = self.write("b.json", '{"list": [], "k": "w"}')
        for args in [("type",), ("stats",), ("validate",), ("search", "--jsonl", "k"), ("search", "v"),
                     ("query", "$.list[]"), ("flatten",), ("jsonpath", "$.list[*]"), ("format",), ("format", "--minify"),
                     ("get", "$.list[1].k")]:
            with self.subTest(args=args):
                self.assertEqual(run(args[0], "--elements", "$.list", *args[1:], a, b), run(*args, a, b))
                self.assertEqual(run(args[0], "-j", "4", "--elements", "$.list", *args[1:], b, a, b),
                                 run(*args, b, a, b))

    def test_to_csv_of_lines_from_a_file_reads_it_twice_for_the_same_text(self):
        text = '{"a":1,"b":"x,y"}\n\nnot json\n[1]\n{"c":[1,2],"a":2.50}\n{}\n'
        f = self.write("l.jsonl", text)
        for args in [(), ("--strict",), ("--tsv",)]:
            with self.subTest(args=args):
                from_pipe = run("to-csv", "--lines", *args, stdin=text)
                rc, out, err = run("to-csv", "--lines", *args, f)
                self.assertEqual((rc, out, err), (from_pipe[0], from_pipe[1], from_pipe[2].replace("standard input", f)))
        self.assertEqual(run("to-csv", "--lines", f)[1], 'a,b,c\n1,"x,y",\n2.5,,"[1,2]"\n,,\n')


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    KIVRANE = os.path.abspath(sys.argv[1])
    EXAMPLES = os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
