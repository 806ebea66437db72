"""kivrane from Python: one JSON document at a time, through the C library.

Texts go in and come out as Python strings. Every failure of the library
raises kivrane.Error carrying the library's message. The document, like all
state of the library, is process-wide: one current document per process.

    import kivrane
    kivrane.parse('{"a": {"b": [7]}}')
    kivrane.get("$.a.b[0]")          # '7'

The library is looked for, in this order: the file named by the environment
variable KIVRANE_LIBRARY; libkivrane.so next to this package (in its folder or
the folder holding it); the system's loader (libkivrane.so.0).
"""

import collections
import ctypes
import ctypes.util
import functools
import json
import os
import re
import threading

__all__ = [
    "Error", "DiffEntry", "Hit", "QueryResult",
    "parse", "parse_file", "root_type", "last_error",
    "get", "set", "delete", "format",
    "validate", "diff", "merge",
    "to_csv", "from_csv", "flatten",
    "search", "stats", "query", "query_raw",
]


class Error(Exception):
    """A library call failed; str(error) is the library's message."""


DiffEntry = collections.namedtuple("DiffEntry", "path type a b")
DiffEntry.__doc__ = """One difference: type is "added", "removed" or "changed"; a and b are
the JSON texts of the two sides ("" for the side that has nothing)."""

Hit = collections.namedtuple("Hit", "path key value")
Hit.__doc__ = """One search hit: a key hit has the key and the member's JSON text;
a value hit has key "" and the string's own text."""

QueryResult = collections.namedtuple("QueryResult", "path value")
QueryResult.__doc__ = """One query result: where it was found and its JSON text."""


def _load_library():
    explicit = os.environ.get("KIVRANE_LIBRARY")
    if explicit:
        try:
            return ctypes.CDLL(explicit)
        except OSError as e:
            raise ImportError("kivrane: cannot load KIVRANE_LIBRARY=%s: %s" % (explicit, e)) from None
    here = os.path.dirname(os.path.abspath(__file__))
    for folder in (here, os.path.dirname(here)):
        for name in ("libkivrane.so", "libkivrane.so.0"):
            candidate = os.path.join(folder, name)
            if os.path.exists(candidate):
                return ctypes.CDLL(candidate)
    errors = []
    for name in ("libkivrane.so.0", ctypes.util.find_library("kivrane")):
        if not name:
            continue
        try:
            return ctypes.CDLL(name)
        except OSError as e:
            errors.append(str(e))
    raise ImportError("kivrane: libkivrane.so not found (set KIVRANE_LIBRARY to its path): "
                      + "; ".join(errors))


_lib = _load_library()

_c_int, _c_text = ctypes.c_int, ctypes.c_char_p
for _name, _restype, _argtypes in (
    ("json_last_error", _c_text, []),
    ("json_parse", _c_int, [_c_text]),
    ("json_parse_file", _c_int, [_c_text]),
    ("json_root_type", _c_text, []),
    ("json_get", _c_text, [_c_text]),
    ("json_set", _c_int, [_c_text, _c_text]),
    ("json_delete", _c_int, [_c_text]),
    ("json_format", _c_text, [_c_text]),
    ("json_validate", _c_int, [_c_text]),
    ("json_validate_report_json", _c_text, []),
    ("json_diff", _c_int, [_c_text]),
    ("json_diff_count", _c_int, []),
    ("json_diff_field", _c_text, [_c_int, _c_text]),
    ("json_merge", _c_int, [_c_text]),
    ("json_to_csv", _c_text, [_c_text]),
    ("json_from_csv", _c_int, [_c_text]),
    ("json_flatten", _c_text, []),
    ("json_search", _c_int, [_c_text, _c_text]),
    ("json_search_count", _c_int, []),
    ("json_search_field", _c_text, [_c_int, _c_text]),
    ("json_stats_json", _c_text, []),
    ("json_query", _c_int, [_c_text]),
    ("json_query_count", _c_int, []),
    ("json_query_field", _c_text, [_c_int, _c_text]),
    ("json_query_raw", _c_text, []),
):
    try:
        _fn = getattr(_lib, _name)
    except AttributeError:
        raise ImportError("kivrane: %s lacks %s (a library of another version?)" % (_lib._name, _name)) from None
    _fn.restype, _fn.argtypes = _restype, _argtypes

# ctypes lets go of the GIL during a call, and the library's state is
# process-wide: one lock makes every function here a single step, so a result
# read row by row is never mixed with another thread's call.
_lock = threading.RLock()


