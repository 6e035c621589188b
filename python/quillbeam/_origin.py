"""Where this package came from: its version and the checkout it was built
from.

An installed package has both in ``_build.py``, written by the build
backend. Used from a checkout (on ``sys.path`` as it is, or installed as
editable), the package reads them from the checkout it lies in.
"""

from __future__ import annotations

import re
from pathlib import Path
from typing import Optional

_HERE = Path(__file__).resolve().parent

try:
    from . import _build  # type: ignore[attr-defined]
except ImportError:  # not built: a checkout's own folder
    _build = None


def _own_checkout() -> Optional[Path]:
    top = _HERE.parent.parent
    try:
        text = (top / "CMakeLists.txt").read_text(encoding="utf-8")
    except OSError:
        return None
    return top if re.search(r"^project\(quillbeam_dil\b", text, re.M) else None


def checkout() -> Optional[Path]:
    """The checkout whose build tree may hold a library: the one the
    package was built from, else the one it lies in."""
    if _build is not None and _build.CHECKOUT:
        return Path(_build.CHECKOUT)
    return _own_checkout()


def version() -> str:
    """The package's version, the project's."""
    if _build is not None:
        return str(_build.VERSION)
    top = _own_checkout()
    if top is not None:
        m = re.search(r"^project\(quillbeam_dil\s+VERSION\s+([0-9.]+)", (top / "CMakeLists.txt").read_text(), re.M)
        if m:
            return m.group(1)
    return "unknown"
