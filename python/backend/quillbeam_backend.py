"""The package's own build backend (PEP 517, with PEP 660's editable
install), written with the standard library alone.

The package is pure Python, so a wheel is a zip of its files and its
metadata. A backend of its own needs nothing installed beyond the
interpreter and pip: no setuptools or wheel, and no network to fetch them.

Three things come from the checkout at build time, so that each fact is
written down once: the version (the project's, in CMakeLists.txt; an sdist
carries it in PKG-INFO), the checkout itself, whose build tree the
installed package looks in for the library (``quillbeam/_build.py``), and
the public header ``quillbeam/dil.h``, whose result names and setting
ranges the package reads (a copy as ``quillbeam/dil.h``).
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile
from pathlib import Path
from typing import Dict, List, Optional, Tuple

ROOT = Path(__file__).resolve().parents[1]
PACKAGE = "quillbeam"
GENERATED = PACKAGE + "/_build.py"
# The library's public header, from which the package reads the results'
# names and the settings' ranges: a copy goes beside the modules.
HEADER = PACKAGE + "/dil.h"
# Every file of the wheel and the sdist gets this time (1980-01-01, the
# first a zip can hold), so that a build does not depend on when it ran.
_STAMP = (1980, 1, 1, 0, 0, 0)

# ---- pyproject.toml ---------------------------------------------------------


def _toml_value(text: str) -> object:
    """A value of the small TOML subset pyproject.toml uses here: a string,
    an array of strings, an inline table of strings."""
    text = text.strip()
    if text.startswith("["):
        return re.findall(r'"((?:[^"\\]|\\.)*)"', text)
    if text.startswith("{"):
        return dict(re.findall(r'(\w[\w-]*)\s*=\s*"((?:[^"\\]|\\.)*)"', text))
    m = re.fullmatch(r'"((?:[^"\\]|\\.)*)"\s*(?:#.*)?', text)
    if not m:
        raise ValueError("pyproject.toml: a value this backend does not read: %s" % text)
    return m.group(1)


def read_toml(text: str) -> Dict[str, Dict[str, object]]:
    """The tables of pyproject.toml, each a dict of its keys (arrays may span
    lines). tomllib reads far more; this is what the file holds and what
    Python 3.8 to 3.10 can read without a package."""
    tables: Dict[str, Dict[str, object]] = {}
    table: Dict[str, object] = tables.setdefault("", {})
    pending: Optional[Tuple[str, str]] = None
    for raw in text.splitlines():
        line = raw.split("#", 1)[0].rstrip() if '"' not in raw else raw.rstrip()
        if pending is None and line.lstrip().startswith("#"):
            continue
        if pending is not None:
            key, value = pending
            value += " " + line.strip()
            if line.strip().endswith("]"):
                table[key] = _toml_value(value)
                pending = None
            else:
                pending = (key, value)
            continue
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        header = re.fullmatch(r"\s*\[([\w.-]+)\]\s*", line)
        if header:
            table = tables.setdefault(header.group(1), {})
            continue
        key, sep, value = line.partition("=")
        if not sep:
            raise ValueError("pyproject.toml: not a key = value line: %s" % raw)
        key, value = key.strip().strip('"'), value.strip()
        if value.startswith("[") and not value.endswith("]"):
            pending = (key, value)
            continue
        table[key] = _toml_value(value)
    return tables


def _project() -> Dict[str, object]:
    return read_toml((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]


# ---- the facts taken from the checkout --------------------------------------


def checkout() -> Optional[Path]:
    """The project's checkout this package folder lies in, if it does."""
    top = ROOT.parent / "CMakeLists.txt"
    try:
        if re.search(r"^project\(quillbeam_dil\b", top.read_text(encoding="utf-8"), re.M):
            return ROOT.parent
    except OSError:
        pass
    return None


def version() -> str:
    """The project's version: from CMakeLists.txt in a checkout, from
    PKG-INFO in an unpacked sdist."""
    top = checkout()
    if top is not None:
        m = re.search(r"^project\(quillbeam_dil\s+VERSION\s+([0-9.]+)", (top / "CMakeLists.txt").read_text(), re.M)
        if m:
            return m.group(1)
    pkg_info = ROOT / "PKG-INFO"
    if pkg_info.exists():
        m = re.search(r"^Version: (\S+)$", pkg_info.read_text(encoding="utf-8"), re.M)
        if m:
            return m.group(1)
    raise RuntimeError("the version is in the project's CMakeLists.txt, and %s is not in a checkout" % ROOT)


def license_file() -> Optional[Path]:
    """The repository's license: beside the package in an sdist, at the top
    of a checkout."""
    for place in (ROOT / "LICENSE", ROOT.parent / "LICENSE"):
        if place.is_file():
            return place
    return None


def _generated() -> bytes:
    top = checkout()
    lines = [
        '"""Written by the build backend when the package was built."""',
        "",
        "VERSION = %r" % version(),
        "# The checkout the package was built from, whose build tree holds a library.",
        "CHECKOUT = %r" % (str(top) if top is not None else None),
        "",
    ]
    return "\n".join(lines).encode()


# ---- metadata ----------------------------------------------------------------


def _wheel_name() -> str:
    return "%s-%s" % (PACKAGE, version())


