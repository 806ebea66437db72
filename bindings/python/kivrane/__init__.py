# SPDX-License-Identifier: MIT
"""kivrane from Python: one JSON document at a time, through the C library.

Texts go in and come out as Python strings; get_value, set_value and
query_values take and give Python objects instead. Every failure raises
kivrane.Error (or one of its subclasses below) carrying the library's message.
The module's functions work on one process-wide document, shared by every
thread (each call takes one lock); kivrane.Document() makes another, with the
same functions as its methods, its own lock and error text.

    import kivrane
    kivrane.parse('{"a": {"b": [7]}}')
    kivrane.get("$.a.b[0]")            # '7'
    kivrane.get_value("$.a")           # {'b': [7]}
    kivrane.set("$.port", 8080)        # Python values are written as JSON
    for r in kivrane.iter_query("$.a.b[]"):
        print(r.path, r.value)         # $.a.b[0] 7

Lists of rows (query, search, diff and the iter_ generators) hold every row, each
text whole, handed over by the library's row callback; their paths read back
through get() whatever bytes the keys hold. A generator makes all its rows at
its call and hands them out one by one: they take the memory of the list. format, write, save, to_csv,
write_csv, from_csv and read_csv have no size, column or field limit.

Exceptions, all subclasses of kivrane.Error, chosen by the library's error
code (error.code, one of the ERR_ numbers):
    ParseError          ERR_PARSE: a JSON or CSV text that does not read; also
                        a ValueError, with .line and .column (None where the
                        library gives no position)
    PathNotFoundError   ERR_NOT_FOUND: a path that leads nowhere; also a KeyError
    FileError           ERR_IO: a file or descriptor that cannot be read or
                        written; also an OSError (FileNotFoundError,
                        PermissionError, ... where it is one) with .errno,
                        .strerror and .filename (None where unknown)
    ArgumentError       ERR_ARGUMENT: a bad path, query, mode or input; also a
                        ValueError
    TypeMismatchError   ERR_TYPE: a value of another type; also a TypeError
    TooLargeError       ERR_TOO_LARGE: past one of the library's limits
    OutOfMemoryError    ERR_MEMORY: also a MemoryError
    NoDocumentError     ERR_NO_DOCUMENT: no document loaded
    Error               any other code (ERR_INTERNAL, ERR_OTHER)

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
import functools
import itertools
import json
import os
import re
import tempfile
import threading
import weakref
from dataclasses import astuple, dataclass
from typing import Any, Iterator, List, Optional, Tuple, TypedDict, Union

from . import _native
from ._native import FAILURE as _FAILURE, lib as _lib, locked as _locked


__all__ = [
    "Error", "ParseError", "PathNotFoundError", "FileError",
    "ArgumentError", "TypeMismatchError", "TooLargeError", "OutOfMemoryError", "NoDocumentError",
    "Document",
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
    """A library call failed; str(error) and error.message are the library's
    message, error.code the library's error code (one of the ERR_ numbers
    below; None for a failure the package itself reports)."""

    code: Optional[int] = None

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


class ArgumentError(Error, ValueError):
    """A bad argument: a path or query that does not read, an unknown mode,
    style or flag, an empty input."""


class TypeMismatchError(Error, TypeError):
    """A value of another type than the call needs ("path PATH: parent is not
    an object", "path PATH is not an array")."""


class TooLargeError(Error):
    """A result, path or nesting past one of the library's limits."""


class OutOfMemoryError(Error, MemoryError):
    """The library ran out of memory; the document is as it was."""


class NoDocumentError(Error):
    """A call that needs a document, made when none is loaded."""


# The library's error codes (kivrane_doc.h); Error.code holds one.
ERR_NOT_FOUND, ERR_ARGUMENT, ERR_PARSE, ERR_TYPE, ERR_TOO_LARGE = 1, 2, 3, 4, 5
ERR_MEMORY, ERR_IO, ERR_NO_DOCUMENT, ERR_INTERNAL, ERR_OTHER = 6, 7, 8, 9, 10
_BY_CODE = {ERR_NOT_FOUND: PathNotFoundError, ERR_ARGUMENT: ArgumentError, ERR_TYPE: TypeMismatchError,
            ERR_TOO_LARGE: TooLargeError, ERR_MEMORY: OutOfMemoryError, ERR_NO_DOCUMENT: NoDocumentError}
__all__ += ["ERR_NOT_FOUND", "ERR_ARGUMENT", "ERR_PARSE", "ERR_TYPE", "ERR_TOO_LARGE",
            "ERR_MEMORY", "ERR_IO", "ERR_NO_DOCUMENT", "ERR_INTERNAL", "ERR_OTHER"]


def _file_error_kind(base: type) -> type:
    return type(base.__name__, (FileError, base), {
        "__module__": __name__,
        "__doc__": "A kivrane.FileError that is also a %s." % base.__name__})


# The OSError subclass Python itself raises for each errno, made a FileError too.
_FILE_ERROR_KINDS = {base: _file_error_kind(base) for base in (
    FileNotFoundError, PermissionError, IsADirectoryError, NotADirectoryError)}

# Where a text stopped reading, and the file an input/output failure names:
# details of the exception, whose class the error code has chosen.
_POSITION = re.compile(r"\(line (\d+) col (\d+)\)$")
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


def _error(message: str, code: int) -> Error:
    """The exception for a library message, of the class its code names."""
    error: Error
    if code == ERR_PARSE:
        pos = _POSITION.search(message)
        error = ParseError(message, *(int(g) for g in pos.groups())) if pos else ParseError(message)
    elif code == ERR_IO:
        m, saved = _FILE.match(message), _SAVE.match(message)
        if m:
            error = _file_error(message, m.group(2))
        elif saved:
            error = _save_error(message, saved.group(1), saved.group(2))
        else:
            error = FileError(message, ctypes.get_errno() or None)
    else:
        error = _BY_CODE.get(code, Error)(message)
    if code:
        error.code = code
    return error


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


# ---- rows through the library's callback ---------------------------------------

# A row's fields by its address, and its texts read straight from memory as
# the library hands them (ptr, len): a view of the whole address space, read
# only within the texts the row names while the callback runs. This reads a
# row in about a third of the time ctypes' Row and string_at take.
_unpack_row = _native.ROW_LAYOUT.unpack_from
_MEM = _native.MEMORY
_string_at = ctypes.string_at
_DIFF_KINDS = {4: "added", 5: "removed", 6: "changed"}


_MEM_END = len(_MEM)


def _text(at: int, size: int) -> str:
    if at + size > _MEM_END:  # past the view (a 32-bit process): a slice would be cut short
        return _dec(_string_at(at, size))
    return str(_MEM[at:at + size], "utf-8", "surrogateescape")


def _query_row(row: int) -> QueryResult:
    _, p, pn, _, _, v, vn, _, _, _, _ = _unpack_row(_MEM, row)
    return _record(QueryResult, path=_text(p, pn), value=_text(v, vn))


def _leaf_row(row: int) -> Leaf:
    _, p, pn, _, _, v, vn, _, _, _, _ = _unpack_row(_MEM, row)
    return _record(Leaf, path=_text(p, pn), value=_text(v, vn))


def _hit_row(row: int) -> Hit:
    kind, p, pn, k, kn, v, vn, _, _, _, _ = _unpack_row(_MEM, row)
    value = _text(v, vn)
    if kind == 3:  # a value hit: the string's own text, not its JSON
        value = value[1:-1] if "\\" not in value else json.loads(value)
    return _record(Hit, path=_text(p, pn), key=_text(k, kn), value=value)


def _diff_row(row: int) -> DiffEntry:
    kind, p, pn, _, _, _, _, a, an, b, bn = _unpack_row(_MEM, row)
    return _record(DiffEntry, path=_text(p, pn), type=_DIFF_KINDS[kind], a=_text(a, an), b=_text(b, bn))


def _value_row(row: int) -> Any:
    _, _, _, _, _, v, vn, _, _, _, _ = _unpack_row(_MEM, row)
    return json.loads(_text(v, vn))


def _node_row(row: int) -> Tuple[str, Any]:
    _, p, pn, _, _, v, vn, _, _, _, _ = _unpack_row(_MEM, row)
    return _text(p, pn), json.loads(_text(v, vn))


class _Sink:
    """Where one call's rows go: each made into its record at once."""
    __slots__ = ("rows", "make", "error")

    def __init__(self, make: Any) -> None:
        self.rows: List[Any] = []
        self.make = make
        self.error: Optional[BaseException] = None


# The calls in progress, by the number each passes as its ctx: one callback
# object serves them all (made once: a ctypes callback costs to make).
_sinks: "dict[int, _Sink]" = {}
_sink_numbers = itertools.count(1)


def _on_row(ctx: int, row: int) -> int:
    sink = _sinks[ctx]
    try:
        sink.rows.append(sink.make(row))
        return 0
    except BaseException as e:  # raised by the call, once the walk has stopped
        sink.error = e
        return 1


_ON_ROW = _native.ROW_FN(_on_row)


class _Closed:
    def __getattr__(self, name: str) -> Any:
        raise ValueError("kivrane: the document is closed")


_CLOSED = _Closed()


class _Twins:
    """The json_ calls as their twins on one document: json_get(path) is
    kivrane_get(d, path), json_last_error() kivrane_error(d)."""

    def __init__(self, handle: int) -> None:
        self._handle = handle

    def __getattr__(self, name: str) -> Any:
        twin = functools.partial(getattr(_lib, _native.TWIN.get(name, "kivrane_" + name[len("json_"):])),
                                 self._handle)
        setattr(self, name, twin)  # looked up once
        return twin


# ---- the functions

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
                # Refused here, before the call, as the library refuses a word of its own styles.
                error = ArgumentError("unknown read style word: %s (use bom|comments|json5)" % word)
                error.code = ERR_ARGUMENT
                raise error
            flags |= _STYLE_FLAGS[word]
    return flags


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


_TOO_LARGE = b"output too large (>64MB)"


__all__ += ["write_value"]


def _target(target: Any) -> "tuple[int, Optional[int]]":
    """The descriptor to write to, and the one to close afterwards (if ours)."""
    if isinstance(target, int):
        return _fd(target), None
    if hasattr(target, "fileno"):
        target.flush()  # what the file object holds goes before our bytes
        return _fd(target.fileno()), None
    fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o666)
    return fd, fd


