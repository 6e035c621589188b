"""The library's results as Python exceptions.

Every negative result of the library becomes a :class:`QuillbeamError` that
carries the result itself (``.code``, e.g. -16), its name (``.name``,
e.g. ``"EBUSY"``) and what it means. Three families share the negative
numbers: errno values in the library's own numbering (the same on every
platform), negated PLX statuses (-513 to -539) and Windows errors
(-(1000 + code)); two results are a bare -1.
"""

from __future__ import annotations

from typing import Dict, List, Optional, Tuple, Type

from . import _header

__all__ = [
    "QuillbeamError",
    "BusyError",
    "NoDeviceError",
    "InvalidArgumentError",
    "TimedOutError",
    "LibraryNotFoundError",
    "result_name",
    "result_meaning",
]

# The results' names and meanings, as the public header lists them.
_ERRNO: Dict[int, Tuple[str, str]] = {r.code: (r.name, r.meaning) for r in _header.HEADER.errno}
_PLX: Dict[int, Tuple[str, str]] = {r.code: (r.name, r.meaning) for r in _header.HEADER.plx}
_WINDOWS: Dict[int, Tuple[str, str]] = {r.code: (r.name, r.meaning) for r in _header.HEADER.windows}
_BARE = "the handle does not take this operation (a command on the information device, or a read on a board)"


def _windows_code(result: int) -> Optional[int]:
    """The Windows error behind a result, or None: error c comes back as
    -(c + 1000), so the first one, 1, is -1001; a failed wait (0xFFFFFFFF)
    wraps to -999 in 32-bit arithmetic."""
    if result == -999:
        return 0xFFFFFFFF
    if result <= -1001:
        return -result - 1000
    return None


def result_name(result: int) -> str:
    """The library's name of a result: ``"EBUSY"`` for -16,
    ``"PLX_STATUS_NO_DRIVER"`` for -516, ``"-1"`` for the bare -1."""
    if result == 0:
        return "OK"
    if result == -1:
        return "-1"
    if -result in _ERRNO:
        return _ERRNO[-result][0]
    if -result in _PLX:
        return _PLX[-result][0]
    code = _windows_code(result)
    if code is not None:
        if code == 0xFFFFFFFF:
            return "WAIT_FAILED"
        return _WINDOWS.get(code, ("WINDOWS_ERROR", ""))[0]
    return "UNKNOWN"


def result_meaning(result: int) -> str:
    """What a result means, in a few words."""
    if result == 0:
        return "success"
    if result == -1:
        return _BARE
    if -result in _ERRNO:
        return _ERRNO[-result][1]
    if -result in _PLX:
        return "PLX status %d: %s" % (-result, _PLX[-result][1])
    code = _windows_code(result)
    if code is not None:
        if code == 0xFFFFFFFF:
            return "Windows wait result 0xFFFFFFFF: a wait failed"
        known = _WINDOWS.get(code)
        return "Windows error %d" % code + (": " + known[1] if known else "")
    return "a result this package does not know"


class QuillbeamError(Exception):
    """A call of the library failed.

    ``code`` is the library's result (negative, e.g. -16), ``name`` its name
    (``"EBUSY"``), ``meaning`` what it means and ``what`` the operation that
    got it (``"open board 0"``)."""

    code: int
    name: str
    meaning: str
    what: str

    def __init__(self, code: int, what: str = "", detail: str = "") -> None:
        self.code = code
        self.name = result_name(code)
        self.meaning = result_meaning(code)
        self.what = what
        self.detail = detail
        text = "%d %s: %s" % (code, self.name, self.meaning) if self.name != "-1" else "-1: %s" % self.meaning
        if detail:
            text += " (%s)" % detail
        super().__init__(what + ": " + text if what else text)


class BusyError(QuillbeamError):
    """-16 EBUSY: the board is open and this open or the first did not ask to share."""


class NoDeviceError(QuillbeamError):
    """-19 ENODEV: there is no such board, or no driver or board was found."""


class InvalidArgumentError(QuillbeamError, ValueError):
    """-22 EINVAL: the library refused an argument (a value out of range, a bad
    register id, a wait without events). It is also a ``ValueError``."""


class TimedOutError(QuillbeamError):
    """-138 ETIMEDOUT: an operation of the library timed out. (A wait that
    reaches its limit is not an error: it returns an event that says so.)"""


_CLASSES: Dict[int, Type[QuillbeamError]] = {
    -16: BusyError,
    -19: NoDeviceError,
    -22: InvalidArgumentError,
    -138: TimedOutError,
}


def error(code: int, what: str = "", detail: str = "") -> QuillbeamError:
    """The exception for a negative result, of the subclass that fits it."""
    return _CLASSES.get(code, QuillbeamError)(code, what, detail)


def check(result: int, what: str, detail: str = "") -> int:
    """Returns a result that is not negative; raises the error for one that is."""
    if result < 0:
        raise error(result, what, detail)
    return result


INT_MIN, INT_MAX = -(2**31), 2**31 - 1  # a C int
UINT_MAX = 2**32 - 1  # a C unsigned int


def in_range(value: object, low: int, high: int, what: str, name: str, hexa: bool = False) -> int:
    """`value` as an int of `low` to `high`, checked before it reaches ctypes
    (which would cut it to 32 bits without a word): a TypeError for what is
    not an int, an InvalidArgumentError that gives the range for the rest."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s takes an int, not %r" % (name, value))
    if not low <= value <= high:
        shown = (lambda v: ("-0x%x" % -v) if v < 0 else ("0x%x" % v)) if hexa else str
        raise InvalidArgumentError(
            -22, what, "%s takes %s to %s, not %s" % (name, shown(low), shown(high), shown(value))
        )
    return value


class LibraryNotFoundError(OSError):
    """None of the places the package looks in gave a library that loads.

    ``tried`` lists each place with the reason it did not load."""

    tried: List[Tuple[str, str]]

    def __init__(self, tried: List[Tuple[str, str]]) -> None:
        self.tried = list(tried)
        lines = ["the QUILLBEAM driver interface library could not be loaded; tried:"]
        lines += ["  %s: %s" % (place, why) for place, why in self.tried]
        lines.append(
            "set QUILLBEAM_DIL_LIBRARY to the library's path, install it, or build it "
            "(make demo builds build/release)"
        )
        super().__init__("\n".join(lines))
