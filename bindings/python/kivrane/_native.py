# SPDX-License-Identifier: MIT
"""The library itself: where it is found, its C prototypes, and the one lock."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import re
import struct
import sys
import threading
from typing import Any, Callable, Dict, List, Optional, Tuple

# Each entry point as the header declares it, with the value it gives on
# failure (bindings/functions.txt is the list every binding follows).
API: Tuple[Tuple[str, Any], ...] = (
    ("const char *json_last_error(void)", None),
    ("int json_parse(const char *text)", -1),
    ("int json_parse_file(const char *path)", -1),
    ("int json_parse_opts(const char *text, int flags)", -1),
    ("int json_parse_file_opts(const char *path, int flags)", -1),
    ("const char *json_root_type(void)", None),
    ("const char *json_get(const char *path)", ""),
    ("const char *json_extract(const char *path)", ""),
    ("const char *json_pointer_get(const char *pointer)", ""),
    ("const char *json_pointer_path(const char *pointer)", ""),
    ("int json_set(const char *path, const char *value_json)", -1),
    ("int json_replace(const char *path, const char *value_json)", -1),
    ("int json_append(const char *path, const char *value_json)", -1),
    ("int json_delete(const char *path)", -1),
    ("const char *json_format(const char *mode)", ""),
    ("int json_validate(const char *text)", -1),
    ("const char *json_validate_report_json(void)", None),
    ("int json_diff(const char *text)", -1),
    ("int json_diff_count(void)", None),
    ("const char *json_diff_field(int index, const char *field)", None),
    ("int json_merge(const char *text)", -1),
    ("int json_patch(const char *patch)", -1),
    ("int json_merge_patch(const char *patch)", -1),
    ("const char *json_to_csv(const char *path)", ""),
    ("int json_from_csv(const char *csv)", -1),
    ("const char *json_flatten(void)", ""),
    ("int json_search(const char *mode, const char *pattern)", -1),
    ("int json_search_count(void)", None),
    ("const char *json_search_field(int index, const char *field)", None),
    ("const char *json_stats_json(void)", ""),
    ("int json_query(const char *query)", -1),
    ("int json_query_count(void)", None),
    ("const char *json_query_field(int index, const char *name)", None),
    ("const char *json_query_raw(void)", ""),
    ("const char *json_get_text(const char *path)", ""),
    ("const char *json_get_long_path(const char *path)", ""),
    ("int json_set_text(const char *path, const char *text)", -1),
    ("const char *json_version(void)", None),
    ("void json_unload(void)", None),
    ("long long json_to_csv_fd(int fd, const char *path, int flags)", -1),
    ("int json_parse_fd(int fd)", -1),
    ("int json_parse_fd_opts(int fd, int flags)", -1),
    ("int json_validate_fd(int fd)", -1),
    ("int json_write_fd(int fd, const char *style)", -1),
    ("int json_get_fd(int fd, const char *path, const char *style)", -1),
    ("int json_save_file(const char *path, const char *style)", -1),
    ("int json_from_csv_fd(int fd, int flags)", -1),
    ("int json_from_csv_file(const char *path, int flags)", -1),
    ("long long json_query_fd(int fd, const char *query)", -1),
    ("long long json_jsonpath_fd(int fd, const char *expr)", -1),
    ("long long json_search_fd(int fd, const char *mode, const char *pattern)", -1),
    ("long long json_diff_fd(int fd, const char *text)", -1),
    ("long long json_diff_patch_fd(int fd, const char *text)", -1),
    ("long long json_flatten_flags_fd(int fd, int flags)", -1),
    ("int json_unflatten(const char *text)", -1),
    ("long long json_flatten_fd(int fd)", -1),
    ("long long json_flatten_object_fd(int fd)", -1),
    ("int json_last_error_code(void)", None),
    ("long long json_query_each(const char *query, kivrane_row_fn fn, void *ctx)", -1),
    ("long long json_search_each(const char *mode, const char *pattern, kivrane_row_fn fn, void *ctx)", -1),
    ("long long json_diff_each(const char *text, kivrane_row_fn fn, void *ctx)", -1),
    ("long long json_flatten_each(kivrane_row_fn fn, void *ctx)", -1),
    ("long long json_jsonpath_each(const char *expr, kivrane_row_fn fn, void *ctx)", -1),
)

# Each json_ call but json_version has a twin on a document of its own,
# kivrane_VERB(kivrane_doc *d, ...); the error text and code are named apart.
TWIN = {"json_last_error": "kivrane_error", "json_last_error_code": "kivrane_error_code"}
NO_TWIN = ("json_version",)


class Row(ctypes.Structure):
    """One row handed to a row callback; each text a pointer and a length."""
    _fields_ = [("kind", ctypes.c_int),
                ("path", ctypes.c_void_p), ("path_len", ctypes.c_size_t),
                ("key", ctypes.c_void_p), ("key_len", ctypes.c_size_t),
                ("value", ctypes.c_void_p), ("value_len", ctypes.c_size_t),
                ("a", ctypes.c_void_p), ("a_len", ctypes.c_size_t),
                ("b", ctypes.c_void_p), ("b_len", ctypes.c_size_t)]


# The row argument comes as a bare address, read with ROW_LAYOUT (Row's
# fields in order) from MEMORY: a ctypes pointer object per row costs more.
ROW_FN = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
ROW_LAYOUT = struct.Struct("@i" + "PN" * 5)
assert ROW_LAYOUT.size == ctypes.sizeof(Row)
MEMORY = memoryview((ctypes.c_char * sys.maxsize).from_address(0)).cast("B")

# Every type the interface uses, spelt with single spaces around "*".
_C_TYPES = (
    ("const char *", ctypes.c_char_p),  # results arrive as bytes, copied at once
    ("long long", ctypes.c_longlong),
    ("int", ctypes.c_int),
    ("kivrane_row_fn", None),  # ROW_FN, set below
    ("kivrane_doc *", ctypes.c_void_p),
    ("void *", ctypes.c_void_p),
    ("void", None),
)
_PROTOTYPE = re.compile(r"^(.*?)\s*\b(json_\w+)\((.*)\)$")


def _c_type(decl: str) -> Any:
    """The ctypes type of a result or parameter declaration ("const char *path")."""
    spelt = " ".join(decl.replace("*", " * ").split())
    for spelling, ctype in _C_TYPES:
        if spelt == spelling or spelt.startswith(spelling + " "):
            return ctype
    raise TypeError("kivrane: no ctypes type for %r" % decl)


def parse_prototype(prototype: str) -> Tuple[str, Any, List[Any]]:
    ret, name, params = _PROTOTYPE.match(prototype).groups()
    args = [] if params.strip() in ("", "void") else [_c_type(p) for p in params.split(",")]
    return name, _c_type(ret), args


def _source_build(here: str) -> Optional[str]:
    """build/libkivrane.so of the source tree this package sits in, if it does."""
    root = os.path.dirname(os.path.dirname(os.path.dirname(here)))
    if os.path.exists(os.path.join(root, "include", "kivrane.h")):
        return os.path.join(root, "build", "libkivrane.so")
    return None


def _recorded() -> Optional[str]:
    """The library `cmake --install` put beside this package's install."""
    try:
        from . import _installed  # written at install time
    except ImportError:
        return None
    return getattr(_installed, "LIBRARY", None)


