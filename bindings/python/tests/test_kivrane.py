"""The kivrane package against the library: strings in and out, every failure
raised as kivrane.Error with the library's message, and the library search."""

import builtins
import gc
import inspect
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
import warnings

import kivrane

DOC = '{"b":{"y":2,"x":1},"a":[1,"two",null]}'
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(kivrane.__file__)))
SOURCE_ROOT = os.path.dirname(os.path.dirname(PACKAGE_ROOT))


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

    def test_write_value_writes_the_value_at_a_path_in_a_style(self):
        kivrane.parse('{"a":{"z":[1,"two"],"b":true}}')
        with tempfile.TemporaryDirectory() as tmp:
            name = os.path.join(tmp, "v.json")
            for style, want in [(None, '[\n    1,\n    "two"\n]'), ("minify,newline", '[1,"two"]\n')]:
                kivrane.write_value(name, "$.a.z", style)
                with open(name) as f:
                    self.assertEqual(f.read(), want)
            with self.assertRaises(kivrane.Error) as caught:
                kivrane.write_value(name, "$.nope")
            self.assertIn("path not found: $.nope", str(caught.exception))

    def test_parse_from_a_descriptor_or_a_file_object(self):
        r, w = os.pipe()
        os.write(w, b'{"piped": [1, 2]}')
        os.close(w)
        kivrane.parse_fd(r)
        os.close(r)
        self.assertEqual(kivrane.get("$.piped[1]"), "2")
        with tempfile.TemporaryFile("w+") as f:
            f.write("# a header line\n[true]")
            f.seek(0)
            f.readline()  # the rest of the file is the text
            kivrane.parse_fd(f)
        self.assertEqual(kivrane.format("minify"), "[true]")
        for text, message in ((b"[1]\0", "NUL byte at offset 3 (not a text)"), (b"[1,", "parse error: ")):
            with self.subTest(text=text), tempfile.TemporaryFile() as f:
                f.write(text)
                f.seek(0)
                with self.assertRaises(kivrane.Error) as caught:
                    kivrane.parse_fd(f)
                self.assertTrue(str(caught.exception).startswith(message), str(caught.exception))
        self.assertEqual(kivrane.format("minify"), "[true]")
        with tempfile.TemporaryFile() as f:
            f.write(b'{"k":1,"k":2}')
            f.seek(0)
            self.assertEqual(kivrane.validate_fd(f), kivrane.validate('{"k":1,"k":2}'))
            f.seek(0)
            f.write(b"[1]\0")
            f.truncate()
            f.seek(0)
            with self.assertRaisesRegex(kivrane.Error, "NUL byte at offset 3"):
                kivrane.validate_fd(f)

    def test_a_descriptor_no_c_int_holds_is_refused_not_cut(self):
        # Cut to 32 bits each would name a descriptor that is open here (1, 3, ...).
        class Source:
            def __init__(self, fd):
                self.fd = fd

            def fileno(self):
                return self.fd

            def flush(self):
                pass

            def seekable(self):
                return False

        calls = [("parse_fd", kivrane.parse_fd), ("validate_fd", kivrane.validate_fd),
                 ("write", kivrane.write), ("write_value", lambda fd: kivrane.write_value(fd, "$")),
                 ("write_csv", lambda fd: kivrane.write_csv(fd, "$.a")), ("read_csv", kivrane.read_csv)]
        for fd in (2 ** 32 + 1, 2 ** 32 + 3, 2 ** 31, -2 ** 31 - 1, 2 ** 64):
            for name, call in calls:
                for source in (fd, Source(fd)):
                    with self.subTest(call=name, fd=fd, file_object=source is not fd):
                        with self.assertRaisesRegex(OverflowError, "descriptor %d is outside" % fd):
                            call(source)
        self.assertEqual(kivrane.format("minify"), DOC)
        # The ends of the range reach the library, which names the fault.
        for fd in (2 ** 31 - 1, -2 ** 31):
            with self.subTest(fd=fd), self.assertRaisesRegex(kivrane.Error, "^bad file descriptor: %d$" % fd):
                kivrane.write(fd)

    def test_write_and_save_in_every_style(self):
        styles = [(None, kivrane.format("pretty")), ("minify", DOC), ("sorted", kivrane.format("sorted")),
                  ("minify,newline", DOC + "\n"), ("pretty,indent=1", '{\n "b": {\n  "y": 2,')]
        with tempfile.TemporaryDirectory() as tmp:
            name = os.path.join(tmp, "doc.json")
            for style, want in styles:
                with self.subTest(style=style):
                    kivrane.write(name, style)
                    with open(name) as f:
                        self.assertTrue(f.read().startswith(want))
                    kivrane.save(name, style)
                    with open(name) as f:
                        self.assertTrue(f.read().startswith(want))
            os.chmod(name, 0o640)
            kivrane.save(name, "minify")
            self.assertEqual(os.stat(name).st_mode & 0o777, 0o640)
            with open(name, "a") as f:
                f.write("x")
                kivrane.write(f, "minify")
            with open(name) as f:
                self.assertEqual(f.read(), DOC + "x" + DOC)
            # A failed save leaves the file as it was, and nothing beside it.
            for bad in (lambda: kivrane.save(name, "pretty,minify"), lambda: (kivrane.unload(), kivrane.save(name))):
                with self.assertRaises(kivrane.Error):
                    bad()
                with open(name) as f:
                    self.assertEqual(f.read(), DOC + "x" + DOC)
            self.assertEqual(os.listdir(tmp), ["doc.json"])
            with self.assertRaises(FileNotFoundError) as caught:
                kivrane.parse(DOC)
                kivrane.save(os.path.join(tmp, "none", "doc.json"))
            self.assertEqual(caught.exception.filename, os.path.join(tmp, "none", "doc.json"))

    def test_format_beyond_the_output_ceiling_comes_whole(self):
        big = "x" * (65 << 20)
        kivrane.parse('["%s"]' % big)
        text = kivrane.format("minify")
        self.assertEqual(len(text), len(big) + 4)
        self.assertTrue(text.startswith('["xxx') and text.endswith('xx"]'))
        with self.assertRaises(kivrane.Error) as caught:
            kivrane.get("$")
        self.assertEqual(str(caught.exception), "output too large (>64MB)")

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

    def test_csv_typed_as_json_literals(self):
        kivrane.from_csv("zip,n\n02134,1.0\n", json_types=True)
        self.assertEqual(kivrane.format("minify"), '[{"zip":"02134","n":1.0}]')
        kivrane.from_csv("zip,n\n", json_types=True)
        self.assertEqual(kivrane.format("minify"), "[]")

    def test_csv_with_another_delimiter(self):
        doc = '[{"a":1,"b":"x;y","c":"t\\tu","d":"q\\"r"}]'
        for delimiter, table in ((";", 'a;b;c;d\n1;"x;y";t\tu;"q""r"\n'),
                                 ("\t", 'a\tb\tc\td\n1\tx;y\t"t\tu"\t"q""r"\n'),
                                 (b"|", 'a|b|c|d\n1|x;y|t\tu|"q""r"\n')):
            with self.subTest(delimiter=delimiter):
                kivrane.parse(doc)
                self.assertEqual(kivrane.to_csv(delimiter=delimiter), table)
                kivrane.from_csv(table, json_types=True, delimiter=delimiter)
                self.assertEqual(kivrane.format("minify"), doc)
                with tempfile.TemporaryDirectory() as tmp:
                    name = os.path.join(tmp, "t.csv")
                    self.assertEqual(kivrane.write_csv(name, delimiter=delimiter), 1)
                    kivrane.read_csv(name, json_types=True, delimiter=delimiter)
                    self.assertEqual(kivrane.format("minify"), doc)
        for bad in (";;", "", "\u00e9", "\0"):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                kivrane.to_csv(delimiter=bad)
        for bad in ('"', "\n", "x", "7"):
            with self.subTest(bad=bad), self.assertRaises(kivrane.ArgumentError) as caught:
                kivrane.from_csv("a\n1\n", delimiter=bad)
            self.assertTrue(str(caught.exception).startswith("bad delimiter: byte 0x"), str(caught.exception))
        self.assertEqual(kivrane.format("minify"), doc)  # the document stays

    def test_read_styles(self):
        kivrane.parse("{a:1, // note\n b:'x',}", style="json5")
        self.assertEqual(kivrane.format("minify"), '{"a":1,"b":"x"}')
        with tempfile.TemporaryFile() as f:
            f.write(b'\xef\xbb\xbf[1,/* c */]')
            f.seek(0)
            kivrane.parse_fd(f, style="bom,comments")
        self.assertEqual(kivrane.format("minify"), "[1]")
        with self.assertRaises(kivrane.Error) as caught:
            kivrane.parse("[1]", style="yaml")
        self.assertEqual(str(caught.exception), "unknown read style word: yaml (use bom|comments|json5)")

    def test_pointers(self):
        kivrane.parse('{"a/b":[1,{"0":"x"}]}')
        self.assertEqual(kivrane.pointer_get("/a~1b/1/0"), '"x"')
        self.assertEqual(kivrane.pointer_path("/a~1b/1/0"), "$.a/b[1].0")
        with self.assertRaises(kivrane.Error) as caught:
            kivrane.pointer_get("/a~1b/2")
        self.assertEqual(str(caught.exception), "pointer /a~1b/2 not found")

    def test_flatten_and_back(self):
        kivrane.parse('{"a":{"x":[],"y":{}},"$":1,"b.c":[1]}')
        flat = kivrane.flatten(keep_empty=True)
        self.assertEqual(flat, '{"a.x":[],"a.y":{},"[\\"$\\"]":1,"[\\"b.c\\"][0]":1}')
        self.assertEqual(kivrane.flatten(), '{"$":1,"[\\"b.c\\"][0]":1}')
        kivrane.unflatten(flat)
        self.assertEqual(kivrane.format("minify"), '{"a":{"x":[],"y":{}},"$":1,"b.c":[1]}')

    def test_patches(self):
        kivrane.parse('{"a":{"b":1},"c":[1,2]}')
        kivrane.patch([{"op": "add", "path": "/c/-", "value": 3}, {"op": "move", "from": "/a/b", "path": "/d"}])
        kivrane.patch('[{"op":"test","path":"/d","value":1.0}]')
        self.assertEqual(kivrane.format("minify"), '{"a":{},"c":[1,2,3],"d":1}')
        with self.assertRaises(kivrane.Error) as caught:
            kivrane.patch([{"op": "remove", "path": "/c/0"}, {"op": "remove", "path": "/a/b"}])
        self.assertEqual(str(caught.exception), "patch operation 1 (remove): path /a/b not found")
        self.assertEqual(kivrane.format("minify"), '{"a":{},"c":[1,2,3],"d":1}')
        patch = kivrane.diff_patch('{"a":{},"c":[1],"d":"one"}')
        self.assertEqual(json.loads(patch), [{"op": "remove", "path": "/c/1"}, {"op": "remove", "path": "/c/1"},
                                             {"op": "replace", "path": "/d", "value": "one"}])
        kivrane.patch(patch)
        self.assertEqual(kivrane.format("minify"), '{"a":{},"c":[1],"d":"one"}')
        kivrane.merge_patch({"a": None, "c": [None], "e": {"f": None}})
        self.assertEqual(kivrane.format("minify"), '{"c":[null],"d":"one","e":{}}')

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

    def test_csv_has_every_column_and_goes_anywhere(self):
        rows = [{"c%03d" % i: i for i in range(300)}, {"c000": "x" * 1000}]
        kivrane.parse(json.dumps(rows))
        csv = kivrane.to_csv()
        header, first, second = csv.split("\n")[:3]
        self.assertEqual(len(header.split(",")), 300)
        self.assertEqual(first.split(",")[299], "299")
        self.assertEqual(second, "x" * 1000 + "," * 299)
        # Where the capped export succeeds, the text is its byte for byte.
        kivrane.parse('[{"n":1.5,"s":" a "},{"n":34.99,"t":[1,"q"]},{"s":null}]')
        capped = kivrane._lib.json_to_csv(b"$").decode()
        self.assertEqual(kivrane.to_csv(shortest_reals=False), capped)
        self.assertEqual(kivrane.to_csv().split("\n")[2], '34.99,,"[1,""q""]"')
        with tempfile.TemporaryDirectory() as tmp:
            name = os.path.join(tmp, "out.csv")
            self.assertEqual(kivrane.write_csv(name, shortest_reals=False), 3)
            with open(name) as f:
                self.assertEqual(f.read(), capped)
            with open(name, "w") as f:
                f.write("# before\n")
                self.assertEqual(kivrane.write_csv(f, shortest_reals=False), 3)
            with open(name) as f:
                self.assertEqual(f.read(), "# before\n" + capped)
            with self.assertRaises(FileNotFoundError):
                kivrane.write_csv(os.path.join(tmp, "no", "such.csv"))
        with self.assertRaises(kivrane.Error) as caught:
            kivrane.write_csv(9999)
        self.assertRegex(str(caught.exception), "(?i)bad file descriptor")

    def test_csv_import_keeps_every_column_and_field_whole(self):
        header = ",".join("c%03d" % i for i in range(300))
        kivrane.from_csv(header + "\n" + ",".join(str(i) for i in range(299)) + ",%s\n" % ("y" * 1000))
        row = kivrane.get_value("$[0]")
        self.assertEqual((len(row), row["c298"], row["c299"]), (300, 298, "y" * 1000))
        cases = [
            ("id,zip\n1,02134\n", {}, [{"id": 1, "zip": 2134}]),
            ("id,zip\n1,02134\n", {"strings": True}, [{"id": "1", "zip": "02134"}]),
            ("id,id\n1,2\n", {"rename_duplicates": True}, [{"id": 1, "id_2": 2}]),
            ('a,b\n"x\ny",1\n2\n', {}, [{"a": "x\ny", "b": 1}, {"a": 2, "b": None}]),
        ]
        for text, flags, want in cases:
            with self.subTest(text=text, flags=flags):
                kivrane.from_csv(text, **flags)
                self.assertEqual(kivrane.get_value(), want)
        for text, message in (("id,id\n1,2\n", 'csv line 1: duplicate column name "id" (columns 1 and 2)'),
                              ("a,b\n1,2,3\n", "csv line 2: 3 fields where the header has 2"),
                              ("a\n\xe9\n".encode("latin-1"), "csv line 2, column 1: not valid UTF-8")):
            with self.subTest(text=text), self.assertRaises(kivrane.Error) as caught:
                kivrane.from_csv(text)
            self.assertEqual(str(caught.exception), message)
        self.assertEqual(kivrane.get_value(), want)  # a failed import keeps the document
        with tempfile.TemporaryDirectory() as tmp:
            name = os.path.join(tmp, "t.csv")
            with open(name, "w") as f:
                f.write("n,s\n1,a\n")
            kivrane.read_csv(name)
            self.assertEqual(kivrane.get_value(), [{"n": 1, "s": "a"}])
            with open(name) as f:
                kivrane.read_csv(f, strings=True)
            self.assertEqual(kivrane.get_value(), [{"n": "1", "s": "a"}])
            with self.assertRaises(FileNotFoundError):
                kivrane.read_csv(os.path.join(tmp, "none.csv"))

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


