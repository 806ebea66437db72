# SPDX-License-Identifier: MIT
"""kivrane from Python: one JSON document at a time, through the C library.

Texts go in and come out as Python strings; get_value, set_value and
query_values take and give Python objects instead. Every failure raises
kivrane.Error (or one of its subclasses below) carrying the library's message.
The document, like all state of the library, is process-wide: one current
document per process, shared by every thread (each call takes one lock).

    import kivrane
    kivrane.parse('{"a": {"b": [7]}}')
    kivrane.get("$.a.b[0]")            # '7'
    kivrane.get_value("$.a")           # {'b': [7]}
    kivrane.set("$.port", 8080)        # Python values are written as JSON
    for r in kivrane.iter_query("$.a.b[]"):
        print(r.path, r.value)         # $.a.b[0] 7

Lists of rows (query, search, diff and the iter_ generators) hold every row, each
text whole, through the library's streaming routes; their paths read back
through get() whatever bytes the keys hold. format, write, save, to_csv,
write_csv, from_csv and read_csv have no size, column or field limit.

Exceptions, all subclasses of kivrane.Error:
    ParseError          a JSON text that does not read; also a ValueError,
                        with .line and .column (None where the library gives
                        no position)
    PathNotFoundError   a path that leads nowhere; also a KeyError
    FileError           a file that cannot be opened or read; also an
                        OSError (FileNotFoundError, PermissionError, ... where
                        it is one) with .errno, .strerror and .filename

A function taking a descriptor (parse_fd, validate_fd, write, write_value,
write_csv, read_csv) raises OverflowError for one outside the range of a C
int (an int, or what a file object's fileno() gives), before anything is
read or written: such a number names no descriptor, and cut to 32 bits it
would name another.

`from kivrane import *` brings in every public name but set and format,
which would shadow the built-ins; reach them as kivrane.set and
kivrane.format.

The library is looked for, in this order: the file named by the environment
variable KIVRANE_LIBRARY; libkivrane.so next to this package (in its folder or
the folder holding it); build/libkivrane.so of the source tree holding the
package; the library recorded when `cmake --install` installed the package;
the system's loader (libkivrane.so.0).
"""

from __future__ import annotations

import ctypes
import errno
import json
import os
import re
import tempfile
import weakref
from dataclasses import astuple, dataclass
from typing import Any, Iterator, List, Optional, Tuple, TypedDict, Union

from ._native import FAILURE as _FAILURE, lib as _lib, locked as _locked


__all__ = [
    "Error", "ParseError", "PathNotFoundError", "FileError",
    "DiffEntry", "Hit", "Leaf", "QueryResult", "ValidationEntry", "Stats",
    "parse", "parse_file", "parse_fd", "root_type", "last_error", "write", "save",
    "get", "get_text", "get_value", "pointer_get", "pointer_path", "set_text", "set_value", "replace", "append",
    "delete", "unload", "version",
    "validate", "validate_fd", "diff", "iter_diff", "diff_patch", "merge", "patch", "merge_patch",
    "to_csv", "write_csv", "from_csv", "read_csv", "flatten", "iter_flatten", "unflatten",
    "search", "iter_search", "stats", "query", "iter_query", "query_raw", "query_values",
    "jsonpath", "iter_jsonpath",
]

Text = Union[str, bytes]
PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


# ---- exceptions ---------------------------------------------------------------

class Error(Exception):
    """A library call failed; str(error) and error.message are the library's message."""

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message

    def __str__(self) -> str:
        return self.message


class ParseError(Error, ValueError):
    """A JSON text (the document, a value, a diff or merge target) does not read.
    line and column (from 1) say where, when the library's message says it."""

    def __init__(self, message: str, line: Optional[int] = None, column: Optional[int] = None) -> None:
        super().__init__(message)
        self.line, self.column = line, column


class PathNotFoundError(Error, KeyError):
    """The path leads to no value: a missing key, an index out of range, or a
    step into a value of another type."""


class FileError(Error, OSError):
    """A file that cannot be opened or read; errno, strerror and filename say
    what the system said of it (errno None when it could not be learnt)."""

    def __init__(self, message: str, errno: Optional[int] = None, filename: Optional[str] = None) -> None:
        super().__init__(message)
        self.errno = errno
        self.strerror = os.strerror(errno) if errno else None
        self.filename = filename


def _file_error_kind(base: type) -> type:
    return type(base.__name__, (FileError, base), {
        "__module__": __name__,
        "__doc__": "A kivrane.FileError that is also a %s." % base.__name__})


