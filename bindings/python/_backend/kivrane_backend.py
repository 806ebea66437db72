# SPDX-License-Identifier: MIT
"""The package's own build backend: it packs the pure-Python package into a
wheel or an sdist with nothing but the standard library, so `pip install`
and `pip wheel` work with no package index and nothing else installed.

The metadata comes from the [project] table of pyproject.toml (read with
tomllib where Python has it, otherwise by a reader of the few forms that
table uses here). Archive times come from SOURCE_DATE_EPOCH when it is set,
so the same tree gives the same archives.
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import tarfile
import time
import zipfile
from typing import Any, Dict, List, Optional, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)  # the folder of pyproject.toml
PACKAGE = "kivrane"
# Written by cmake --install beside an installed package; never packed.
GENERATED = {"_installed.py"}

__all__ = [
    "get_requires_for_build_wheel", "get_requires_for_build_sdist", "get_requires_for_build_editable",
    "prepare_metadata_for_build_wheel", "prepare_metadata_for_build_editable",
    "build_wheel", "build_sdist", "build_editable",
]


# ---- the [project] table -------------------------------------------------------

def _read_project() -> Dict[str, Any]:
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        data = f.read()
    try:
        import tomllib  # Python 3.11 and later
    except ImportError:
        return _read_project_table(data.decode("utf-8"))
    return tomllib.loads(data.decode("utf-8"))["project"]


_STR = r'"((?:[^"\\]|\\.)*)"'


def _unquote(text: str) -> str:
    return re.sub(r'\\(.)', lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), text)


def _read_project_table(text: str) -> Dict[str, Any]:
    """The [project] table of this pyproject.toml: keys holding a string, an
    array of strings or an inline table of strings."""
    m = re.search(r'^\[project\]\s*$(.*?)(?=^\[|\Z)', text, re.M | re.S)
    if not m:
        raise ValueError("pyproject.toml has no [project] table")
    body = re.sub(r'(?m)^\s*#.*$', "", m.group(1))
    project: Dict[str, Any] = {}
    for key, value in re.findall(r'(?ms)^([A-Za-z][\w-]*)\s*=\s*(".*?(?<!\\)"|\[.*?\]|\{.*?\})\s*$', body):
        if value.startswith('"'):
            project[key] = _unquote(value[1:-1])
        elif value.startswith("["):
            project[key] = [_unquote(s) for s in re.findall(_STR, value)]
        else:
            project[key] = {k: _unquote(v) for k, v in re.findall(r'([\w-]+)\s*=\s*' + _STR, value)}
    return project


def _metadata(project: Dict[str, Any]) -> Tuple[str, str, str]:
    """The name, the version and the METADATA text (core metadata 2.1)."""
    name, version = project["name"], project["version"]
    lines = ["Metadata-Version: 2.1", "Name: " + name, "Version: " + version]
    if "description" in project:
        lines.append("Summary: " + project["description"])
    if "requires-python" in project:
        lines.append("Requires-Python: " + project["requires-python"])
    license_ = project.get("license")
    if isinstance(license_, dict) and "text" in license_:
        lines.append("License: " + license_["text"])
    for classifier in project.get("classifiers", []):
        lines.append("Classifier: " + classifier)
    body = ""
    readme = project.get("readme")
    if readme:
        with open(os.path.join(ROOT, readme), encoding="utf-8") as f:
            body = f.read()
        lines.append("Description-Content-Type: text/markdown")
    return name, version, "\n".join(lines) + "\n\n" + body


def _dist_info(name: str, version: str) -> str:
    return "%s-%s.dist-info" % (re.sub(r"[-_.]+", "_", name).lower(), version)


def _wheel_text() -> str:
    return "Wheel-Version: 1.0\nGenerator: kivrane_backend\nRoot-Is-Purelib: true\nTag: py3-none-any\n"


# ---- the files -----------------------------------------------------------------

def _package_files() -> List[str]:
    """The package's files, relative to ROOT, in a stable order."""
    out = []
    for folder, dirs, files in os.walk(os.path.join(ROOT, PACKAGE)):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(files):
            if (name.endswith(".py") or name == "py.typed") and name not in GENERATED:
                out.append(os.path.relpath(os.path.join(folder, name), ROOT))
    return out