class JsonPath(unittest.TestCase):
    def test_nodes_come_as_paths_and_python_values(self):
        kivrane.parse('{"a":[{"b":"x"},{"b":2.5,"c":[true,null]}],"d e":{"\'":1}}')
        self.assertEqual(kivrane.jsonpath("$.a[?@.b > 1]"), [("$['a'][1]", {"b": 2.5, "c": [True, None]})])
        self.assertEqual(kivrane.jsonpath("$..*[?@ == 1]"), [("$['d e']['\\'']", 1)])
        self.assertEqual(kivrane.jsonpath("$.a[::-1].b"), [("$['a'][1]['b']", 2.5), ("$['a'][0]['b']", "x")])
        self.assertEqual(kivrane.jsonpath("$.nothing"), [])
        nodes = kivrane.iter_jsonpath("$.a[*].b")
        kivrane.parse("[]")  # the nodes were found before
        self.assertEqual(list(nodes), [("$['a'][0]['b']", "x"), ("$['a'][1]['b']", 2.5)])

    def test_refusals_raise_with_their_place(self):
        kivrane.parse("[]")
        for expr, message in (("$[01]", "jsonpath: leading zero in an integer at offset 2"),
                              ("$[?count(1) > 0]", "jsonpath: count() takes a query at offset 9"),
                              ("$.a ", "jsonpath: whitespace not allowed here at offset 3")):
            with self.subTest(expr=expr), self.assertRaises(kivrane.Error) as caught:
                kivrane.jsonpath(expr)
            self.assertEqual(str(caught.exception), message)