# The OSError subclass Python itself raises for each errno, made a FileError too.
_FILE_ERROR_KINDS = {base: _file_error_kind(base) for base in (
    FileNotFoundError, PermissionError, IsADirectoryError, NotADirectoryError)}

_POSITION = re.compile(r"\(line (\d+) col (\d+)\)$")
# A message that reports a JSON text which does not read; "out of memory" and
# a missing text are no fault of the text.
_PARSE = re.compile(r"^(parse error|value|diff target|merge target): (?!out of memory$|null value$)")
_NOT_FOUND = re.compile(r"^path not found: |^path .*: (element missing|key not found|index out of range"
                        r"|array index -?\d+ out of range \(size \d+\))$")
_FILE = re.compile(r"^(cannot open file|short read on):? (.*)$")
_SAVE = re.compile(r"^cannot save to (.*?): (.*)$")


def _file_error(message: str, filename: str) -> FileError:
    # The library reports the file by name only; ask the system why.
    code = ctypes.get_errno() or None
    try:
        with open(filename, "rb"):
            pass
    except OSError as e:
        code = e.errno
    kind = type(OSError(code, "")) if code else OSError
    return _FILE_ERROR_KINDS.get(kind, FileError)(message, code, filename)


def _save_error(message: str, filename: str, reason: str) -> FileError:
    # The reason ends in the system's words for the errno ("Permission denied").
    code = next((c for c in sorted(errno.errorcode) if reason.endswith(os.strerror(c))), None)
    kind = type(OSError(code, "")) if code else OSError
    return _FILE_ERROR_KINDS.get(kind, FileError)(message, code, filename)


def _error(message: str) -> Error:
    """The exception for a library message."""
    m = _PARSE.match(message)
    if m:
        pos = _POSITION.search(message)
        return ParseError(message, *(int(g) for g in pos.groups())) if pos else ParseError(message)
    if _NOT_FOUND.match(message):
        return PathNotFoundError(message)
    m = _FILE.match(message)
    if m:
        return _file_error(message, m.group(2))
    m = _SAVE.match(message)
    if m:
        return _save_error(message, m.group(1), m.group(2))
    return Error(message)


# ---- results ------------------------------------------------------------------

class _Row:
    """Rows unpack like the tuples they once were: path, value = result."""

    def __iter__(self) -> Iterator[str]:
        return iter(astuple(self))


@dataclass(frozen=True)
class DiffEntry(_Row):
    """One difference: type is "added", "removed" or "changed"; a and b are the
    JSON texts of the two sides ("" for the side that has nothing)."""
    path: str
    type: str
    a: str
    b: str


@dataclass(frozen=True)
class Hit(_Row):
    """One search hit: a key hit has the key and the member's JSON text; a
    value hit has key "" and the string's own text."""
    path: str
    key: str
    value: str


@dataclass(frozen=True)
class Leaf(_Row):
    """One scalar of the flattened document: its path and its JSON text."""
    path: str
    value: str


@dataclass(frozen=True)
class QueryResult(_Row):
    """One query result: where it was found and its JSON text."""
    path: str
    value: str


class ValidationEntry(TypedDict):
    """One rule of a validation report; line and col are 0 without a position."""
    rule: str
    ok: bool
    detail: str
    line: int
    col: int


class Stats(TypedDict):
    """Size and shape figures of the document."""
    bytes: int
    depth: int
    keys: int
    numbers: int
    strings: int
    arrays: int
    objects: int


# ---- texts in and out -------------------------------------------------------

def _enc(text: Any, what: str = "text") -> bytes:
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


def _dec(data: bytes) -> str:
    return data.decode("utf-8", "surrogateescape")


def _to_json(value: Any) -> str:
    # allow_nan=False: NaN and Infinity have no JSON text, so they raise
    # ValueError here instead of reaching the library as text it refuses.
    return json.dumps(value, ensure_ascii=False, allow_nan=False, separators=(",", ":"))


def _raise(fallback: str) -> None:
    raise _error(_dec(_lib.json_last_error()) or fallback)


def _call(name: str, *args: Any, fallback: str) -> Any:
    """Calls an entry point; raises when it gives its failure value."""
    result = getattr(_lib, name)(*args)
    failure = _FAILURE[name]
    if failure == "":
        if result == b"":
            _raise(fallback)
        return _dec(result)
    if failure is not None and result == failure:
        _raise(fallback)
    return _dec(result) if isinstance(result, bytes) else result