def _rows_of(rows: List[Any]) -> Iterator[Any]:
    """A generator of rows already made: each is let go once handed out."""
    rows.reverse()
    while rows:
        yield rows.pop()


def _record(cls: type, **fields: str) -> Any:
    """A frozen row record made without its per-field __setattr__ calls,
    which cost more than the rest of reading a row."""
    row = object.__new__(cls)
    row.__dict__.update(fields)
    return row


def _csv_flags(strings: bool, rename_duplicates: bool, json_types: bool = False, delimiter: Text = ",") -> int:
    return (1 if strings else 0) | (2 if rename_duplicates else 0) | (16 if json_types else 0) | _delimiter(delimiter)


def _delimiter(delimiter: Any) -> int:
    """The flag bits naming a CSV delimiter: one ASCII character (the library
    refuses those that would make the text ambiguous, a quote say)."""
    if isinstance(delimiter, str):
        data = delimiter.encode("utf-8", "surrogateescape")
    elif isinstance(delimiter, (bytes, bytearray)):
        data = bytes(delimiter)
    else:
        raise TypeError("kivrane: delimiter must be str, not %s" % type(delimiter).__name__)
    if len(data) != 1 or not 0 < data[0] < 0x80:
        raise ValueError("kivrane: delimiter must be one ASCII character, not %r" % (delimiter,))
    return data[0] << 8