class PythonHost(unittest.TestCase):
    """What a Python user expects: exceptions caught by habit, Python values
    in and out, and a package that reads like one."""

    def setUp(self):
        kivrane.parse(DOC)

    def test_exceptions_are_also_the_built_in_kinds(self):
        with tempfile.TemporaryDirectory() as tmp:
            cases = [
                (lambda: kivrane.parse('{"a":\n  [1,]}'), (kivrane.ParseError, ValueError),
                 {"line": 2, "column": 5}),
                (lambda: kivrane.set("$.a", "[1,"), (kivrane.ParseError, ValueError), {"line": None}),
                (lambda: kivrane.merge("nul"), (kivrane.ParseError, ValueError), {}),
                (lambda: kivrane.diff("{"), (kivrane.ParseError, ValueError), {}),
                (lambda: kivrane.get("$.b.q"), (kivrane.PathNotFoundError, KeyError), {}),
                (lambda: kivrane.delete("$.a[7]"), (kivrane.PathNotFoundError, LookupError), {}),
                (lambda: kivrane.set("$.a[9]", "1"), (kivrane.PathNotFoundError, KeyError), {}),
                (lambda: kivrane.parse_file(os.path.join(tmp, "none.json")),
                 (kivrane.FileError, FileNotFoundError),
                 {"errno": 2, "filename": os.path.join(tmp, "none.json"),
                  "strerror": "No such file or directory"}),
                (lambda: kivrane.parse_file(tmp), (kivrane.FileError, IsADirectoryError), {"filename": tmp}),
            ]
            for call, kinds, attributes in cases:
                with self.assertRaises(kivrane.Error) as caught:
                    call()
                e = caught.exception
                with self.subTest(message=str(e)):
                    for kind in kinds:
                        self.assertIsInstance(e, kind)
                    for name, value in attributes.items():
                        self.assertEqual(getattr(e, name), value)
                    # The library's message as it stands, also for KeyError and OSError.
                    self.assertEqual(str(e), kivrane.last_error())
                    self.assertEqual(e.message, kivrane.last_error())
        # Failures that are no one of those kinds stay plain.
        for call in (lambda: kivrane.delete("$"), lambda: kivrane.set("$.a.b", "1"),
                     lambda: kivrane.set("$.a", "out of memory")):
            with self.assertRaises(kivrane.Error) as caught:
                call()
            self.assertNotIsInstance(caught.exception, (KeyError, OSError))
        self.assertEqual(kivrane.format("minify"), DOC)

    def test_python_values_in_and_out(self):
        values = [8080, -1.5, 2 ** 64, "O\"Brien \\", "caf\u00e9 \U0001f600", "x\0y", True, False, None,
                  [], {}, [1, {"a": [None, "x"]}], {"n": {"m": 0.1}}]
        for value in values:
            with self.subTest(value=value):
                kivrane.set_value("$.v", value)
                self.assertEqual(kivrane.get_value("$.v"), value)
                kivrane.set("$.w", value) if not isinstance(value, str) else kivrane.set_value("$.w", value)
                self.assertEqual(kivrane.get_value("$.w"), value)
        kivrane.set_value("$.t", (1, 2))
        self.assertEqual(kivrane.get("$.t"), "[1,2]")
        kivrane.set("$.port", 8080)
        self.assertEqual(kivrane.get("$.port"), "8080")
        kivrane.set("$.name", '"Ann"')  # a str is JSON text, as the library takes it
        self.assertEqual(kivrane.get_value("$.name"), "Ann")
        self.assertEqual(kivrane.get_value()["b"], {"y": 2, "x": 1})
        before = kivrane.format("minify")
        for bad, kind in ((math.nan, ValueError), (math.inf, ValueError), (object(), TypeError),
                          ({1: 2j}, TypeError)):
            with self.subTest(bad=bad), self.assertRaises(kind):
                kivrane.set_value("$.bad", bad)
        self.assertEqual(kivrane.format("minify"), before)
        self.assertEqual(kivrane.query_values("$.a[]"), [1, "two", None])
        self.assertEqual(kivrane.query_values("$.b | map(.x)"), [])

    def test_integers_of_any_size_keep_their_digits(self):
        big = '{"n":123456789012345678901,"m":[1e400,-99999999999999999999999]}'
        path = os.path.join(tempfile.mkdtemp(), "big.json")
        with open(path, "w") as f:
            f.write(big)
        with open(path, "rb") as f:
            loaders = [lambda: kivrane.parse(big), lambda: kivrane.parse_file(path),
                       lambda: (f.seek(0), kivrane.parse_fd(f))]
            for load in loaders:
                kivrane.parse("{}")
                load()
                self.assertEqual(kivrane.format("minify"), big)
                n = kivrane.get_value("$.n")
                self.assertEqual((n, type(n)), (123456789012345678901, int))
                self.assertEqual(kivrane.get("$.m[0]"), "1e400")
        os.unlink(path)
        os.rmdir(os.path.dirname(path))
        for value in (2 ** 64, -(2 ** 70), 10 ** 30, 2 ** 64 + 1, [2 ** 65, {"k": -(2 ** 64) - 1}]):
            with self.subTest(value=value):
                kivrane.set_value("$.v", value)
                got = kivrane.get_value("$.v")
                self.assertEqual(got, value)
                self.assertEqual(json.dumps(got), json.dumps(value))  # the same digits, no float between
                self.assertEqual(kivrane.query_values("$.v"), [value])
        self.assertEqual(kivrane.get("$.v"), '[36893488147419103232,{"k":-18446744073709551617}]')

    def test_rows_are_typed_records_that_still_unpack(self):
        path, value = kivrane.query("$.b.y")[0]
        self.assertEqual((path, value), ("$.b.y", "2"))
        entry = kivrane.diff('{"b":1}')[0]
        self.assertEqual(list(entry), ["$.b", "changed", '{"y":2,"x":1}', "1"])
        with self.assertRaises(AttributeError):
            entry.path = "$"  # frozen

    def test_the_package_reads_like_one(self):
        names = {}
        exec("from kivrane import *", names)
        exported = set(names) - {"__builtins__"}
        self.assertEqual(exported, builtins.set(kivrane.__all__))
        self.assertFalse(exported & builtins.set(dir(builtins)), "shadows a built-in")
        self.assertTrue({"set", "format"}.isdisjoint(exported))
        self.assertTrue(os.path.exists(os.path.join(os.path.dirname(kivrane.__file__), "py.typed")))
        self.assertIn("PathNotFoundError", kivrane.__doc__)
        for name in kivrane.__all__ + ["set", "format"]:
            obj = getattr(kivrane, name)
            if not inspect.isfunction(obj):
                continue
            with self.subTest(function=name):
                self.assertTrue(obj.__doc__ and len(obj.__doc__) > 30, "no docstring")
                sig = inspect.signature(obj)
                self.assertIsNot(sig.return_annotation, inspect.Signature.empty, "no result type")
                for p in sig.parameters.values():
                    self.assertIsNot(p.annotation, inspect.Parameter.empty, "no type on " + p.name)

    def test_version_is_the_library_version(self):
        self.assertEqual(kivrane.__version__, kivrane._lib.json_version().decode())
        self.assertEqual(kivrane.version(), kivrane.__version__)
        self.assertRegex(kivrane.__version__, r"^\d+\.\d+\.\d+$")

    def test_plain_text_in_and_out(self):
        cases = ['O"Brien \\', "caf\u00e9 \U0001f600", "", "a\nb\tc", "[1,2]"]
        for text in cases:
            with self.subTest(text=text):
                kivrane.set_text("$.t", text)
                self.assertEqual(kivrane.get_text("$.t"), text)
                self.assertEqual(kivrane.get_value("$.t"), text)
        self.assertEqual(kivrane.get_text("$.b"), '{"y":2,"x":1}')
        self.assertEqual(kivrane.get_text("$.a[0]"), "1")
        kivrane.set_value("$.nul", "x\0y")
        with self.assertRaises(kivrane.Error) as caught:
            kivrane.get_text("$.nul")
        self.assertEqual(str(caught.exception), "path $.nul: string holds a NUL character")
        with self.assertRaises(kivrane.PathNotFoundError):
            kivrane.get_text("$.none")
        with self.assertRaises(kivrane.Error) as caught:
            kivrane.set_text("$.t", b"\xff")
        self.assertTrue(str(caught.exception).startswith("text: not valid UTF-8"))

    def test_replace_and_append_edit_arrays(self):
        cases = [
            (kivrane.replace, "$.a[0]", 5, {"a": [5, 2]}),
            (kivrane.replace, "$.a[1]", '"x"', {"a": [1, "x"]}),
            (kivrane.append, "$.a", [3], {"a": [1, 2, [3]]}),
            (kivrane.set, "$.a[0]", 0, {"a": [0, 1, 2]}),
        ]
        for call, path, value, want in cases:
            with self.subTest(call=call.__name__, path=path):
                kivrane.parse('{"a":[1,2]}')
                call(path, value)
                self.assertEqual(kivrane.get_value("$"), want)
        kivrane.parse('{"a":[1,2]}')
        with self.assertRaises(kivrane.PathNotFoundError):
            kivrane.replace("$.a[2]", 1)
        with self.assertRaises(kivrane.PathNotFoundError):
            kivrane.append("$.b", 1)
        with self.assertRaises(kivrane.Error) as caught:
            kivrane.append("$.a[0]", 1)
        self.assertEqual(str(caught.exception), "path $.a[0]: not an array")
        self.assertEqual(kivrane.get_value("$"), {"a": [1, 2]})

    def test_unload_lets_go_of_the_document(self):
        kivrane.unload()
        for call in (kivrane.root_type, lambda: kivrane.get("$"), lambda: kivrane.format()):
            with self.assertRaises(kivrane.Error) as caught:
                call()
            self.assertEqual(str(caught.exception), "no document loaded")
        kivrane.unload()  # harmless twice