# ---- the functions --------------------------------------------------------------

@_locked
def last_error() -> str:
    """The message of the library's most recent failure ("" after a success)."""
    return _dec(_lib.json_last_error())


# The loaders keep every number as it is written: an integer beyond 64 bits
# (get_value gives the Python int) or a number beyond a double's range
# (1e400) is printed back as its own digits, and the values set, merged or
# compared against such a document keep theirs too (set_value of 2**64).
_EXACT_NUMBERS = 1


# The read dialects a style's words name (flags of the library's loaders).
_STYLE_FLAGS = {"bom": 2, "comments": 4, "json5": 8}


def _read_flags(style: Optional[str]) -> int:
    """The loader's flags for style: words joined by commas."""
    flags = _EXACT_NUMBERS
    if style:
        for word in style.split(","):
            if word not in _STYLE_FLAGS:
                raise Error("unknown read style word: %s (use bom|comments|json5)" % word)
            flags |= _STYLE_FLAGS[word]
    return flags


@_locked
def parse(text: Text, style: Optional[str] = None) -> None:
    """Makes the JSON text the current document, every number kept as it is
    written. A text that does not read raises ParseError "parse error: MSG
    (line L col C)"; the previous document then stays current. style takes in
    more than JSON: "bom", "comments", "json5", joined by commas."""
    _call("json_parse_opts", _enc(text), _read_flags(style), fallback="parse failed")


@_locked
def parse_file(path: PathLike) -> None:
    """Makes the JSON file at path the current document. Raises FileError
    ("cannot open file: PATH", "short read on PATH") or ParseError."""
    _call("json_parse_file_opts", _enc(os.fsencode(path), "path"), _EXACT_NUMBERS, fallback="parse failed")


@_locked
def parse_fd(source: Union[int, Any], style: Optional[str] = None) -> None:
    """Makes everything an open descriptor (or a file object: sys.stdin, a
    pipe, an open file) yields from its position to its end the current
    document; the source is neither closed nor rewound. Raises ParseError,
    Error "NUL byte at offset N (not a text)" or "read failed: REASON".
    style as for parse."""
    _call("json_parse_fd_opts", _fd_at(source), _read_flags(style), fallback="parse failed")


# The library takes a descriptor as a C int; ctypes would keep the low 32
# bits of a larger number and act on another descriptor (2**32 + 1 is 1).
_FD_MIN, _FD_MAX = -2 ** 31, 2 ** 31 - 1


def _fd(fd: int) -> int:
    """fd, when a C int holds it; else OverflowError, as os.write raises."""
    if not _FD_MIN <= fd <= _FD_MAX:
        raise OverflowError("kivrane: descriptor %d is outside the range of a C int" % fd)
    return fd


def _fd_at(source: Union[int, Any]) -> int:
    if isinstance(source, int):
        return _fd(source)
    fd = _fd(source.fileno())
    if source.seekable():  # what the file object has read ahead is not read twice
        os.lseek(fd, source.tell(), os.SEEK_SET)
    return fd


@_locked
def root_type() -> str:
    """The root's type word: object, array, string, number, bool or null.
    Raises Error "no document loaded" when there is none."""
    word = _lib.json_root_type()
    if word == b"":
        raise Error("no document loaded")
    return _dec(word)


@_locked
def get(path: Text) -> str:
    """The value at path as minified JSON text (a string keeps its quotes).
    The path may be of any length (a key of any size, any number of steps).
    Raises PathNotFoundError "path not found: PATH", Error "no document
    loaded", a path syntax message ("path must start with '$': PATH", ...) or
    "output too large (>64MB)"."""
    return _call("json_get_long_path", _enc(path, "path"), fallback="get failed")


_TOO_LARGE = b"output too large (>64MB)"


def _whole(path: bytes) -> bytes:
    """The value at path as minified JSON text of any size: the text of
    json_get_long_path (a path with keys of any length), or past its 64 MiB
    the same text through the descriptor route."""
    data = _lib.json_get_long_path(path)
    if data == b"":
        if _lib.json_last_error() != _TOO_LARGE:
            _raise("get failed")
        data = _read_back("json_get_fd", path, b"minify", fallback="get failed")
    return data


@_locked
def get_value(path: Text = "$") -> Any:
    """The value at path as a Python object (dict, list, str, int, float,
    bool or None), of any size; raises as get() does, but for its 64 MiB
    ceiling."""
    return json.loads(_dec(_whole(_enc(path, "path"))))