class Document:
    """A JSON document of its own, with every function of the module as a
    method: kivrane.Document() starts with none loaded. Each has its own error
    text, lock and state: Documents may be used from any threads, at the same
    time, and never change the module's document (nor it theirs). close()
    (or the end of a with block) frees it; a Document dropped unclosed is
    freed when collected. A closed Document raises ValueError.

        with kivrane.Document() as doc:
            doc.parse('{"a": [1, 2]}')
            doc.query("$.a[]")
    """

    def __init__(self) -> None:
        handle = _lib.kivrane_doc_new()
        if not handle:
            error = OutOfMemoryError("out of memory")
            error.code = ERR_MEMORY
            raise error
        self._lib: Any = _Twins(handle)
        self._lock = threading.RLock()
        self._free = weakref.finalize(self, _lib.kivrane_doc_free, handle)

    @classmethod
    def _process_default(cls) -> "Document":
        """The process-wide document of the json_ calls, behind the package's lock."""
        doc = cls.__new__(cls)
        doc._lib = _lib
        doc._lock = _native.lock
        doc._free = None
        return doc

    def close(self) -> None:
        """Frees the document and all it holds; harmless when closed already."""
        with self._lock:
            if self._free is not None and self._free.alive:
                self._lib = _CLOSED
                self._free()

    def __enter__(self) -> "Document":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def _raise(self, fallback: str) -> None:
        message = _dec(self._lib.json_last_error())
        raise _error(message, self._lib.json_last_error_code()) if message else Error(fallback)

    def _call(self, name: str, *args: Any, fallback: str) -> Any:
        """Calls an entry point; raises when it gives its failure value."""
        result = getattr(self._lib, name)(*args)
        failure = _FAILURE[name]
        if failure == "":
            if result == b"":
                self._raise(fallback)
            return _dec(result)
        if failure is not None and result == failure:
            self._raise(fallback)
        return _dec(result) if isinstance(result, bytes) else result

    def _each(self, name: str, make: Any, *args: Any, fallback: str) -> List[Any]:
        """Every row of an _each call, each made into its record by make."""
        sink = _Sink(make)
        number = next(_sink_numbers)
        _sinks[number] = sink
        try:
            given = getattr(self._lib, name)(*args, _ON_ROW, number)
        finally:
            del _sinks[number]
        if sink.error is not None:
            raise sink.error
        if given == -1:
            self._raise(fallback)
        if given < -1:  # only the callback stops a walk, and it has said why
            raise Error("rows stopped")
        return sink.rows

    @_locked
    def last_error(self) -> str:
        """The message of the library's most recent failure ("" after a success)."""
        return _dec(self._lib.json_last_error())

    @_locked
    def parse(self, text: Text, style: Optional[str] = None) -> None:
        """Makes the JSON text the current document, every number kept as it is
        written. A text that does not read raises ParseError "parse error: MSG
        (line L col C)"; the previous document then stays current. style takes in
        more than JSON: "bom", "comments", "json5", joined by commas (another
        word raises ArgumentError "unknown read style word: WORD (use
        bom|comments|json5)")."""
        self._call("json_parse_opts", _enc(text), _read_flags(style), fallback="parse failed")

    @_locked
    def parse_file(self, path: PathLike) -> None:
        """Makes the JSON file at path the current document. Raises FileError
        ("cannot open file: PATH", "short read on PATH") or ParseError."""
        self._call("json_parse_file_opts", _enc(os.fsencode(path), "path"), _EXACT_NUMBERS, fallback="parse failed")

    @_locked
    def parse_fd(self, source: Union[int, Any], style: Optional[str] = None) -> None:
        """Makes everything an open descriptor (or a file object: sys.stdin, a
        pipe, an open file) yields from its position to its end the current
        document; the source is neither closed nor rewound. Raises ParseError,
        Error "NUL byte at offset N (not a text)" or "read failed: REASON".
        style as for parse."""
        self._call("json_parse_fd_opts", _fd_at(source), _read_flags(style), fallback="parse failed")

    @_locked
    def root_type(self) -> str:
        """The root's type word: object, array, string, number, bool or null.
        Raises Error "no document loaded" when there is none."""
        word = self._lib.json_root_type()
        if word == b"":
            error = NoDocumentError("no document loaded")
            error.code = ERR_NO_DOCUMENT
            raise error
        return _dec(word)

    @_locked
    def get(self, path: Text) -> str:
        """The value at path as minified JSON text (a string keeps its quotes).
        The path may be of any length (a key of any size, any number of steps).
        Raises PathNotFoundError "path not found: PATH", Error "no document
        loaded", a path syntax message ("path must start with '$': PATH", ...) or
        "output too large (>64MB)"."""
        return self._call("json_get_long_path", _enc(path, "path"), fallback="get failed")

    def _whole(self, path: bytes) -> bytes:
        """The value at path as minified JSON text of any size: the text of
        json_get_long_path (a path with keys of any length), or past its 64 MiB
        the same text through the descriptor route."""
        data = self._lib.json_get_long_path(path)
        if data == b"":
            if self._lib.json_last_error() != _TOO_LARGE:
                self._raise("get failed")
            data = self._read_back("json_get_fd", path, b"minify", fallback="get failed")
        return data

    @_locked
    def get_value(self, path: Text = "$") -> Any:
        """The value at path as a Python object (dict, list, str, int, float,
        bool or None), of any size; raises as get() does, but for its 64 MiB
        ceiling."""
        return json.loads(_dec(self._whole(_enc(path, "path"))))

    @_locked
    def pointer_get(self, pointer: Text) -> str:
        """The JSON text of the value a JSON Pointer ("/items/0/name") names.
        Raises PathNotFoundError "pointer P not found", or ArgumentError for a
        pointer that does not read ("pointer P: '~' stands only in ~0 or ~1")."""
        return self._call("json_pointer_get", _enc(pointer, "pointer"), fallback="pointer not found")

    @_locked
    def pointer_path(self, pointer: Text) -> str:
        """The path ("$.items[0].name") naming in the current document what the
        JSON Pointer names, for get, set and delete."""
        return self._call("json_pointer_path", _enc(pointer, "pointer"), fallback="bad pointer")

    @_locked
    def get_text(self, path: Text) -> str:
        """The value at path with a string as its own text, unquoted and
        unescaped (get() gives '"a\\"b"', get_text() 'a"b'); any other value as
        get() gives it. Raises as get() does, and Error "path PATH: string holds a
        NUL character" (use get_value for such a string). Of any size: past
        the library's 64 MiB the value comes through the descriptor route."""
        encoded = _enc(path, "path")
        data = self._lib.json_get_text(encoded)
        if data == b"" and self._lib.json_last_error():
            if self._lib.json_last_error() != _TOO_LARGE:
                self._raise("get failed")
            # The NUL check comes before the size one: a string here holds none.
            text = _dec(self._whole(encoded))
            return json.loads(text) if text.startswith('"') else text
        return _dec(data)

    @_locked
    def set_text(self, path: Text, text: Text) -> None:
        """Stores text as a string value at path, by the rules of set(): no
        quotes or escapes needed. Raises Error "text: not valid UTF-8 (byte 0xXX
        at offset K)" or as set() does."""
        self._call("json_set_text", _enc(path, "path"), _enc(text), fallback="set failed")

    @_locked
    def set(self, path: Text, value: Any) -> None:  # noqa: A001 - the library's name for it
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
        self._call("json_set", _enc(path, "path"), _enc(text, "value"), fallback="set failed")

    @_locked
    def replace(self, path: Text, value: Any) -> None:
        """Writes value (as set() takes it) at path, replacing the element a last
        index names where set() inserts before it. Raises as set() does."""
        text = value if isinstance(value, (str, bytes, bytearray)) else _to_json(value)
        self._call("json_replace", _enc(path, "path"), _enc(text, "value"), fallback="replace failed")

    @_locked
    def append(self, path: Text, value: Any) -> None:
        """Adds value (as set() takes it) at the end of the array at path; nothing
        is made on the way. Raises PathNotFoundError ("path PATH: element
        missing"), Error ("path PATH: not an array") or as set() does."""
        text = value if isinstance(value, (str, bytes, bytearray)) else _to_json(value)
        self._call("json_append", _enc(path, "path"), _enc(text, "value"), fallback="append failed")

    @_locked
    def set_value(self, path: Text, value: Any) -> None:
        """Writes the Python value at path as JSON: a str is stored as a string.
        Numbers, strings, lists, tuples, dicts with string keys, bools and None;
        anything else (or NaN) raises TypeError or ValueError before the document
        is touched. Otherwise as set()."""
        self._call("json_set", _enc(path, "path"), _enc(_to_json(value), "value"), fallback="set failed")

    @_locked
    def delete(self, path: Text) -> None:
        """Removes the member or element at path. Raises PathNotFoundError
        ("path PATH: key not found", "path PATH: index out of range", "path PATH:
        element missing") or Error ("cannot delete root '$'", "path PATH: parent
        is not an object", ...). A failed delete changes nothing."""
        self._call("json_delete", _enc(path, "path"), fallback="delete failed")

    @_locked
    def format(self, mode: str = "pretty") -> str:  # noqa: A001 - the library's name for it
        """The document as text: mode "pretty" (four spaces a level), "minify" or
        "sorted" (minified, keys in byte order), of any size. Raises Error
        "unknown format mode: MODE (use pretty|minify|sorted)", "no document
        loaded" or "cannot write JSON: REASON"."""
        encoded = _enc(mode, "mode")
        data = self._lib.json_format(encoded)
        if data == b"":
            if _dec(self._lib.json_last_error()) != "output too large (>64MB)":
                self._raise("cannot write the document (out of memory)")
            # The same text through the route without the ceiling.
            data = self._read_back("json_write_fd", encoded, fallback="cannot write the document")
        return _dec(data)

    @_locked
    def write(self, target: Union[int, PathLike, Any], style: Optional[str] = None) -> None:
        """Writes the document to target (an open descriptor, a file object,
        flushed first, or a file name, created or truncated) as it is walked, of
        any size. style: None (pretty), or words joined by commas: "pretty",
        "minify", "sorted", "sort-keys", "indent=N" (0 to 8), "tab", "newline";
        a single word of format() gives format()'s text. Raises Error "unknown
        style word: WORD ...", "write failed: REASON", "no document loaded"."""
        self._write_to(target, "json_write_fd", None if style is None else _enc(style, "style"),
                  fallback="cannot write the document")

    @_locked
    def write_value(self, target: Union[int, PathLike, Any], path: Text, style: Optional[str] = None) -> None:
        """Writes the value at path to target (as write() takes it) in a style
        of write(), of any size: get() with no 64 MiB ceiling. Raises Error with
        get()'s path messages, write()'s style and write messages."""
        self._write_to(target, "json_get_fd", _enc(path, "path"), None if style is None else _enc(style, "style"),
                  fallback="cannot write the value")

    @_locked
    def save(self, path: PathLike, style: Optional[str] = None) -> None:
        """Saves the document to the file at path atomically: a temporary file
        beside it, flushed to the disk and renamed over it, so the file holds the
        old text or the whole new one; an existing file keeps its mode. style as
        for write(). Raises FileError "cannot save to PATH: REASON" or as write()."""
        self._call("json_save_file", _enc(os.fsencode(path), "path"), None if style is None else _enc(style, "style"),
              fallback="cannot save the document")

    @_locked
    def validate(self, text: Text) -> List[ValidationEntry]:
        """Checks a JSON text against six rules (syntax, root, trailing,
        duplicate-keys, number-range, depth) and returns the report, one dict per
        rule. An invalid text does not raise: its entries read "ok": False and
        last_error() names the first failure ("invalid JSON: MSG (line L col C)",
        "duplicate key: KEY", "nesting exceeds 512 levels"). The current document
        is not touched."""
        self._lib.json_validate(_enc(text))
        report = json.loads(_dec(self._lib.json_validate_report_json()))
        if not report:
            self._raise("out of memory")
        return report

    @_locked
    def validate_fd(self, source: Union[int, Any]) -> List[ValidationEntry]:
        """validate() on everything an open descriptor (or a file object) yields
        from its position to its end, a file's text checked without a copy; the
        source is neither closed nor rewound. Where no report can be made it
        raises Error "NUL byte at offset N (not a text)", "read failed: REASON"
        or "out of memory"."""
        self._lib.json_validate_fd(_fd_at(source))
        report = json.loads(_dec(self._lib.json_validate_report_json()))
        if not report:
            self._raise("out of memory")
        return report

    @_locked
    def iter_diff(self, text: Text) -> Iterator[DiffEntry]:
        """diff() as a generator: the comparison is made at once (and raises at
        once) and its entries kept in memory (their texts and about 350 bytes
        a row besides); they are then handed out one by one, so other calls may come
        between them."""
        return _rows_of(self.diff(text))

    @_locked
    def diff(self, text: Text) -> List[DiffEntry]:
        """Compares the document (side a) with the JSON text (side b); returns a
        list of every DiffEntry, depth first, each text whole. Raises ParseError
        "diff target: MSG" for a text that does not read."""
        return self._each("json_diff_each", _diff_row, _enc(text), fallback="diff failed")

    @_locked
    def merge(self, text: Text) -> None:
        """Deep-merges the JSON text into the current document, the text winning
        (objects member by member, anything else replaced whole). Raises ParseError
        "merge target: MSG"; a failed merge changes nothing."""
        self._call("json_merge", _enc(text), fallback="merge failed")

    @_locked
    def diff_patch(self, text: Text) -> str:
        """The JSON Patch (its text) that turns the current document into the JSON
        text: patch() with it gives that text's value. Raises ParseError
        "diff target: MSG" for a text that does not read."""
        return _dec(self._read_back("json_diff_patch_fd", _enc(text), fallback="diff failed"))

    @_locked
    def patch(self, operations: Any) -> None:
        """Applies a JSON Patch (a JSON text, or a list of operation dicts) to the
        current document, all of its operations or none. Raises Error naming the
        operation that failed ("patch operation 3 (remove): path /a/b not found"),
        of the class its code names; the document is then unchanged."""
        text = operations if isinstance(operations, (str, bytes)) else _to_json(operations)
        self._call("json_patch", _enc(text), fallback="patch failed")

    @_locked
    def merge_patch(self, patch: Any) -> None:
        """Applies a JSON Merge Patch (a JSON text, or a value): members of the
        patch replace the document's, objects merged member by member, a null
        (None) removing its member. A failed merge changes nothing."""
        text = patch if isinstance(patch, (str, bytes)) else _to_json(patch)
        self._call("json_merge_patch", _enc(text), fallback="patch failed")

    def _write_to(self, target: Any, name: str, *args: Any, fallback: str) -> int:
        """Runs a descriptor route into target; its count."""
        fd, ours = _target(target)
        try:
            count = getattr(self._lib, name)(fd, *args)
            if count == -1:
                self._raise(fallback)
            return count
        finally:
            if ours is not None:
                os.close(ours)

    def _read_back(self, name: str, *args: Any, fallback: str) -> bytes:
        """Runs a descriptor route into a temporary file; what it wrote."""
        with tempfile.TemporaryFile() as f:
            self._write_to(f.fileno(), name, *args, fallback=fallback)
            f.seek(0)
            return f.read()

    @_locked
    def to_csv(self, path: Text = "$", shortest_reals: bool = True, delimiter: Text = ",") -> str:
        """The array at path as CSV text: a header line naming every key of its
        objects, then one line per element ("" for an empty array), of any size
        and with every column. Reals are written as JSON writes them, as the
        tool's to-csv does (34.99 rather than 34.990000000000002);
        shortest_reals=False gives json_to_csv's printf form. delimiter: the one
        ASCII character between fields ("\\t" for TSV); a field holding it, a
        double quote or a line end is quoted. Raises Error "path PATH is not an array",
        PathNotFoundError, "write failed: REASON" (a full temporary folder),
        ValueError for a delimiter of more than one character, ArgumentError
        "bad delimiter: ..." for one that would make the text ambiguous."""
        flags = (1 if shortest_reals else 0) | _delimiter(delimiter)
        return _dec(self._read_back("json_to_csv_fd", _enc(path, "path"), flags, fallback="cannot write the CSV text"))

    @_locked
    def write_csv(self, target: Union[int, PathLike, Any], path: Text = "$", shortest_reals: bool = True,
                  delimiter: Text = ",") -> int:
        """Writes the CSV text of to_csv to target: an open descriptor, a file
        object (flushed first) or a file name (created or truncated); returns
        the number of rows written. Raises as to_csv does, or OSError for a file
        that cannot be opened."""
        flags = (1 if shortest_reals else 0) | _delimiter(delimiter)
        return self._write_to(target, "json_to_csv_fd", _enc(path, "path"), flags, fallback="cannot write the CSV text")

    @_locked
    def from_csv(self, csv: Text, strings: bool = False, rename_duplicates: bool = False,
                 json_types: bool = False, delimiter: Text = ",") -> None:
        """Makes a JSON array of objects built from the CSV text the current
        document: the header names the members, every field whole, any number of
        columns; a record is one line (a line end inside quotes belongs to the
        field). Fields are typed as numbers, true, false, null or strings, or all
        kept as strings with strings=True; a repeated header name is an error
        unless rename_duplicates=True (the second "id" becomes "id_2").
        json_types=True types a field only as the JSON literal it is whole
        (02134 and 0x1F stay strings; a header alone gives []). delimiter: the
        one ASCII character that splits fields ("\\t" for TSV), as to_csv
        takes it. Raises
        Error "empty csv (no header)", "csv has no data rows",
        "csv line L: N fields where the header has M", "csv line L, column C:
        quoted field not closed" or "... not valid UTF-8"; the current document
        then stays."""
        with tempfile.TemporaryFile() as f:
            f.write(_enc(csv, "csv"))
            f.flush()
            f.seek(0)
            self._call("json_from_csv_fd", f.fileno(), _csv_flags(strings, rename_duplicates, json_types, delimiter),
                       fallback="cannot read the CSV text")

    @_locked
    def read_csv(self, source: Union[int, PathLike, Any], strings: bool = False, rename_duplicates: bool = False,
                 json_types: bool = False, delimiter: Text = ",") -> None:
        """from_csv() of what source holds: a file name, an open descriptor or a
        file object, read to its end (never held whole). Raises FileError
        "cannot open file: PATH" or as from_csv() does."""
        flags = _csv_flags(strings, rename_duplicates, json_types, delimiter)
        if isinstance(source, int) or hasattr(source, "fileno"):
            fd = _fd(source if isinstance(source, int) else source.fileno())
            self._call("json_from_csv_fd", fd, flags, fallback="cannot read the CSV text")
        else:
            self._call("json_from_csv_file", _enc(os.fsencode(source), "path"), flags, fallback="cannot read the CSV text")

    @_locked
    def flatten(self, keep_empty: bool = False) -> str:
        """A JSON object text mapping every leaf's path ("a.b[0]", with ["key"]
        steps for keys a plain step cannot name) to its value, every leaf, of any
        size. keep_empty: empty arrays and objects are leaves too, so that
        unflatten gives the document back."""
        if keep_empty:
            return _dec(self._read_back("json_flatten_flags_fd", 1,
                                        fallback="cannot flatten the document")).rstrip("\n")
        return _dec(self._read_back("json_flatten_object_fd", fallback="cannot flatten the document")).rstrip("\n")

    @_locked
    def unflatten(self, text: Text) -> None:
        """Makes the document a flattened object (flatten's text) stands for the
        current document. Raises Error naming the member it cannot place."""
        self._call("json_unflatten", _enc(text), fallback="cannot unflatten")

    @_locked
    def iter_flatten(self) -> Iterator[Leaf]:
        """Every scalar of the document in document order as a Leaf: all are
        made at once and kept in memory (their texts and about 350 bytes
        a row besides), then handed out one by one."""
        return _rows_of(self._each("json_flatten_each", _leaf_row, fallback="cannot flatten the document"))

    @_locked
    def iter_search(self, pattern: Text, mode: str = "both") -> Iterator[Hit]:
        """search() as a generator: the search is made at once (and raises at
        once) and its hits kept in memory (their texts and about 350 bytes
        a row besides); they are then handed out one by one."""
        return _rows_of(self.search(pattern, mode))

    @_locked
    def search(self, pattern: Text, mode: str = "both") -> List[Hit]:
        """Keys ("key"), string values ("value") or both containing pattern
        (case-sensitive); returns a list of every Hit in document order, each
        text whole. Raises Error "empty search pattern" or "unknown search mode:
        MODE (use key|value|both)"."""
        return self._each("json_search_each", _hit_row, _enc(mode, "mode"), _enc(pattern, "pattern"),
                          fallback="search failed")

    @_locked
    def stats(self) -> Stats:
        """Size and shape figures of the document: bytes (its minified length),
        depth, keys, numbers, strings, arrays, objects."""
        return json.loads(self._call("json_stats_json", fallback="cannot measure the document"))

    @_locked
    def iter_query(self, q: Text) -> Iterator[QueryResult]:
        """query() as a generator: the query runs at once (and raises at once)
        and its results are kept in memory (their texts and about 350 bytes
        a row besides); they are then handed out one by one, so other calls may come
        between them."""
        return _rows_of(self.query(q))

    @_locked
    def query(self, q: Text) -> List[QueryResult]:
        """Runs a query (a pipeline such as "$.items[?.stock > 100].name"); returns
        a list of every QueryResult, each value whole as JSON text and each path
        one that get() reads back. Raises Error "empty query", "no document
        loaded", or a syntax message "query: ..."."""
        return self._each("json_query_each", _query_row, _enc(q, "query"), fallback="query failed")

    @_locked
    def query_raw(self, q: Text) -> str:
        """Runs a query; returns all result values as one JSON array text."""
        return "[" + ",".join(r.value for r in self.query(q)) + "]"

    @_locked
    def query_values(self, q: Text) -> List[Any]:
        """Runs a query; returns the result values as Python objects."""
        return self._each("json_query_each", _value_row, _enc(q, "query"), fallback="query failed")

    @_locked
    def iter_jsonpath(self, expr: Text) -> Iterator[Tuple[str, Any]]:
        """jsonpath() as a generator: the expression runs at once (and raises at
        once) and its nodes are kept in memory; they are then handed out one by
        one, so other calls may come between them."""
        return _rows_of(self.jsonpath(expr))

    @_locked
    def jsonpath(self, expr: Text) -> List[Tuple[str, Any]]:
        """Runs a JSONPath expression as RFC 9535 defines it (such as
        "$.items[?@.price > 10].name"); returns a list of (normalized path,
        value) pairs in the nodelist's order, each value a Python object and each
        path as the RFC writes it ("$['items'][0]['name']"). Raises ArgumentError
        "jsonpath: WHAT at offset N" for an expression the RFC refuses, or
        NoDocumentError "no document loaded"."""
        return self._each("json_jsonpath_each", _node_row, _enc(expr, "expression"), fallback="jsonpath failed")

    @_locked
    def unload(self) -> None:
        """Frees the current document; calls that need one then raise Error
        "no document loaded" until a document is loaded again."""
        self._lib.json_unload()


