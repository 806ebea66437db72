"""The kivrane package against the library: strings in and out, every failure
raised as kivrane.Error with the library's message, and the library search."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import kivrane

DOC = '{"b":{"y":2,"x":1},"a":[1,"two",null]}'
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(kivrane.__file__)))


class Documents(unittest.TestCase):
    def setUp(self):
        kivrane.parse(DOC)

    def test_reading_and_editing(self):
        self.assertEqual(kivrane.root_type(), "object")
        self.assertEqual(kivrane.get("$.a[1]"), '"two"')
        kivrane.set("$.b.z", '{"deep":[true]}')
        kivrane.delete("$.a")
        self.assertEqual(kivrane.format("minify"), '{"b":{"y":2,"x":1,"z":{"deep":[true]}}}')
        self.assertEqual(kivrane.format("sorted"), '{"b":{"x":1,"y":2,"z":{"deep":[true]}}}')
        self.assertEqual(kivrane.format(), kivrane.format("pretty"))
        self.assertTrue(kivrane.format().startswith('{\n    "b": {'))

    def test_parse_file(self):
        path = os.path.join(PACKAGE_ROOT, "..", "..", "examples", "store.json")
        kivrane.parse_file(path)
        self.assertEqual(kivrane.get("$.items[0].id"), "101")

    def test_text_beyond_ascii_round_trips(self):
        kivrane.parse('{"k":"Tom\\u00e1s \u20ac \U0001f600"}')
        self.assertEqual(kivrane.get("$.k"), '"Tom\u00e1s \u20ac \U0001f600"')
        kivrane.set("$.\u00e9t\u00e9", '"\u00e0"')
        self.assertEqual(kivrane.get("$.\u00e9t\u00e9"), '"\u00e0"')

    def test_failures_raise_the_library_message(self):
        cases = [
            (lambda: kivrane.parse("{"), "parse error: unexpected end of data (line 1 col 2)"),
            (lambda: kivrane.parse_file("/nonexistent/x.json"), "cannot open file: /nonexistent/x.json"),
            (lambda: kivrane.get("$.missing"), "path not found: $.missing"),
            (lambda: kivrane.get("a"), "path must start with '$': a"),
            (lambda: kivrane.set("$.a", "abc"), "value: unexpected character, expected a JSON value"),
            (lambda: kivrane.delete("$"), "cannot delete root '$'"),
            (lambda: kivrane.format("PRETTY"), "unknown format mode: PRETTY (use pretty|minify|sorted)"),
            (lambda: kivrane.query(""), "empty query"),
            (lambda: kivrane.query_raw("$.a b"), "query: trailing garbage near: "),
        ]
        for call, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(kivrane.Error) as caught:
                    call()
                self.assertTrue(str(caught.exception).startswith(message), str(caught.exception))
                self.assertEqual(kivrane.last_error(), str(caught.exception))
        # Failures change nothing.
        self.assertEqual(kivrane.format("minify"), DOC)

    def test_arguments_the_library_cannot_take(self):
        with self.assertRaises(ValueError):
            kivrane.set("$.a", '"x\0y"')
        with self.assertRaises(TypeError):
            kivrane.get(3)
        self.assertEqual(kivrane.format("minify"), DOC)
        self.assertEqual(kivrane.get(b"$.b.y"), "2")


class Analyses(unittest.TestCase):
    def setUp(self):
        kivrane.parse(DOC)

    def test_validate_gives_the_report_and_leaves_the_document(self):
        report = kivrane.validate('{"a":1,"a":2}')
        self.assertEqual([(e["rule"], e["ok"]) for e in report], [
            ("syntax", True), ("root", True), ("trailing", True),
            ("duplicate-keys", False), ("number-range", True), ("depth", True)])
        self.assertEqual(report[3]["detail"], "duplicate object key")
        self.assertEqual(kivrane.last_error(), "duplicate key: a")
        self.assertTrue(all(e["ok"] for e in kivrane.validate("[1]")))
        self.assertEqual(kivrane.last_error(), "")
        syntax = kivrane.validate("[1,]")[0]
        self.assertEqual((syntax["ok"], syntax["line"]), (False, 1))
        self.assertEqual(kivrane.format("minify"), DOC)

    def test_diff_and_merge(self):
        self.assertEqual(kivrane.diff('{"b":{"y":3,"x":1},"c":true}'), [
            kivrane.DiffEntry("$.b.y", "changed", "2", "3"),
            kivrane.DiffEntry("$.a", "removed", '[1,"two",null]', ""),
            kivrane.DiffEntry("$.c", "added", "", "true"),
        ])
        self.assertEqual(kivrane.diff(DOC), [])
        with self.assertRaises(kivrane.Error) as caught:
            kivrane.diff("{")
        self.assertTrue(str(caught.exception).startswith("diff target: "))
        kivrane.merge('{"a":null,"b":{"z":0}}')
        self.assertEqual(kivrane.format("minify"), '{"b":{"y":2,"x":1,"z":0},"a":null}')

    def test_csv_both_ways(self):
        kivrane.parse('{"rows":[{"n":1,"s":"a,b"},{"n":2.5,"t":true}],"none":[]}')
        csv = kivrane.to_csv("$.rows")
        self.assertEqual(csv, 'n,s,t\n1,"a,b",\n2.5,,true\n')
        self.assertEqual(kivrane.to_csv("$.none"), "")
        with self.assertRaises(kivrane.Error) as caught:
            kivrane.to_csv()
        self.assertEqual(str(caught.exception), "path $ is not an array")
        kivrane.from_csv(csv)
        self.assertEqual(kivrane.format("minify"), '[{"n":1,"s":"a,b","t":null},{"n":2.5,"s":null,"t":true}]')
        with self.assertRaises(kivrane.Error) as caught:
            kivrane.from_csv("a,b\n")
        self.assertEqual(str(caught.exception), "csv has no data rows")

    def test_flatten_search_stats(self):
        self.assertEqual(json.loads(kivrane.flatten()), {"b.y": 2, "b.x": 1, "a[0]": 1, "a[1]": "two", "a[2]": None})
        kivrane.parse('{"ann":"anna","x":[{"banner":1}]}')
        self.assertEqual(kivrane.search("ann"), [
            kivrane.Hit("$.ann", "ann", '"anna"'),
            kivrane.Hit("$.ann", "", "anna"),
            kivrane.Hit("$.x[0].banner", "banner", "1"),
        ])
        self.assertEqual(kivrane.search("ann", "value"), [kivrane.Hit("$.ann", "", "anna")])
        with self.assertRaises(kivrane.Error) as caught:
            kivrane.search("ann", "Key")
        self.assertEqual(str(caught.exception), "unknown search mode: Key (use key|value|both)")
        self.assertEqual(kivrane.stats(), {"bytes": 33, "depth": 4, "keys": 3, "numbers": 1,
                                           "strings": 1, "arrays": 1, "objects": 2})


class Queries(unittest.TestCase):
    def test_results_with_paths(self):
        kivrane.parse(DOC)
        self.assertEqual(kivrane.query("$.a[]"), [
            kivrane.QueryResult("$.a[0]", "1"),
            kivrane.QueryResult("$.a[1]", '"two"'),
            kivrane.QueryResult("$.a[2]", "null"),
        ])
        self.assertEqual(kivrane.query_raw("$.a[]"), '[1,"two",null]')
        self.assertEqual(kivrane.query("$.nothing"), [])

    def test_values_come_whole_at_any_size_and_depth(self):
        long = "x" * 20000
        deep = "[" * 5000 + "]" * 5000
        kivrane.parse(json.dumps({"a": [long, {"q": "a,\"]"}]}))
        self.assertEqual([r.value for r in kivrane.query("$.a[]")],
                         [json.dumps(long), '{"q":"a,\\"]"}'])
        kivrane.parse("[%s,1]" % deep)
        self.assertEqual([r.value for r in kivrane.query("$[]")], [deep, "1"])


class Loading(unittest.TestCase):
    """Each case imports the package in a fresh interpreter."""

    SCRIPT = "import kivrane; kivrane.parse('[1]'); print(kivrane._lib._name, kivrane.root_type())"

    def import_package(self, pythonpath, library=None):
        env = {k: v for k, v in os.environ.items() if k != "KIVRANE_LIBRARY"}
        env["PYTHONPATH"] = pythonpath
        if library:
            env["KIVRANE_LIBRARY"] = library
        return subprocess.run([sys.executable, "-c", self.SCRIPT], env=env, cwd=pythonpath,
                              capture_output=True, text=True, timeout=60)

    def test_an_explicit_library_that_is_missing_is_an_import_error(self):
        p = self.import_package(PACKAGE_ROOT, "/nonexistent/libkivrane.so")
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("ImportError: kivrane: cannot load KIVRANE_LIBRARY=/nonexistent/libkivrane.so", p.stderr)

    def test_a_library_next_to_the_package_is_found(self):
        library = os.environ.get("KIVRANE_LIBRARY")
        if not library:
            self.skipTest("KIVRANE_LIBRARY names no library to copy")
        with tempfile.TemporaryDirectory() as tmp:
            shutil.copytree(os.path.join(PACKAGE_ROOT, "kivrane"), os.path.join(tmp, "kivrane"))
            inside = os.path.join(tmp, "kivrane", "libkivrane.so")
            shutil.copy(library, inside)
            p = self.import_package(tmp)
            self.assertEqual((p.returncode, p.stdout), (0, inside + " array\n"), p.stderr)


if __name__ == "__main__":
    unittest.main()