@_locked
def pointer_get(pointer: Text) -> str:
    """The JSON text of the value a JSON Pointer ("/items/0/name") names.
    Raises Error ("pointer P not found", ...)."""
    return _call("json_pointer_get", _enc(pointer, "pointer"), fallback="pointer not found")


@_locked
def pointer_path(pointer: Text) -> str:
    """The path ("$.items[0].name") naming in the current document what the
    JSON Pointer names, for get, set and delete."""
    return _call("json_pointer_path", _enc(pointer, "pointer"), fallback="bad pointer")


@_locked
def get_text(path: Text) -> str:
    """The value at path with a string as its own text, unquoted and
    unescaped (get() gives '"a\\"b"', get_text() 'a"b'); any other value as
    get() gives it. Raises as get() does, and Error "path PATH: string holds a
    NUL character" (use get_value for such a string). Of any size: past
    the library's 64 MiB the value comes through the descriptor route."""
    encoded = _enc(path, "path")
    data = _lib.json_get_text(encoded)
    if data == b"" and _lib.json_last_error():
        if _lib.json_last_error() != _TOO_LARGE:
            _raise("get failed")
        # The NUL check comes before the size one: a string here holds none.
        text = _dec(_whole(encoded))
        return json.loads(text) if text.startswith('"') else text
    return _dec(data)


@_locked
def set_text(path: Text, text: Text) -> None:
    """Stores text as a string value at path, by the rules of set(): no
    quotes or escapes needed. Raises Error "text: not valid UTF-8 (byte 0xXX
    at offset K)" or as set() does."""
    _call("json_set_text", _enc(path, "path"), _enc(text), fallback="set failed")


@_locked
def set(path: Text, value: Any) -> None:  # noqa: A001 - the library's name for it
    """Writes value at path. A str (or bytes) is JSON text, so a string needs
    its quotes (set("$.name", '"Ann"')); anything else (8080, True, None, a
    list or dict) is written as the JSON of that Python value, as set_value
    does. Missing objects on the way are made; an index inserts before the
    element there. Raises ParseError "value: MSG" for text that does not read,
    PathNotFoundError ("path PATH: element missing", "path PATH: array index N
    out of range (size S)"), or Error ("path PATH: parent is not an object",
    "path PATH: parent is not an array", "no document loaded", a path syntax
    message)."""
    text = value if isinstance(value, (str, bytes, bytearray)) else _to_json(value)
    _call("json_set", _enc(path, "path"), _enc(text, "value"), fallback="set failed")


@_locked
def replace(path: Text, value: Any) -> None:
    """Writes value (as set() takes it) at path, replacing the element a last
    index names where set() inserts before it. Raises as set() does."""
    text = value if isinstance(value, (str, bytes, bytearray)) else _to_json(value)
    _call("json_replace", _enc(path, "path"), _enc(text, "value"), fallback="replace failed")


@_locked
def append(path: Text, value: Any) -> None:
    """Adds value (as set() takes it) at the end of the array at path; nothing
    is made on the way. Raises PathNotFoundError ("path PATH: element
    missing"), Error ("path PATH: not an array") or as set() does."""
    text = value if isinstance(value, (str, bytes, bytearray)) else _to_json(value)
    _call("json_append", _enc(path, "path"), _enc(text, "value"), fallback="append failed")


@_locked
def set_value(path: Text, value: Any) -> None:
    """Writes the Python value at path as JSON: a str is stored as a string.
    Numbers, strings, lists, tuples, dicts with string keys, bools and None;
    anything else (or NaN) raises TypeError or ValueError before the document
    is touched. Otherwise as set()."""
    _call("json_set", _enc(path, "path"), _enc(_to_json(value), "value"), fallback="set failed")


@_locked
def delete(path: Text) -> None:
    """Removes the member or element at path. Raises PathNotFoundError
    ("path PATH: key not found", "path PATH: index out of range", "path PATH:
    element missing") or Error ("cannot delete root '$'", "path PATH: parent
    is not an object", ...). A failed delete changes nothing."""
    _call("json_delete", _enc(path, "path"), fallback="delete failed")


@_locked
def format(mode: str = "pretty") -> str:  # noqa: A001 - the library's name for it
    """The document as text: mode "pretty" (four spaces a level), "minify" or
    "sorted" (minified, keys in byte order), of any size. Raises Error
    "unknown format mode: MODE (use pretty|minify|sorted)", "no document
    loaded" or "cannot write JSON: REASON"."""
    encoded = _enc(mode, "mode")
    data = _lib.json_format(encoded)
    if data == b"":
        if _dec(_lib.json_last_error()) != "output too large (>64MB)":
            _raise("cannot write the document (out of memory)")
        # The same text through the route without the ceiling.
        data = _read_back("json_write_fd", encoded, fallback="cannot write the document")
    return _dec(data)