class NothingCutShort(unittest.TestCase):
    """Lists hold every row whole, past the limits of the library's tables,
    and every path reads back through get()."""

    def test_values_past_the_output_ceiling_come_whole(self):
        # Past json_get's 64 MiB: a string with escapes and text beyond
        # ASCII, and a container holding it; a small value beside them still
        # comes through the library's own buffer.
        big = "x" * (65 << 20) + '"\\\u00e9\n'
        kivrane.parse(json.dumps([big, {"n": [1.5, big]}, 7]))
        for fn, path, expected in [
                (kivrane.get_text, "$[0]", big),
                (kivrane.get_value, "$[0]", big),
                (kivrane.get_value, "$[1].n", [1.5, big]),
                (kivrane.get_text, "$[1]", json.dumps({"n": [1.5, big]}, ensure_ascii=False, separators=(",", ":"))),
                (kivrane.get_value, "$[2]", 7),
                (kivrane.get_text, "$[2]", "7")]:
            with self.subTest(fn=fn.__name__, path=path):
                self.assertEqual(fn(path), expected)
        with self.assertRaises(kivrane.PathNotFoundError):
            kivrane.get_value("$[3]")

    def test_csv_reals_come_in_their_shortest_form(self):
        kivrane.parse('[{"r":34.99},{"r":3.0},{"r":1e21},{"r":0.1},{"r":-2.5e-8},{"r":12}]')
        shortest = "r\n34.99\n3.0\n1e21\n0.1\n-2.5e-8\n12\n"
        self.assertEqual(kivrane.to_csv(), shortest)
        with tempfile.TemporaryFile("w+") as f:
            self.assertEqual(kivrane.write_csv(f), 6)
            f.seek(0)
            self.assertEqual(f.read(), shortest)
        self.assertIn("34.990000000000002", kivrane.to_csv(shortest_reals=False))

    def test_every_row_comes_whole(self):
        many = {"k%d" % i: "v" for i in range(12000)}
        kivrane.parse(json.dumps(many))
        self.assertEqual(len(kivrane.search("k", "key")), 12000)
        self.assertEqual(len(kivrane.diff("{}")), 12000)
        self.assertEqual(json.loads(kivrane.flatten()), many)
        self.assertEqual(sum(1 for _ in kivrane.iter_flatten()), 12000)
        kivrane.parse("[%s]" % ",".join(["1"] * 5000))
        self.assertEqual(len(kivrane.query("$[]")), 5000)
        self.assertEqual(kivrane.query_values("$[]"), [1] * 5000)
        self.assertEqual(kivrane.query_raw("$[]"), "[%s]" % ",".join(["1"] * 5000))
        long_key, long_value = "k" * 5000, "v" * 5000
        kivrane.parse(json.dumps({long_key: [long_value]}))
        self.assertEqual(kivrane.search("k", "key"), [kivrane.Hit("$." + long_key, long_key, '["%s"]' % long_value)])
        self.assertEqual(kivrane.search("v", "value"), [kivrane.Hit("$.%s[0]" % long_key, "", long_value)])
        self.assertEqual(kivrane.diff("{}"), [kivrane.DiffEntry("$." + long_key, "removed", '["%s"]' % long_value, "")])
        # Keys beyond 511 bytes, plain and quoted, read back through get().
        dotted = "a.b" * 300
        kivrane.parse(json.dumps({long_key: [long_value], dotted: {long_key: True}}))
        for path, value in [(r.path, r.value) for r in kivrane.iter_flatten()] + \
                [(r.path, r.value) for r in kivrane.search("k", "key")]:
            with self.subTest(path=path[:40]):
                self.assertEqual(kivrane.get(path), value)
                self.assertEqual(kivrane.get_value(path), json.loads(value))
        self.assertEqual(kivrane.get('$["%s"].%s' % (dotted, long_key)), "true")

    def test_just_below_the_limits_every_row_comes(self):
        kivrane.parse("[%s]" % ",".join(["1"] * 3999))
        self.assertEqual(len(kivrane.query("$[]")), 3999)
        kivrane.parse(json.dumps({"k%d" % i: "v" for i in range(9999)}))
        self.assertEqual(len(kivrane.search("k", "key")), 9999)
        self.assertEqual(len(json.loads(kivrane.flatten())), 9999)
        self.assertEqual(len(kivrane.diff("{}")), 9999)

    def test_paths_read_back_whatever_the_keys(self):
        doc = {"a.b": {"c[0]": [{"say \"hi\"": "x"}]}, "": 1, "caf\u00e9": None}
        kivrane.parse(json.dumps(doc))
        rows = [(r.path, r.value) for r in kivrane.iter_flatten()]
        self.assertEqual(len(rows), 3)
        for path, value in rows + [(r.path, r.value) for r in kivrane.query("$[]")] + \
                [(r.path, r.a) for r in kivrane.diff("{}")]:
            with self.subTest(path=path):
                self.assertEqual(kivrane.get(path), value)
        self.assertEqual(kivrane.diff(json.dumps(doc)), [])
        added = kivrane.diff(json.dumps(dict(doc, n=None)))
        self.assertEqual(added, [kivrane.DiffEntry("$.n", "added", "", "null")])
        key_hit, = kivrane.search("hi", "key")
        self.assertEqual((key_hit.key, key_hit.value), ('say "hi"', '"x"'))
        self.assertEqual(kivrane.get(key_hit.path), key_hit.value)
        kivrane.set_text("$.q", 'a "quoted" \\ line\n')
        self.assertEqual(kivrane.search("quoted", "value"), [kivrane.Hit("$.q", "", 'a "quoted" \\ line\n')])
        kivrane.parse("[null]")
        self.assertEqual(kivrane.diff("[1]"), [kivrane.DiffEntry("$[0]", "changed", "null", "1")])

    def test_generators_run_at_once_and_leave_the_library_free(self):
        kivrane.parse(DOC)
        results = kivrane.iter_query("$.a[]")
        kivrane.parse("[]")  # the results were made before this
        first = next(results)
        self.assertEqual(first, kivrane.QueryResult("$.a[0]", "1"))
        self.assertEqual(kivrane.query("$[]"), [])  # another call while the generator is open
        self.assertEqual([r.value for r in results], ['"two"', "null"])
        with self.assertRaises(kivrane.Error):
            kivrane.iter_query("$.a b")  # raises at the call, not at the first row
        kivrane.parse('{"ann":"anna"}')
        self.assertEqual(list(kivrane.iter_search("ann")), kivrane.search("ann"))
        self.assertEqual(list(kivrane.iter_diff("{}")), kivrane.diff("{}"))