def _epoch() -> int:
    given = os.environ.get("SOURCE_DATE_EPOCH")
    # A zip cannot hold a time before 1980.
    return max(int(given), 315532800) if given and given.isdigit() else int(time.time())


def _record_line(arcname: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (arcname, digest, len(data))


def _write_wheel(wheel_directory: str, extra: List[Tuple[str, bytes]], editable: bool) -> str:
    name, version, metadata = _metadata(_read_project())
    dist = re.sub(r"[-_.]+", "_", name).lower()
    filename = "%s-%s-py3-none-any.whl" % (dist, version)
    info = _dist_info(name, version)
    entries: List[Tuple[str, bytes]] = list(extra)
    if not editable:
        for rel in _package_files():
            with open(os.path.join(ROOT, rel), "rb") as f:
                entries.append((rel.replace(os.sep, "/"), f.read()))
    entries += [(info + "/METADATA", metadata.encode("utf-8")), (info + "/WHEEL", _wheel_text().encode())]
    record = [_record_line(a, d) for a, d in entries] + [info + "/RECORD,,"]
    entries.append((info + "/RECORD", ("\n".join(record) + "\n").encode()))
    stamp = time.gmtime(_epoch())[:6]
    path = os.path.join(wheel_directory, filename)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for arcname, data in entries:
            item = zipfile.ZipInfo(arcname, stamp)
            item.external_attr = 0o644 << 16
            item.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(item, data)
    return filename


def _write_metadata(metadata_directory: str) -> str:
    name, version, metadata = _metadata(_read_project())
    info = os.path.join(metadata_directory, _dist_info(name, version))
    os.makedirs(info, exist_ok=True)
    with open(os.path.join(info, "METADATA"), "w", encoding="utf-8") as f:
        f.write(metadata)
    with open(os.path.join(info, "WHEEL"), "w") as f:
        f.write(_wheel_text())
    return os.path.basename(info)


# ---- the hooks -----------------------------------------------------------------

def get_requires_for_build_wheel(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return []


def get_requires_for_build_editable(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return []


def prepare_metadata_for_build_wheel(metadata_directory: str,
                                     config_settings: Optional[Dict[str, Any]] = None) -> str:
    return _write_metadata(metadata_directory)


def prepare_metadata_for_build_editable(metadata_directory: str,
                                        config_settings: Optional[Dict[str, Any]] = None) -> str:
    return _write_metadata(metadata_directory)


def build_wheel(wheel_directory: str, config_settings: Optional[Dict[str, Any]] = None,
                metadata_directory: Optional[str] = None) -> str:
    return _write_wheel(wheel_directory, [], editable=False)


def build_editable(wheel_directory: str, config_settings: Optional[Dict[str, Any]] = None,
                   metadata_directory: Optional[str] = None) -> str:
    # A path file naming this folder: the package is then imported from here.
    pth = (ROOT + "\n").encode("utf-8", "surrogateescape")
    return _write_wheel(wheel_directory, [("__editable__.kivrane.pth", pth)], editable=True)


def build_sdist(sdist_directory: str, config_settings: Optional[Dict[str, Any]] = None) -> str:
    project = _read_project()
    name, version, metadata = _metadata(project)
    base = "%s-%s" % (re.sub(r"[-_.]+", "_", name).lower(), version)
    files = ["pyproject.toml", os.path.join("_backend", "kivrane_backend.py")] + _package_files()
    if project.get("readme"):
        files.append(project["readme"])
    stamp = _epoch()
    path = os.path.join(sdist_directory, base + ".tar.gz")
    with tarfile.open(path, "w:gz", format=tarfile.PAX_FORMAT) as tar:
        def add(arcname: str, data: bytes) -> None:
            item = tarfile.TarInfo(base + "/" + arcname)
            item.size, item.mtime, item.mode = len(data), stamp, 0o644
            item.uname = item.gname = ""
            tar.addfile(item, io.BytesIO(data))
        for rel in sorted(set(files)):
            with open(os.path.join(ROOT, rel), "rb") as f:
                add(rel.replace(os.sep, "/"), f.read())
        add("PKG-INFO", metadata.encode("utf-8"))
    return base + ".tar.gz"