@_locked
def write(target: Union[int, PathLike, Any], style: Optional[str] = None) -> None:
    """Writes the document to target (an open descriptor, a file object,
    flushed first, or a file name, created or truncated) as it is walked, of
    any size. style: None (pretty), or words joined by commas: "pretty",
    "minify", "sorted", "sort-keys", "indent=N" (0 to 8), "tab", "newline";
    a single word of format() gives format()'s text. Raises Error "unknown
    style word: WORD ...", "write failed: REASON", "no document loaded"."""
    _write_to(target, "json_write_fd", None if style is None else _enc(style, "style"),
              fallback="cannot write the document")


__all__ += ["write_value"]


@_locked
def write_value(target: Union[int, PathLike, Any], path: Text, style: Optional[str] = None) -> None:
    """Writes the value at path to target (as write() takes it) in a style
    of write(), of any size: get() with no 64 MiB ceiling. Raises Error with
    get()'s path messages, write()'s style and write messages."""
    _write_to(target, "json_get_fd", _enc(path, "path"), None if style is None else _enc(style, "style"),
              fallback="cannot write the value")


@_locked
def save(path: PathLike, style: Optional[str] = None) -> None:
    """Saves the document to the file at path atomically: a temporary file
    beside it, flushed to the disk and renamed over it, so the file holds the
    old text or the whole new one; an existing file keeps its mode. style as
    for write(). Raises FileError "cannot save to PATH: REASON" or as write()."""
    _call("json_save_file", _enc(os.fsencode(path), "path"), None if style is None else _enc(style, "style"),
          fallback="cannot save the document")


@_locked
def validate(text: Text) -> List[ValidationEntry]:
    """Checks a JSON text against six rules (syntax, root, trailing,
    duplicate-keys, number-range, depth) and returns the report, one dict per
    rule. An invalid text does not raise: its entries read "ok": False and
    last_error() names the first failure ("invalid JSON: MSG (line L col C)",
    "duplicate key: KEY", "nesting exceeds 512 levels"). The current document
    is not touched."""
    _lib.json_validate(_enc(text))
    report = json.loads(_dec(_lib.json_validate_report_json()))
    if not report:
        _raise("out of memory")
    return report


@_locked
def validate_fd(source: Union[int, Any]) -> List[ValidationEntry]:
    """validate() on everything an open descriptor (or a file object) yields
    from its position to its end, a file's text checked without a copy; the
    source is neither closed nor rewound. Where no report can be made it
    raises Error "NUL byte at offset N (not a text)", "read failed: REASON"
    or "out of memory"."""
    _lib.json_validate_fd(_fd_at(source))
    report = json.loads(_dec(_lib.json_validate_report_json()))
    if not report:
        _raise("out of memory")
    return report


@_locked
def iter_diff(text: Text) -> Iterator[DiffEntry]:
    """diff() as a generator: the comparison is made at once (and raises at
    once); the entries are then read one by one from a temporary file, so
    other calls may come between them."""
    lines = _rows("json_diff_fd", _enc(text), fallback="diff failed")

    def entries() -> Iterator[DiffEntry]:
        for line in lines:
            path, kind, a, b = _fields(line, ("path", "type", "a", "b"))
            kind = _string(kind)
            # null stands for the side that has nothing, and also for a null value.
            yield _record(DiffEntry, path=_string(path), type=kind,
                          a="" if kind == "added" else a, b="" if kind == "removed" else b)
    return entries()


@_locked
def diff(text: Text) -> List[DiffEntry]:
    """Compares the document (side a) with the JSON text (side b); returns a
    list of every DiffEntry, depth first, each text whole. Raises ParseError
    "diff target: MSG" for a text that does not read."""
    return list(iter_diff(text))


@_locked
def diff_patch(text: Text) -> str:
    """The JSON Patch (its text) that turns the current document into the JSON
    text: patch() with it gives that text's value. Raises ParseError
    "diff target: MSG" for a text that does not read."""
    return _dec(_read_back("json_diff_patch_fd", _enc(text), fallback="diff failed"))