class AbandonedIterators(unittest.TestCase):
    def test_iterators_dropped_unfinished_give_their_files_back(self):
        kivrane.parse(json.dumps({"a": list(range(10))}))
        fds = lambda: len(os.listdir("/proc/self/fd"))
        starts = [
            ("not started", lambda it: None),
            ("read once", next),
            ("closed early", lambda it: (next(it), it.close())),
        ]
        makers = [("iter_query", lambda: kivrane.iter_query("$.a[]")),
                  ("iter_search", lambda: kivrane.iter_search("a", "key")),
                  ("iter_diff", lambda: kivrane.iter_diff('{"a":[]}')),
                  ("iter_flatten", kivrane.iter_flatten)]
        for (how, start), (name, make) in ((s, m) for s in starts for m in makers):
            with self.subTest(how=how, iterator=name), tempfile.TemporaryDirectory() as tmp:
                saved = tempfile.tempdir
                tempfile.tempdir = tmp
                try:
                    before = fds()
                    with warnings.catch_warnings(record=True) as warned:
                        warnings.simplefilter("always")
                        for _ in range(500):
                            start(make())
                        gc.collect()
                    self.assertEqual(fds(), before)
                    self.assertEqual(os.listdir(tmp), [])
                    self.assertEqual([str(w.message) for w in warned], [])
                finally:
                    tempfile.tempdir = saved