def library_candidates() -> List[str]:
    """Files tried after KIVRANE_LIBRARY, in order, before the system loader."""
    here = os.path.dirname(os.path.abspath(__file__))
    found = [os.path.join(folder, name)
             for folder in (here, os.path.dirname(here))
             for name in ("libkivrane.so", "libkivrane.so.0")]
    for extra in (_source_build(here), _recorded()):
        if extra:
            found.append(extra)
    return found


def load_library() -> ctypes.CDLL:
    explicit = os.environ.get("KIVRANE_LIBRARY")
    if explicit:
        try:
            return ctypes.CDLL(explicit, use_errno=True)
        except OSError as e:
            raise ImportError("kivrane: cannot load KIVRANE_LIBRARY=%s: %s" % (explicit, e)) from None
    for candidate in library_candidates():
        if os.path.exists(candidate):
            return ctypes.CDLL(candidate, use_errno=True)
    errors = []
    for name in ("libkivrane.so.0", ctypes.util.find_library("kivrane")):
        if not name:
            continue
        try:
            return ctypes.CDLL(name, use_errno=True)
        except OSError as e:
            errors.append(str(e))
    raise ImportError("kivrane: libkivrane.so not found (set KIVRANE_LIBRARY to its path): "
                      + "; ".join(errors))


lib = load_library()
FAILURE: Dict[str, Any] = {}


def _declare(name: str, restype: Any, argtypes: List[Any]) -> None:
    try:
        fn = getattr(lib, name)
    except AttributeError:
        raise ImportError("kivrane: %s lacks %s (a library of another version?)" % (lib._name, name)) from None
    fn.restype, fn.argtypes = restype, [ROW_FN if t is None else t for t in argtypes]


for _prototype, _failure in API:
    _name, _restype, _argtypes = parse_prototype(_prototype)
    _declare(_name, _restype, _argtypes)
    FAILURE[_name] = _failure
    if _name not in NO_TWIN:
        _twin = TWIN.get(_name, "kivrane_" + _name[len("json_"):])
        _declare(_twin, _restype, [ctypes.c_void_p] + _argtypes)
        FAILURE[_twin] = _failure
_declare("kivrane_doc_new", ctypes.c_void_p, [])
_declare("kivrane_doc_free", None, [ctypes.c_void_p])

# ctypes lets go of the GIL during a call, and a document's state lasts from
# one call to the next: each document has a lock (the default one this), so
# every method is a single step on its document and a result read row by row
# is never mixed with another thread's call on it.
lock = threading.RLock()


def locked(fn: Callable) -> Callable:
    import functools

    @functools.wraps(fn)
    def wrapper(self, *args, **kwargs):
        with self._lock:
            return fn(self, *args, **kwargs)
    return wrapper