@_locked
def merge(text: Text) -> None:
    """Deep-merges the JSON text into the current document, the text winning
    (objects member by member, anything else replaced whole). Raises ParseError
    "merge target: MSG"; a failed merge changes nothing."""
    _call("json_merge", _enc(text), fallback="merge failed")


@_locked
def patch(operations: Any) -> None:
    """Applies a JSON Patch (a JSON text, or a list of operation dicts) to the
    current document, all of its operations or none. Raises Error naming the
    operation that failed ("patch operation 3 (remove): path /a/b not found");
    the document is then unchanged."""
    text = operations if isinstance(operations, (str, bytes)) else _to_json(operations)
    _call("json_patch", _enc(text), fallback="patch failed")


@_locked
def merge_patch(patch: Any) -> None:
    """Applies a JSON Merge Patch (a JSON text, or a value): members of the
    patch replace the document's, objects merged member by member, a null
    (None) removing its member. A failed merge changes nothing."""
    text = patch if isinstance(patch, (str, bytes)) else _to_json(patch)
    _call("json_merge_patch", _enc(text), fallback="patch failed")


def _target(target: Any) -> "tuple[int, Optional[int]]":
    """The descriptor to write to, and the one to close afterwards (if ours)."""
    if isinstance(target, int):
        return _fd(target), None
    if hasattr(target, "fileno"):
        target.flush()  # what the file object holds goes before our bytes
        return _fd(target.fileno()), None
    fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o666)
    return fd, fd


def _write_to(target: Any, name: str, *args: Any, fallback: str) -> int:
    """Runs a descriptor route into target; its count."""
    fd, ours = _target(target)
    try:
        count = getattr(_lib, name)(fd, *args)
        if count == -1:
            _raise(fallback)
        return count
    finally:
        if ours is not None:
            os.close(ours)


def _read_back(name: str, *args: Any, fallback: str) -> bytes:
    """Runs a descriptor route into a temporary file; what it wrote."""
    with tempfile.TemporaryFile() as f:
        _write_to(f.fileno(), name, *args, fallback=fallback)
        f.seek(0)
        return f.read()


def _rows(name: str, *args: Any, fallback: str) -> Iterator[str]:
    """Runs a JSON Lines route into a temporary file now; its lines, to be
    read later (outside the lock: the file is ours alone)."""
    f = tempfile.TemporaryFile()
    try:
        _write_to(f.fileno(), name, *args, fallback=fallback)
        f.seek(0)
    except BaseException:
        f.close()
        raise

    def lines() -> Iterator[str]:
        with f:
            for line in f:
                yield _dec(line)
    gen = lines()
    # A generator dropped before its first row never enters its with block:
    # the file is closed when the generator goes, without a ResourceWarning.
    weakref.finalize(gen, f.close)
    return gen


# A JSON string (with its escapes), and the characters that open, close or
# separate values.
_STRING = re.compile(r'"[^"\\]*(?:\\.[^"\\]*)*"')
_TOKENS = re.compile(r'"[^"\\]*(?:\\.[^"\\]*)*"|[\[\]{},]')


def _value_end(line: str, start: int) -> int:
    """Where the JSON value at start ends, at any depth, without reading it."""
    depth = 0
    for m in _TOKENS.finditer(line, start):
        c = m.group()
        if c in "[{":
            depth += 1
        elif c in "]}":
            depth -= 1
            if depth < 0:
                return m.start()
        elif c == "," and depth == 0:
            return m.start()
    return len(line)


def _fields(line: str, names: "tuple[str, ...]") -> List[str]:
    """The JSON text of each field of a row, in the row's order:
    '{"path":"$.a","value":[1]}' gives ['"$.a"', '[1]']. Values are cut out,
    not read, so a value of any depth comes whole."""
    out, pos, last = [], 1, len(names) - 1
    for i, name in enumerate(names):
        start = pos + len(name) + 3  # past "NAME":
        if i == last:
            end = line.rindex("}")
        elif line.startswith('"', start):
            end = _STRING.match(line, start).end()
        else:
            end = _value_end(line, start)
        out.append(line[start:end])
        pos = end + 1  # past the comma
    return out


# Whole rows of two or three fields, read in one match: a string field is a
# JSON string, and the last field runs to the row's closing brace.
_S = r'("[^"\\]*(?:\\.[^"\\]*)*")'
_PATH_VALUE = re.compile(r'\{"path":' + _S + r',"value":(.*)\}\n?\Z', re.S)
_PATH_KEY_VALUE = re.compile(r'\{"path":' + _S + r',"key":' + _S + r',"value":(.*)\}\n?\Z', re.S)