# Documents whose rows test the row callback: keys that need quoting in a
# path, NUL and escapes in keys and strings, a long key, nesting, no rows.
ROW_DOCS = [
    '{"b":{"y":2,"x":1},"a":[1,"two",null]}',
    '{"a b":{"q\\"u":"x\\u0000y","":[{}, []]},"k\\u0000ey":"nul\\u0000x","\\u00e9\\n":"\\u20ac\\t"}',
    json.dumps({"k" * 5000: {"x" * 3: ["v" * 70000, {"deep": [[[2.5, -0, True, None]]]}]}}),
    '"just a string x"',
    '[]',
]
ROW_QUERIES = ["$", "$[]", "$[][]"]
ROW_JSONPATHS = ["$", "$..*", "$..[?@ == 2.5 || @ == 'x']"]


def _route_rows(name, *args):
    """The rows of a descriptor route, each line read as JSON: today's rows,
    for the callback rows to equal."""
    with tempfile.TemporaryFile() as f:
        getattr(kivrane._lib, name)(f.fileno(), *args)
        f.seek(0)
        return [json.loads(line) for line in f.read().decode("utf-8", "surrogateescape").splitlines()]


def _raw(value):
    """The minified JSON text of a value as the library writes it."""
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


class RowsThroughCallbacks(unittest.TestCase):
    def expected(self):
        """Every row function's rows on the loaded document, from the routes."""
        want = {"flatten": [kivrane.Leaf(r["path"], _raw(r["value"])) for r in _route_rows("json_flatten_fd")]}
        for q in ROW_QUERIES:
            want["query " + q] = [kivrane.QueryResult(r["path"], _raw(r["value"]))
                                  for r in _route_rows("json_query_fd", q.encode())]
        for mode in ("key", "value", "both"):
            for pattern in ("x", "\u00e9", "e"):
                want["search %s %s" % (mode, pattern)] = [
                    kivrane.Hit(r["path"], r["key"], _raw(r["value"]) if r["key"] else r["value"])
                    for r in _route_rows("json_search_fd", mode.encode(), pattern.encode())]
        for target in ('{"a b":1}', "[1,[2]]", '"just a string"'):
            want["diff " + target] = [
                kivrane.DiffEntry(r["path"], r["type"], "" if r["type"] == "added" else _raw(r["a"]),
                                  "" if r["type"] == "removed" else _raw(r["b"]))
                for r in _route_rows("json_diff_fd", target.encode())]
        for expr in ROW_JSONPATHS:
            want["jsonpath " + expr] = [(r["path"], r["value"]) for r in _route_rows("json_jsonpath_fd", expr.encode())]
        return want

    def got(self, doc, generators):
        get = (lambda it: list(it)) if generators else (lambda rows: rows)
        out = {"flatten": list(doc.iter_flatten())}
        for q in ROW_QUERIES:
            out["query " + q] = get(doc.iter_query(q) if generators else doc.query(q))
        for mode in ("key", "value", "both"):
            for pattern in ("x", "\u00e9", "e"):
                out["search %s %s" % (mode, pattern)] = get(
                    doc.iter_search(pattern, mode) if generators else doc.search(pattern, mode))
        for target in ('{"a b":1}', "[1,[2]]", '"just a string"'):
            out["diff " + target] = get(doc.iter_diff(target) if generators else doc.diff(target))
        for expr in ROW_JSONPATHS:
            out["jsonpath " + expr] = get(doc.iter_jsonpath(expr) if generators else doc.jsonpath(expr))
        return out

    def test_rows_equal_the_descriptor_routes_on_every_document(self):
        for text in ROW_DOCS:
            kivrane.parse(text)
            want = self.expected()
            with kivrane.Document() as doc:
                doc.parse(text)
                for who, generators in ((kivrane, False), (kivrane, True), (doc, False), (doc, True)):
                    got = self.got(who, generators)
                    for name in want:
                        with self.subTest(doc=text[:40], call=name, document=who is doc, generators=generators):
                            self.assertEqual(got[name], want[name])
                for q in ROW_QUERIES:
                    values = [json.loads(r.value) for r in want["query " + q]]
                    self.assertEqual(doc.query_values(q), values)
                    self.assertEqual(kivrane.query_values(q), values)
                    self.assertEqual(json.loads(doc.query_raw(q)), values)

    def test_an_exception_in_the_callback_stops_the_walk_and_is_raised(self):
        kivrane.parse(json.dumps({"a": list(range(100))}))
        made = []

        def third_fails(row):
            made.append(row)
            if len(made) == 3:
                raise KeyboardInterrupt
            return row

        with self.assertRaises(KeyboardInterrupt):
            kivrane._default._each("json_query_each", third_fails, b"$.a[]", fallback="query failed")
        self.assertEqual(len(made), 3)  # the walk stopped at the row that raised
        self.assertEqual(kivrane.last_error(), "")
        self.assertEqual(len(kivrane.query("$.a[]")), 100)

    def test_a_generator_thrown_into_or_closed_leaves_the_document_working(self):
        kivrane.parse(json.dumps({"a": list(range(10))}))
        for how in ("throw", "close", "break"):
            with self.subTest(how=how):
                rows = kivrane.iter_query("$.a[]")
                self.assertEqual(next(rows).value, "0")
                if how == "throw":
                    with self.assertRaises(ZeroDivisionError):
                        rows.throw(ZeroDivisionError())
                elif how == "close":
                    rows.close()
                self.assertEqual(list(rows), [] if how != "break" else [kivrane.QueryResult("$.a[%d]" % i, str(i))
                                                                        for i in range(1, 10)])
                self.assertEqual([r.value for r in kivrane.iter_query("$.a[9]")], ["9"])