def metadata() -> bytes:
    project = _project()
    lines = [
        "Metadata-Version: 2.1",
        "Name: %s" % project["name"],
        "Version: %s" % version(),
        "Summary: %s" % project["description"],
        "Requires-Python: %s" % project["requires-python"],
        "License: %s" % dict(project["license"])["text"],  # type: ignore[arg-type]
    ]
    lines += ["Classifier: %s" % c for c in project.get("classifiers", [])]  # type: ignore[union-attr]
    readme = ROOT / str(project["readme"])
    lines += ["Description-Content-Type: text/markdown", "", readme.read_text(encoding="utf-8")]
    return "\n".join(lines).encode()


def _wheel_file() -> bytes:
    return b"Wheel-Version: 1.0\nGenerator: quillbeam_backend\nRoot-Is-Purelib: true\nTag: py3-none-any\n"


def _dist_info(files: List[Tuple[str, bytes]]) -> List[Tuple[str, bytes]]:
    """The .dist-info entries for the wheel's files, RECORD last."""
    info = _wheel_name() + ".dist-info"
    entries = [(info + "/METADATA", metadata()), (info + "/WHEEL", _wheel_file())]
    lic = license_file()
    if lic is not None:
        entries.append((info + "/LICENSE", lic.read_bytes()))
    entries.append((info + "/top_level.txt", (PACKAGE + "\n").encode()))
    record = []
    for name, data in files + entries:
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append("%s,sha256=%s,%d" % (name, digest, len(data)))
    record.append(info + "/RECORD,,")
    return entries + [(info + "/RECORD", ("\n".join(record) + "\n").encode())]


# ---- the package's files ----------------------------------------------------


def package_files() -> List[Tuple[str, bytes]]:
    """The package's modules and marker files, by their path in the wheel."""
    files = []
    for path in sorted((ROOT / PACKAGE).rglob("*")):
        rel = path.relative_to(ROOT).as_posix()
        if path.is_dir() or "__pycache__" in rel or rel in (GENERATED, HEADER) or path.suffix in (".pyc", ".pyo"):
            continue
        files.append((rel, path.read_bytes()))
    return files + [(HEADER, header().read_bytes())]


def header() -> Path:
    """The public header: the checkout's, or the copy an sdist carries."""
    top = checkout()
    place = top / "include" / "quillbeam" / "dil.h" if top is not None else ROOT / HEADER
    if not place.is_file():
        raise RuntimeError("no public header quillbeam/dil.h at %s" % place)
    return place


def _write_wheel(directory: str, files: List[Tuple[str, bytes]]) -> str:
    name = _wheel_name() + "-py3-none-any.whl"
    with zipfile.ZipFile(os.path.join(directory, name), "w", zipfile.ZIP_DEFLATED) as whl:
        for path, data in files + _dist_info(files):
            entry = zipfile.ZipInfo(path, _STAMP)
            entry.external_attr = 0o644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            whl.writestr(entry, data)
    return name


def _write_metadata(directory: str) -> str:
    info = Path(directory) / (_wheel_name() + ".dist-info")
    info.mkdir(parents=True, exist_ok=True)
    for path, data in _dist_info([]):
        if not path.endswith("/RECORD"):
            (Path(directory) / path).write_bytes(data)
    return info.name


# ---- the hooks ----------------------------------------------------------------


def get_requires_for_build_wheel(config_settings=None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings=None) -> List[str]:
    return []


def get_requires_for_build_editable(config_settings=None) -> List[str]:
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None) -> str:
    return _write_metadata(metadata_directory)


def prepare_metadata_for_build_editable(metadata_directory, config_settings=None) -> str:
    return _write_metadata(metadata_directory)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None) -> str:
    return _write_wheel(wheel_directory, package_files() + [(GENERATED, _generated())])


def build_editable(wheel_directory, config_settings=None, metadata_directory=None) -> str:
    """A wheel whose one path file puts this folder on sys.path: the package
    is used from here, as it is edited."""
    pth = ("%s\n" % ROOT).encode()
    return _write_wheel(wheel_directory, [("__editable__.%s.pth" % _wheel_name(), pth)])


def build_sdist(sdist_directory, config_settings=None) -> str:
    """The package folder as a tar.gz, with PKG-INFO (which carries the
    version) and the license."""
    base = _wheel_name()
    name = base + ".tar.gz"
    members: List[Tuple[str, bytes]] = [("PKG-INFO", metadata())]
    lic = license_file()
    if lic is not None:
        members.append(("LICENSE", lic.read_bytes()))
    for top in ("pyproject.toml", "README.md"):
        members.append((top, (ROOT / top).read_bytes()))
    for folder in ("backend", PACKAGE):
        for path in sorted((ROOT / folder).rglob("*")):
            rel = path.relative_to(ROOT).as_posix()
            if path.is_file() and "__pycache__" not in rel and rel not in (GENERATED, HEADER):
                members.append((rel, path.read_bytes()))
    members.append((HEADER, header().read_bytes()))
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for rel, data in members:
            entry = tarfile.TarInfo("%s/%s" % (base, rel))
            entry.size, entry.mode, entry.mtime = len(data), 0o644, 315532800
            tar.addfile(entry, io.BytesIO(data))
    return name
