"""The facts this package takes from the library's public header,
``quillbeam/dil.h``: the results' names and meanings and the settings'
ranges, read from the header itself so that they are written down once.

The header is the one the package was built with (the build backend puts a
copy beside this module); used from a checkout, the checkout's own.
"""

from __future__ import annotations

import re
from pathlib import Path
from typing import Dict, List, NamedTuple, Optional

_HERE = Path(__file__).resolve().parent
PLACES = (_HERE / "dil.h", _HERE.parent.parent / "include" / "quillbeam" / "dil.h")


class Result(NamedTuple):
    code: int  # without its sign
    name: str
    meaning: str


class Header(NamedTuple):
    path: Path
    defines: Dict[str, int]  # QUILLBEAM_NAME -> value, for the plain numbers
    errno: List[Result]
    plx: List[Result]
    windows: List[Result]


_NUMBER = r"\(?(-?0x[0-9A-Fa-f]+|-?[0-9]+)u?\)?"


def _list(text: str, name: str, defines: Dict[str, int]) -> List[Result]:
    m = re.search(r"^#define QUILLBEAM_%s\(X\)((?:.*\\\n)*.*)$" % name, text, re.M)
    if not m:
        raise ImportError("quillbeam: the header has no QUILLBEAM_%s" % name)
    found = []
    for code, token, meaning in re.findall(r'X\((\w+), (\w+), "((?:[^"\\]|\\.)*)"\)', m.group(1)):
        value = defines[code[len("QUILLBEAM_") :]] if code.startswith("QUILLBEAM_") else int(code, 0)
        found.append(Result(value, token, meaning))
    return found


def parse(text: str, path: Path = Path("dil.h")) -> Header:
    defines = {
        n: int(v, 0) for n, v in re.findall(r"^#define QUILLBEAM_(\w+) +%s(?:\s|$)" % _NUMBER, text, re.M)
    }
    return Header(
        path,
        defines,
        _list(text, "ERRNO_LIST", defines),
        _list(text, "PLX_STATUS_LIST", defines),
        _list(text, "WINDOWS_ERROR_LIST", defines),
    )


def _load() -> Header:
    for place in PLACES:
        try:
            text = place.read_text(encoding="utf-8")
        except OSError:
            continue
        return parse(text, place)
    raise ImportError("quillbeam: no quillbeam/dil.h beside the package or in its checkout: %s" % (PLACES,))


HEADER: Header = _load()


def define(name: str) -> int:
    """A number the header defines, by its name without QUILLBEAM_."""
    return HEADER.defines[name]


def setting_max(name: str) -> Optional[int]:
    """The largest value of a setting, named as its command (``interval_ms``)."""
    return HEADER.defines.get(name.upper() + "_MAX")