class ErrorCodes(unittest.TestCase):
    def test_each_failure_raises_the_class_of_its_code(self):
        doc = kivrane.Document()
        self.addCleanup(doc.close)
        cases = [
            (lambda d: d.parse("{"), kivrane.ParseError, kivrane.ERR_PARSE),
            (lambda d: d.diff("["), kivrane.ParseError, kivrane.ERR_PARSE),
            (lambda d: d.from_csv("a\n"), kivrane.ParseError, kivrane.ERR_PARSE),
            (lambda d: d.parse_file("/nonexistent/x.json"), FileNotFoundError, kivrane.ERR_IO),
            (lambda d: d.write("/dev/full"), kivrane.FileError, kivrane.ERR_IO),
            (lambda d: d.get("$.zz"), kivrane.PathNotFoundError, kivrane.ERR_NOT_FOUND),
            (lambda d: d.delete("$.a[5]"), KeyError, kivrane.ERR_NOT_FOUND),
            (lambda d: d.get("a"), kivrane.ArgumentError, kivrane.ERR_ARGUMENT),
            (lambda d: d.query("$.a b"), ValueError, kivrane.ERR_ARGUMENT),
            (lambda d: d.iter_search(""), kivrane.ArgumentError, kivrane.ERR_ARGUMENT),
            (lambda d: d.format("X"), kivrane.ArgumentError, kivrane.ERR_ARGUMENT),
            (lambda d: d.set("$.s.t", 1), kivrane.TypeMismatchError, kivrane.ERR_TYPE),
            (lambda d: d.to_csv("$.s"), TypeError, kivrane.ERR_TYPE),
            (lambda d: d.get("$" + "[0]" * 600), kivrane.PathNotFoundError, kivrane.ERR_NOT_FOUND),
            (lambda d: d.pointer_get("/zz"), KeyError, kivrane.ERR_NOT_FOUND),
            (lambda d: d.pointer_get("a"), kivrane.ArgumentError, kivrane.ERR_ARGUMENT),
            (lambda d: d.pointer_path("/a/x"), kivrane.TypeMismatchError, kivrane.ERR_TYPE),
            (lambda d: d.patch('[{"op":"remove","path":"/zz"}]'), kivrane.PathNotFoundError, kivrane.ERR_NOT_FOUND),
            (lambda d: d.patch('[{"op":"test","path":"/a/0","value":2}]'), kivrane.ArgumentError, kivrane.ERR_ARGUMENT),
            (lambda d: d.patch("{}"), kivrane.TypeMismatchError, kivrane.ERR_TYPE),
            (lambda d: d.patch("["), kivrane.ParseError, kivrane.ERR_PARSE),
            (lambda d: d.merge_patch("{"), kivrane.ParseError, kivrane.ERR_PARSE),
            (lambda d: d.diff_patch("["), kivrane.ParseError, kivrane.ERR_PARSE),
            (lambda d: d.unflatten("[1]"), kivrane.TypeMismatchError, kivrane.ERR_TYPE),
            (lambda d: d.unflatten('{"a":1,"a.b":2}'), kivrane.ArgumentError, kivrane.ERR_ARGUMENT),
            (lambda d: d.jsonpath("$["), kivrane.ArgumentError, kivrane.ERR_ARGUMENT),
            (lambda d: d.iter_jsonpath("$["), kivrane.ArgumentError, kivrane.ERR_ARGUMENT),
            (lambda d: d.parse("{a:1}", "comments"), kivrane.ParseError, kivrane.ERR_PARSE),
        ]
        for who in (kivrane, doc):
            for call, kind, code in cases:
                who.parse('{"a":[1],"s":"x"}')
                with self.subTest(document=who is doc, call=inspect.getsource(call).strip()):
                    with self.assertRaises(kind) as caught:
                        call(who)
                    self.assertIsInstance(caught.exception, kivrane.Error)
                    self.assertEqual(caught.exception.code, code)
                    self.assertEqual(str(caught.exception), who.last_error())
            who.unload()
            for call in (lambda d: d.get("$"), lambda d: d.root_type(), lambda d: d.iter_flatten(),
                         lambda d: d.query("$"), lambda d: d.jsonpath("$"), lambda d: d.patch("[]"),
                         lambda d: d.merge_patch("{}"), lambda d: d.pointer_get("/a"), lambda d: d.diff_patch("1")):
                with self.subTest(document=who is doc, call=inspect.getsource(call).strip()):
                    with self.assertRaises(kivrane.NoDocumentError) as caught:
                        call(who)
                    self.assertEqual((caught.exception.code, str(caught.exception)),
                                     (kivrane.ERR_NO_DOCUMENT, "no document loaded"))


