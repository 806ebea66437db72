"""End-to-end tests of the kivrane tool: exit status, standard output and
error, and the atomic in-place write.

Usage: test_cli.py PATH_TO_KIVRANE EXAMPLES_DIR [unittest options]
"""

import json
import os
import resource
import stat
import subprocess
import sys
import tempfile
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
            (("diff",), "missing OTHER_FILE"),
            (("search", "--key"), "missing PATTERN"),
            (("get", "--json", "$", f), "unknown option '--json'"),
            (("format", "--sorted", "--in-place", f), "unknown option '--in-place'"),
            (("get", "$", f, "extra"), "too many arguments, from 'extra' on"),
            (("type", f, f), "too many arguments"),
            (("set", "-i", "$.a", "1"), "--in-place needs a FILE"),
            (("delete", "--in-place", "$.a", "-"), "--in-place needs a FILE"),
            (("diff", "-"), "standard input can be only one of the two inputs"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assertFails(run(*args, stdin=DOC), 2, message)

    def test_help_and_version(self):
        rc, out, err = run("--help")
        self.assertEqual((rc, err), (0, ""))
        commands = ["type", "get", "set", "delete", "format", "validate", "diff", "merge",
                    "to-csv", "from-csv", "flatten", "search", "stats", "query"]
        listed = [line.split()[0] for line in out.splitlines() if line.startswith("  ") and not line.startswith("   ")]
        self.assertEqual(listed[:len(commands)], commands)
        for command in commands:
            with self.subTest(command=command):
                for args in ((command, "--help"), (command, "-h"), ("help", command)):
                    rc, out, err = run(*args)
                    self.assertEqual((rc, err), (0, ""))
                    self.assertTrue(out.startswith("Usage: kivrane %s " % command), out)
        rc, out, err = run("--version")
        self.assertEqual((rc, err), (0, ""))
        self.assertRegex(out, r"^kivrane \d+\.\d+\.\d+\n$")


class Inputs(Case):
    def test_bad_inputs_exit_1_with_one_line(self):
        missing = os.path.join(self.dir, "missing.json")
        nul = self.write("nul.json", b'{"a":1}\0garbage')
        cases = [
            (("type", missing), "", "cannot open %s: No such file or directory" % missing),
            (("type", self.dir), "", "cannot read %s: Is a directory" % self.dir),
            (("type",), '{"a":', "standard input: parse error: unexpected end of data (line 1 col 6)"),
            (("type", "-"), "", "standard input: parse error: input length is 0 (line 1 col 1)"),
            (("type", nul), "", "%s: NUL byte at offset 7 (not a text)" % nul),
            (("diff", missing), DOC, "cannot open %s: No such file or directory" % missing),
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
            (("query", "--raw", "$.a[]"), DOC, '[1,"two",null]\n'),
            (("query", "$.b.z"), DOC, ""),
            (("query", "--raw", "$.b.z"), DOC, "[]\n"),
            (("query", "$.b"), DOC, '{"y":2,"x":1}\n'),
            (("to-csv",), '[{"a":1,"b":"x,y"},{"b":true}]', 'a,b\n1,"x,y"\n,true\n'),
            (("to-csv", "$.r"), '{"r":[{"a":1}]}', "a\n1\n"),
            (("to-csv",), "[]", ""),
            (("from-csv", "--minify"), "a,b\n1,x\n", '[{"a":1,"b":"x"}]\n'),
            (("from-csv",), "a\n1\n", '[\n    {\n        "a": 1\n    }\n]\n'),
            (("flatten",), DOC, '{"b.y":2,"b.x":1,"a[0]":1,"a[1]":"two","a[2]":null}\n'),
            (("search", "tw"), DOC, '$.a[1]\t\t"two"\n'),
            (("search", "--key", "b"), DOC, '$.b\tb\t{"y":2,"x":1}\n'),
            (("search", "--value", "b"), DOC, ""),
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
                self.assertEqual((rc, out), (1, ""))
                self.assertTrue(err.startswith("kivrane: " + message) and err.count("\n") == 1, err)

    def test_validate_reports_and_exits_by_verdict(self):
        rc, out, err = run("validate", stdin=DOC)
        self.assertEqual((rc, err), (0, ""))
        report = json.loads(out)
        self.assertEqual([e["rule"] for e in report],
                         ["syntax", "root", "trailing", "duplicate-keys", "number-range", "depth"])
        self.assertTrue(all(e["ok"] for e in report))
        rc, out, err = run("validate", stdin='{"a":1,"a":2}')
        self.assertEqual((rc, err), (1, "kivrane: duplicate key: a\n"))
        self.assertEqual([e["rule"] for e in json.loads(out) if not e["ok"]], ["duplicate-keys"])

    def test_diff_and_merge_against_a_second_file(self):
        other = self.write("other.json", '{"b":{"y":3,"x":1},"c":true}')
        rc, out, err = run("diff", other, stdin=DOC)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, 'changed\t$.b.y\t2\t3\nremoved\t$.a\t[1,"two",null]\t\nadded\t$.c\t\ttrue\n')
        rc, out, err = run("diff", "--json", other, stdin=DOC)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(json.loads(out), [
            {"type": "changed", "path": "$.b.y", "a": "2", "b": "3"},
            {"type": "removed", "path": "$.a", "a": '[1,"two",null]', "b": ""},
            {"type": "added", "path": "$.c", "a": "", "b": "true"},
        ])
        self.assertEqual(run("diff", "--json", "-", self.write("same.json", DOC), stdin=DOC), (0, "[]\n", ""))
        self.assertEqual(run("merge", "--minify", other, stdin=DOC),
                         (0, '{"b":{"y":3,"x":1},"a":[1,"two",null],"c":true}\n', ""))
        rc, out, err = run("diff", self.write("bad.json", "{"), stdin=DOC)
        self.assertEqual((rc, out), (1, ""))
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
        return sorted(set(os.listdir(self.dir)) - {"doc.json", "link.json", "patch.json"})

    def test_success_replaces_the_file_and_keeps_its_mode_and_owner(self):
        f = self.write("doc.json", self.ORIGINAL, mode=0o640)
        if os.geteuid() == 0:
            os.chown(f, 1234, 1234)
        owner = os.stat(f).st_uid, os.stat(f).st_gid
        for args, expected in [
            (("set", "-i", "--minify", "$.n", "2"), '{"keep":"this layout","n":2}\n'),
            (("delete", "--in-place", "--minify", "$.keep"), '{"n":2}\n'),
            (("merge", "-i", "--minify", self.write("patch.json", '{"n":null,"m":[1]}')), '{"n":null,"m":[1]}\n'),
        ]:
            with self.subTest(args=args):
                self.assertEqual(run(*args, f), (0, "", ""))
                self.assertEqual(self.read(f).decode(), expected)
        self.assertEqual(stat.S_IMODE(os.stat(f).st_mode), 0o640)
        self.assertEqual((os.stat(f).st_uid, os.stat(f).st_gid), owner)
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
        for args in [("set", "-i", "$.n.deeper", "1"), ("delete", "-i", "$.missing"), ("set", "-i", "$.n", "{")]:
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
        self.assertRegex(err, r"^kivrane: cannot write .*: File too large\n$")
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
        self.assertIn("cannot create a temporary file in", err)
        self.assertEqual(self.read(f), self.ORIGINAL.encode())


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    KIVRANE = os.path.abspath(sys.argv[1])
    EXAMPLES = os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