# The module's functions: the methods of the process-wide document, the one
# the json_ calls of the C interface work on.
_default = Document._process_default()
last_error = _default.last_error
parse = _default.parse
parse_file = _default.parse_file
parse_fd = _default.parse_fd
root_type = _default.root_type
get = _default.get
get_value = _default.get_value
get_text = _default.get_text
pointer_get = _default.pointer_get
pointer_path = _default.pointer_path
set_text = _default.set_text
set = _default.set
replace = _default.replace
append = _default.append
set_value = _default.set_value
delete = _default.delete
format = _default.format
write = _default.write
write_value = _default.write_value
save = _default.save
validate = _default.validate
validate_fd = _default.validate_fd
iter_diff = _default.iter_diff
diff = _default.diff
merge = _default.merge
diff_patch = _default.diff_patch
patch = _default.patch
merge_patch = _default.merge_patch
to_csv = _default.to_csv
write_csv = _default.write_csv
from_csv = _default.from_csv
read_csv = _default.read_csv
flatten = _default.flatten
iter_flatten = _default.iter_flatten
unflatten = _default.unflatten
iter_search = _default.iter_search
search = _default.search
stats = _default.stats
iter_query = _default.iter_query
query = _default.query
query_raw = _default.query_raw
query_values = _default.query_values
iter_jsonpath = _default.iter_jsonpath
jsonpath = _default.jsonpath
unload = _default.unload


class _Version(str):
    """The library's version, "MAJOR.MINOR.PATCH": a str, as the other
    bindings give it, that may also be called as the function it once was."""

    def __call__(self) -> str:
        return str(self)


version: _Version = _Version(_dec(_lib.json_version()))
__version__: str = str(version)