class Documents_(unittest.TestCase):
    def test_every_module_function_is_a_method_of_the_documents(self):
        functions = [name for name in kivrane.__all__ if callable(getattr(kivrane, name))
                     and not isinstance(getattr(kivrane, name), type) and name != "version"]
        self.assertIn("jsonpath", functions)
        for name in functions:
            with self.subTest(name=name):
                self.assertIs(getattr(kivrane, name).__self__, kivrane._default)
                self.assertTrue(callable(getattr(kivrane.Document, name)))

    def test_a_read_style_word_is_refused_before_the_call(self):
        for who in (kivrane, kivrane.Document()):
            who.parse("[7]")
            with self.assertRaises(kivrane.ArgumentError) as caught:
                who.parse("[1]", style="json5,yaml")
            self.assertEqual((caught.exception.code, str(caught.exception)),
                             (kivrane.ERR_ARGUMENT, "unknown read style word: yaml (use bom|comments|json5)"))
            self.assertEqual(who.format("minify"), "[7]")

    def test_patches_pointers_and_jsonpath_on_a_document_leave_the_module_alone(self):
        kivrane.parse('{"m":0}')
        with kivrane.Document() as doc:
            doc.parse("{a:{b:1}, c:[1,2], // note\n}", style="json5")
            doc.patch([{"op": "add", "path": "/c/-", "value": 3}, {"op": "move", "from": "/a/b", "path": "/d"}])
            self.assertEqual(doc.format("minify"), '{"a":{},"c":[1,2,3],"d":1}')
            with self.assertRaises(kivrane.PathNotFoundError):
                doc.patch([{"op": "remove", "path": "/c/0"}, {"op": "remove", "path": "/a/b"}])
            self.assertEqual(doc.last_error(), "patch operation 1 (remove): path /a/b not found")
            self.assertEqual(kivrane.last_error(), "")
            self.assertEqual((doc.pointer_get("/c/2"), doc.pointer_path("/c/2")), ("3", "$.c[2]"))
            self.assertEqual(doc.jsonpath("$.c[?@ > 1]"), [("$['c'][1]", 2), ("$['c'][2]", 3)])
            nodes = doc.iter_jsonpath("$.d")
            kivrane.parse('{"d":"module"}')  # another document's call between the nodes
            self.assertEqual(list(nodes), [("$['d']", 1)])
            doc.patch(doc.diff_patch('{"c":[],"e":{}}'))
            doc.merge_patch({"e": {"f": None, "g": [None]}})
            self.assertEqual(doc.format("minify"), '{"c":[],"e":{"g":[null]}}')
            flat = doc.flatten(keep_empty=True)
            doc.from_csv("zip\n02134\n", json_types=True)
            self.assertEqual(doc.get_value(), [{"zip": "02134"}])
            doc.unflatten(flat)
            self.assertEqual(doc.format("minify"), '{"c":[],"e":{"g":[null]}}')
        self.assertEqual(kivrane.format("minify"), '{"d":"module"}')

    def test_documents_and_the_module_document_interleave(self):
        kivrane.parse('{"m":0}')
        with kivrane.Document() as one, kivrane.Document() as two:
            one.parse('{"one":[1,2]}')
            two.parse('{"two":"x"}')
            rows = one.iter_query("$.one[]")
            kivrane.set("$.m", 5)
            with self.assertRaises(kivrane.PathNotFoundError):
                two.get("$.one")
            self.assertEqual(one.last_error(), "")
            self.assertEqual(two.last_error(), "path not found: $.one")
            self.assertEqual(kivrane.last_error(), "")
            self.assertEqual(next(rows).value, "1")
            self.assertEqual([h.path for h in two.search("x")], ["$.two"])
            self.assertEqual(next(rows).value, "2")
            self.assertEqual((one.format("minify"), two.format("minify"), kivrane.format("minify")),
                             ('{"one":[1,2]}', '{"two":"x"}', '{"m":5}'))
        with self.assertRaises(ValueError):
            one.get("$")
        one.close()  # again: nothing happens

    def test_a_dropped_document_is_freed(self):
        doc = kivrane.Document()
        doc.parse("[1]")
        free = doc._free
        del doc
        gc.collect()
        self.assertFalse(free.alive)

    def test_documents_work_from_threads_at_once(self):
        text = json.dumps({"a": [{"n": i, "s": "x%d" % i} for i in range(400)]})
        with kivrane.Document() as ref:
            ref.parse(text)
            want = (ref.query("$.a[].n"), ref.search("x", "value"), ref.diff("{}"), list(ref.iter_flatten()))
        failures = []
        start = threading.Barrier(6)

        def work():
            with kivrane.Document() as doc:
                start.wait()
                for _ in range(15):
                    doc.parse(text)
                    got = (doc.query("$.a[].n"), doc.search("x", "value"), doc.diff("{}"), list(doc.iter_flatten()))
                    if got != want:
                        failures.append(got)
                        return

        def shared(doc):
            start.wait()
            for _ in range(15):
                if doc.query("$.a[].n") != want[0] or doc.search("x", "value") != want[1]:
                    failures.append("shared")
                    return

        with kivrane.Document() as common:
            common.parse(text)
            threads = [threading.Thread(target=work) for _ in range(4)]
            threads += [threading.Thread(target=shared, args=(common,)) for _ in range(2)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        self.assertEqual(failures, [])


class Threads(unittest.TestCase):
    def test_calls_from_threads_never_mix_their_rows(self):
        kivrane.parse(json.dumps({"a": [{"n": i} for i in range(300)], "b": ["x%d" % i for i in range(200)]}))
        want_q = kivrane.query("$.a[].n")
        want_s = kivrane.search("x", "value")
        failures = []

        def work(call, want):
            for _ in range(30):
                got = call()
                if got != want:
                    failures.append(call)
                    return

        threads = [threading.Thread(target=work, args=(lambda: kivrane.query("$.a[].n"), want_q)) for _ in range(4)]
        threads += [threading.Thread(target=work, args=(lambda: kivrane.search("x", "value"), want_s))
                    for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])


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

    def test_a_source_build_is_found_without_the_variable(self):
        built = os.path.join(SOURCE_ROOT, "build", "libkivrane.so")
        if not os.path.exists(built):
            self.skipTest("no build/libkivrane.so in this source tree")
        p = self.import_package(PACKAGE_ROOT)
        self.assertEqual((p.returncode, p.stdout), (0, built + " array\n"), p.stderr)

    def test_pip_installs_a_typed_package_of_the_library_version(self):
        # The package's own backend needs nothing but pip: no index, no
        # setuptools, with build isolation and without it, and as a wheel.
        pythons = [p for p in (sys.executable, "/usr/bin/python3")
                   if os.path.exists(p) and subprocess.run([p, "-m", "pip", "--version"], capture_output=True).returncode == 0]
        if not pythons:
            self.skipTest("no interpreter here has pip")
        with open(os.path.join(PACKAGE_ROOT, "pyproject.toml")) as f:
            declared = re.search(r'^version = "(.*)"', f.read(), re.M).group(1)
        if hasattr(kivrane._lib, "json_version"):
            self.assertEqual(declared, kivrane.__version__)
        pip = [pythons[0], "-m", "pip", "--quiet", "--no-input", "--disable-pip-version-check"]
        env = dict(os.environ, PIP_NO_INDEX="1", PIP_CONFIG_FILE=os.devnull)
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "src")
            shutil.copytree(PACKAGE_ROOT, src, ignore=shutil.ignore_patterns("tests", "__pycache__", "build", "*.egg-info"))
            for name, args in [
                    ("isolated", ["install", "--no-deps", "--target", "SITE", src]),
                    ("no-build-isolation", ["install", "--no-build-isolation", "--no-deps", "--target", "SITE", src]),
                    ("wheel", ["wheel", "--no-deps", "-w", "SITE", src]),
                    ("wheel-no-build-isolation", ["wheel", "--no-build-isolation", "--no-deps", "-w", "SITE", src])]:
                with self.subTest(name):
                    site = os.path.join(tmp, name)
                    p = subprocess.run(pip + [site if a == "SITE" else a for a in args],
                                       capture_output=True, text=True, timeout=240, env=env)
                    self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                    if name.startswith("wheel"):
                        wheel = os.path.join(site, "kivrane-%s-py3-none-any.whl" % declared)
                        p = subprocess.run(pip + ["install", "--no-deps", "--target", site, wheel],
                                           capture_output=True, text=True, timeout=240, env=env)
                        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                    self.assertTrue(os.path.exists(os.path.join(site, "kivrane", "py.typed")))
                    self.assertEqual(sorted(n for n in os.listdir(os.path.join(site, "kivrane")) if n != "__pycache__"),
                                     ["__init__.py", "_native.py", "py.typed"])
                    p = self.import_package(site, os.environ.get("KIVRANE_LIBRARY"))
                    self.assertEqual(p.returncode, 0, p.stderr)
                    self.assertTrue(p.stdout.endswith(" array\n"), p.stdout)

    def test_the_sdist_holds_what_rebuilds_the_package(self):
        sys.path.insert(0, os.path.join(PACKAGE_ROOT, "_backend"))
        try:
            import kivrane_backend
        finally:
            sys.path.pop(0)
        self.assertEqual(kivrane_backend.get_requires_for_build_wheel(), [])
        with open(os.path.join(PACKAGE_ROOT, "pyproject.toml")) as f:
            text = f.read()
        # The reader for Pythons without tomllib gives what tomllib gives.
        self.assertEqual(kivrane_backend._read_project_table(text), kivrane_backend._read_project())
        import tarfile
        with tempfile.TemporaryDirectory() as tmp:
            name = kivrane_backend.build_sdist(tmp)
            with tarfile.open(os.path.join(tmp, name)) as tar:
                names = sorted(tar.getnames())
            base = name[:-len(".tar.gz")]
            self.assertEqual(names, [base + "/" + n for n in (
                "PKG-INFO", "README.md", "_backend/kivrane_backend.py",
                "kivrane/__init__.py", "kivrane/_native.py", "kivrane/py.typed", "pyproject.toml")])

if __name__ == "__main__":
    unittest.main()