def _string(text: str) -> str:
    """The text of a JSON string; most paths and keys hold no escape."""
    return text[1:-1] if "\\" not in text else json.loads(text)


def _record(cls: type, **fields: str) -> Any:
    """A frozen row record made without its per-field __setattr__ calls,
    which cost more than the rest of reading a row."""
    row = object.__new__(cls)
    row.__dict__.update(fields)
    return row


@_locked
def to_csv(path: Text = "$", shortest_reals: bool = True) -> str:
    """The array at path as CSV text: a header line naming every key of its
    objects, then one line per element ("" for an empty array), of any size
    and with every column. Reals are written as JSON writes them, as the
    tool's to-csv does (34.99 rather than 34.990000000000002);
    shortest_reals=False gives json_to_csv's printf form. Raises Error "path PATH is not an array",
    PathNotFoundError, "write failed: REASON" (a full temporary folder)."""
    flags = 1 if shortest_reals else 0
    return _dec(_read_back("json_to_csv_fd", _enc(path, "path"), flags, fallback="cannot write the CSV text"))


@_locked
def write_csv(target: Union[int, PathLike, Any], path: Text = "$", shortest_reals: bool = True) -> int:
    """Writes the CSV text of to_csv to target: an open descriptor, a file
    object (flushed first) or a file name (created or truncated); returns
    the number of rows written. Raises as to_csv does, or OSError for a file
    that cannot be opened."""
    flags = 1 if shortest_reals else 0
    return _write_to(target, "json_to_csv_fd", _enc(path, "path"), flags, fallback="cannot write the CSV text")


def _csv_flags(strings: bool, rename_duplicates: bool, json_types: bool = False) -> int:
    return (1 if strings else 0) | (2 if rename_duplicates else 0) | (16 if json_types else 0)


@_locked
def from_csv(csv: Text, strings: bool = False, rename_duplicates: bool = False, json_types: bool = False) -> None:
    """Makes a JSON array of objects built from the CSV text the current
    document: the header names the members, every field whole, any number of
    columns; a record is one line (a line end inside quotes belongs to the
    field). Fields are typed as numbers, true, false, null or strings, or all
    kept as strings with strings=True; a repeated header name is an error
    unless rename_duplicates=True (the second "id" becomes "id_2").
    json_types=True types a field only as the JSON literal it is whole
    (02134 and 0x1F stay strings; a header alone gives []). Raises
    Error "empty csv (no header)", "csv has no data rows",
    "csv line L: N fields where the header has M", "csv line L, column C:
    quoted field not closed" or "... not valid UTF-8"; the current document
    then stays."""
    with tempfile.TemporaryFile() as f:
        f.write(_enc(csv, "csv"))
        f.flush()
        f.seek(0)
        _call("json_from_csv_fd", f.fileno(), _csv_flags(strings, rename_duplicates, json_types),
              fallback="cannot read the CSV text")


@_locked
def read_csv(source: Union[int, PathLike, Any], strings: bool = False, rename_duplicates: bool = False,
             json_types: bool = False) -> None:
    """from_csv() of what source holds: a file name, an open descriptor or a
    file object, read to its end (never held whole). Raises FileError
    "cannot open file: PATH" or as from_csv() does."""
    flags = _csv_flags(strings, rename_duplicates, json_types)
    if isinstance(source, int) or hasattr(source, "fileno"):
        fd = _fd(source if isinstance(source, int) else source.fileno())
        _call("json_from_csv_fd", fd, flags, fallback="cannot read the CSV text")
    else:
        _call("json_from_csv_file", _enc(os.fsencode(source), "path"), flags, fallback="cannot read the CSV text")


@_locked
def flatten(keep_empty: bool = False) -> str:
    """A JSON object text mapping every leaf's path ("a.b[0]", with ["key"]
    steps for keys a plain step cannot name) to its value, every leaf, of any
    size. keep_empty: empty arrays and objects are leaves too, so that
    unflatten gives the document back."""
    if keep_empty:
        return _dec(_read_back("json_flatten_flags_fd", 1, fallback="cannot flatten the document")).rstrip("\n")
    return _dec(_read_back("json_flatten_object_fd", fallback="cannot flatten the document")).rstrip("\n")


@_locked
def unflatten(text: Text) -> None:
    """Makes the document a flattened object (flatten's text) stands for the
    current document. Raises Error naming the member it cannot place."""
    _call("json_unflatten", _enc(text), fallback="cannot unflatten")