def _locked(fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        with _lock:
            return fn(*args, **kwargs)
    return wrapper


def _enc(text, what="text"):
    if isinstance(text, str):
        data = text.encode("utf-8", "surrogateescape")
    elif isinstance(text, (bytes, bytearray)):
        data = bytes(text)
    else:
        raise TypeError("kivrane: %s must be str, not %s" % (what, type(text).__name__))
    # The library reads up to the first NUL: refuse rather than cut silently.
    if b"\0" in data:
        raise ValueError("kivrane: %s holds a NUL character" % what)
    return data


def _dec(data):
    return data.decode("utf-8", "surrogateescape")


def _message(fallback):
    return _dec(_lib.json_last_error()) or fallback


def _check(rc, fallback):
    if rc != 0:
        raise Error(_message(fallback))


def _text(data, fallback):
    """A text result; "" is a failure."""
    if data == b"":
        raise Error(_message(fallback))
    return _dec(data)


@_locked
def last_error():
    """The message of the library's most recent failure ("" after a success)."""
    return _dec(_lib.json_last_error())


@_locked
def parse(text):
    """Makes the JSON text the current document."""
    _check(_lib.json_parse(_enc(text)), "parse failed")


@_locked
def parse_file(path):
    """Makes the JSON file at path the current document."""
    _check(_lib.json_parse_file(_enc(os.fsencode(path), "path")), "parse failed")


@_locked
def root_type():
    """The root's type word: object, array, string, number, bool or null."""
    word = _lib.json_root_type()
    if word == b"":
        raise Error("no document loaded")
    return _dec(word)


@_locked
def get(path):
    """The value at path as minified JSON text."""
    return _text(_lib.json_get(_enc(path, "path")), "get failed")


@_locked
def set(path, value_json):  # noqa: A001 - the library's name for it
    """Writes the JSON text value_json at path (a string needs its quotes)."""
    _check(_lib.json_set(_enc(path, "path"), _enc(value_json, "value")), "set failed")


@_locked
def delete(path):
    """Removes the member or element at path."""
    _check(_lib.json_delete(_enc(path, "path")), "delete failed")


@_locked
def format(mode="pretty"):  # noqa: A001 - the library's name for it
    """The document as text: mode "pretty", "minify" or "sorted"."""
    return _text(_lib.json_format(_enc(mode, "mode")), "cannot write the document (out of memory)")


@_locked
def validate(text):
    """Checks a JSON text; returns the report, a list of one dict per rule
    ({"rule", "ok", "detail", "line", "col"}). An invalid text is not an
    error: its entries read "ok": False, and last_error() names the first
    failed rule. The current document is not touched."""
    _lib.json_validate(_enc(text))
    report = json.loads(_dec(_lib.json_validate_report_json()))
    if not report:
        raise Error(_message("out of memory"))
    return report


@_locked
def diff(text):
    """Compares the document (side a) with the JSON text (side b); returns a
    list of DiffEntry. The library keeps at most 10000 entries and each value
    text at most 4095 bytes."""
    _check(_lib.json_diff(_enc(text)), "diff failed")
    field = _lib.json_diff_field
    return [DiffEntry(*(_dec(field(i, name)) for name in (b"path", b"type", b"a", b"b")))
            for i in range(_lib.json_diff_count())]


@_locked
def merge(text):
    """Deep-merges the JSON text into the current document."""
    _check(_lib.json_merge(_enc(text)), "merge failed")


@_locked
def to_csv(path="$"):
    """The array at path as CSV text ("" for an empty array)."""
    encoded = _enc(path, "path")
    csv = _lib.json_to_csv(encoded)
    if csv == b"":
        if _lib.json_last_error():
            raise Error(_message(""))
        # "" without a message: an empty array, or a buffer that could not grow.
        if _lib.json_get(encoded) != b"[]":
            raise Error("cannot build the CSV text (out of memory)")
    return _dec(csv)


@_locked
def from_csv(csv):
    """Makes a JSON array of objects built from the CSV text the current document."""
    _check(_lib.json_from_csv(_enc(csv, "csv")), "cannot read the CSV text")


@_locked
def flatten():
    """A JSON object text mapping every leaf's dotted path to its value."""
    return _text(_lib.json_flatten(), "cannot write the flattened object (out of memory)")


@_locked
def search(pattern, mode="both"):
    """Keys ("key"), string values ("value") or both containing pattern;
    returns a list of Hit (at most 10000)."""
    _check(_lib.json_search(_enc(mode, "mode"), _enc(pattern, "pattern")), "search failed")
    field = _lib.json_search_field
    return [Hit(*(_dec(field(i, name)) for name in (b"path", b"key", b"value")))
            for i in range(_lib.json_search_count())]


@_locked
def stats():
    """Size and shape figures of the document as a dict."""
    return json.loads(_text(_lib.json_stats_json(), "cannot measure the document"))


def _run_query(q):
    _check(_lib.json_query(_enc(q, "query")), "query failed")
    return _text(_lib.json_query_raw(), "cannot write the query results (out of memory)")


# Strings (with their escapes) and the characters that open, close or separate.
_TOKENS = re.compile(r'"[^"\\]*(?:\\.[^"\\]*)*"|[\[\]{},]')


def _split_array(raw):
    """The element texts of a minified JSON array text, at any nesting depth."""
    elements, depth, start = [], 0, 1
    for m in _TOKENS.finditer(raw, 1):
        c = m.group()
        if c in "[{":
            depth += 1
        elif c in "]}":
            if depth == 0:
                if m.start() > start:
                    elements.append(raw[start:m.start()])
                break
            depth -= 1
        elif c == "," and depth == 0:
            elements.append(raw[start:m.start()])
            start = m.end()
    return elements


@_locked
def query(q):
    """Runs a query; returns a list of QueryResult (at most 4000), each value
    whole as JSON text."""
    # The raw array holds every value whole, while a single result field is
    # cut at 12287 bytes.
    values = _split_array(_run_query(q))
    return [QueryResult(_dec(_lib.json_query_field(i, b"path")), value) for i, value in enumerate(values)]


@_locked
def query_raw(q):
    """Runs a query; returns all result values as one JSON array text."""
    return _run_query(q)