@_locked
def iter_flatten() -> Iterator[Leaf]:
    """Every scalar of the document in document order as a Leaf, read one by
    one from a temporary file written at once."""
    lines = _rows("json_flatten_fd", fallback="cannot flatten the document")

    def leaves() -> Iterator[Leaf]:
        for line in lines:
            path, value = _PATH_VALUE.match(line).groups()
            yield _record(Leaf, path=_string(path), value=value)
    return leaves()


@_locked
def iter_search(pattern: Text, mode: str = "both") -> Iterator[Hit]:
    """search() as a generator: the search is made at once (and raises at
    once); the hits are then read one by one from a temporary file."""
    lines = _rows("json_search_fd", _enc(mode, "mode"), _enc(pattern, "pattern"), fallback="search failed")

    def hits() -> Iterator[Hit]:
        for line in lines:
            path, key, value = _PATH_KEY_VALUE.match(line).groups()
            key = _string(key)
            # A key hit carries the member's JSON text, a value hit the string itself.
            yield _record(Hit, path=_string(path), key=key, value=value if key else _string(value))
    return hits()


@_locked
def search(pattern: Text, mode: str = "both") -> List[Hit]:
    """Keys ("key"), string values ("value") or both containing pattern
    (case-sensitive); returns a list of every Hit in document order, each
    text whole. Raises Error "empty search pattern" or "unknown search mode:
    MODE (use key|value|both)"."""
    return list(iter_search(pattern, mode))


@_locked
def stats() -> Stats:
    """Size and shape figures of the document: bytes (its minified length),
    depth, keys, numbers, strings, arrays, objects."""
    return json.loads(_call("json_stats_json", fallback="cannot measure the document"))


@_locked
def iter_query(q: Text) -> Iterator[QueryResult]:
    """query() as a generator: the query runs at once (and raises at once);
    the results are then read one by one from a temporary file, so other
    calls may come between them."""
    lines = _rows("json_query_fd", _enc(q, "query"), fallback="query failed")

    def results() -> Iterator[QueryResult]:
        for line in lines:
            path, value = _PATH_VALUE.match(line).groups()
            yield _record(QueryResult, path=_string(path), value=value)
    return results()


@_locked
def query(q: Text) -> List[QueryResult]:
    """Runs a query (a pipeline such as "$.items[?.stock > 100].name"); returns
    a list of every QueryResult, each value whole as JSON text and each path
    one that get() reads back. Raises Error "empty query", "no document
    loaded", or a syntax message "query: ..."."""
    return list(iter_query(q))


@_locked
def query_raw(q: Text) -> str:
    """Runs a query; returns all result values as one JSON array text."""
    return "[" + ",".join(r.value for r in iter_query(q)) + "]"


@_locked
def query_values(q: Text) -> List[Any]:
    """Runs a query; returns the result values as Python objects."""
    lines = _rows("json_query_fd", _enc(q, "query"), fallback="query failed")
    return [json.loads(_PATH_VALUE.match(line).group(2)) for line in lines]


@_locked
def iter_jsonpath(expr: Text) -> Iterator[Tuple[str, Any]]:
    """jsonpath() as a generator: the expression runs at once (and raises at
    once); the nodes are then read one by one from a temporary file, so other
    calls may come between them."""
    lines = _rows("json_jsonpath_fd", _enc(expr, "expression"), fallback="jsonpath failed")

    def nodes() -> Iterator[Tuple[str, Any]]:
        for line in lines:
            path, value = _PATH_VALUE.match(line).groups()
            yield _string(path), json.loads(value)
    return nodes()


@_locked
def jsonpath(expr: Text) -> List[Tuple[str, Any]]:
    """Runs a JSONPath expression as RFC 9535 defines it (such as
    "$.items[?@.price > 10].name"); returns a list of (normalized path,
    value) pairs in the nodelist's order, each value a Python object and each
    path as the RFC writes it ("$['items'][0]['name']"). Raises Error
    "jsonpath: WHAT at offset N" for an expression the RFC refuses, or "no
    document loaded"."""
    return list(iter_jsonpath(expr))


@_locked
def unload() -> None:
    """Frees the current document; calls that need one then raise Error
    "no document loaded" until a document is loaded again."""
    _lib.json_unload()


class _Version(str):
    """The library's version, "MAJOR.MINOR.PATCH": a str, as the other
    bindings give it, that may also be called as the function it once was."""

    def __call__(self) -> str:
        return str(self)


version: _Version = _Version(_dec(_lib.json_version()))
__version__: str = str(version)
