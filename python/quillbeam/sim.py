"""The simulated PCI bus: play the hardware side of the boards.

With ``QUILLBEAM_PLX=sim`` (or ``sim:LIST``), or after :func:`configure`, the
library drives a simulated bus instead of a PLX driver. These calls set the
boards' input lines, raise their interrupt sources, read registers without
being recorded and make chosen PLX operations fail.

``dev`` is a device's number on the simulated bus (0 = first of the list),
the first argument as in the C calls of ``quillbeam/sim.h``
(``set_input(dev, word)``); :func:`device_of` gives the one of a board
index. Failures raise :class:`quillbeam.QuillbeamError` (-19 for no such
device, naming the device and how many the bus has; -22 for a bad
argument, with its range)."""

from __future__ import annotations

import ctypes
from typing import Iterable, List, NamedTuple, Optional, Union

from . import _native
from .errors import INT_MAX, INT_MIN, UINT_MAX, InvalidArgumentError, QuillbeamError, check, in_range

__all__ = [
    "Access",
    "configure",
    "set_api_version",
    "set_input",
    "raise_status",
    "raise_ctrl",
    "raise_dma",
    "raise_abort",
    "peek",
    "bridge_sources",
    "trace",
    "record",
    "fail",
    "clear_fail",
    "calls",
    "device_of",
    "device_count",
    "PLX_STATUS_OK",
    "PLX_STATUS_FAILED",
]

PLX_STATUS_OK = 512
PLX_STATUS_FAILED = 513
TRACE_SIZE = 65536  # the access record keeps this many accesses


class Access(NamedTuple):
    """One register access made through a mapping."""

    write: bool
    bar: int
    width: int
    offset: int
    value: int


def _fn(name: str) -> ctypes._CFuncPtr:  # type: ignore[name-defined]
    dll, path = _native.load()
    fn = getattr(dll, "quillbeam_sim_" + name, None)
    if fn is None:
        raise QuillbeamError(-130, "quillbeam_sim_" + name, "%s has no simulated bus" % path)
    return fn


def _call(name: str, what: str, *args: object) -> int:
    return check(_fn(name)(*args), what)


def device_count() -> int:
    """How many devices the simulated bus has (0 without one)."""
    from .library import Library

    return len(Library()._sim_devices())


def _device(dev: object) -> int:
    return in_range(dev, INT_MIN, INT_MAX, "sim", "dev")


def _on_device(name: str, what: str, dev: int, *args: object) -> int:
    """A control call on device `dev`; a missing device's error names the
    device and how many devices the bus has."""
    result = _fn(name)(dev, *args)
    if result == -19:
        count = device_count()
        if 0 <= dev < count:
            detail = "device %d is not a QUILLBEAM board; the simulated bus has %d devices" % (dev, count)
        else:
            detail = "there is no device %d: the simulated bus has %d device%s" % (dev, count, "" if count == 1 else "s")
            if count:
                detail += ", 0 to %d" % (count - 1)
        check(result, what, detail)
    return check(result, what)


def configure(devices: Union[str, Iterable[str], None] = None) -> None:
    """Builds the bus the next init uses, from a list as in
    ``QUILLBEAM_PLX=sim:LIST``: ``"quillbeam"`` for a board, ``"pci:VVVV:DDDD"``
    for another PCI device; a string or a sequence of them (None: one board).
    Only before the library's init (-16 after it); resets every fault plan,
    count and access record."""
    if devices is not None and not isinstance(devices, str):
        devices = ",".join(devices)
    arg = None if devices is None else devices.encode("ascii")
    _call("configure", "sim.configure %r" % (devices,), arg)


def set_api_version(major: int, minor: int, revision: int) -> None:
    """The PLX SDK API version the simulated driver reports (7.2.5 after
    configure)."""
    what = "sim.set_api_version"
    _fn("set_api_version")(
        in_range(major, INT_MIN, INT_MAX, what, "major"),
        in_range(minor, INT_MIN, INT_MAX, what, "minor"),
        in_range(revision, INT_MIN, INT_MAX, what, "revision"),
    )


def set_input(dev: int, word: int) -> None:
    """Sets board device `dev`'s 16 input lines to `word`."""
    what = "sim.set_input"
    _on_device("set_input", what, _device(dev), in_range(word, 0, 0xFFFF, what, "word", hexa=True))


def raise_status(dev: int, bits: int) -> None:
    """Sets status bits from the hardware side; the enabled ones interrupt."""
    what = "sim.raise_status"
    _on_device("raise_status", what, _device(dev), in_range(bits, 0, 0xFFFF, what, "bits", hexa=True))


def raise_ctrl(dev: int = 0) -> None:
    """Sets the control interrupt's pending bit."""
    _on_device("raise_ctrl", "sim.raise_ctrl", _device(dev))


def raise_dma(dev: int, channel: int) -> None:
    """A DMA transfer finished on channel 0 or 1 (-1: both at once)."""
    what = "sim.raise_dma"
    _on_device("raise_dma", what, _device(dev), in_range(channel, -1, 1, what, "channel"))


def raise_abort(dev: int = 0) -> None:
    """A PCI abort."""
    _on_device("raise_abort", "sim.raise_abort", _device(dev))


def peek(dev: int, bar: int, offset: int, width: int = 4) -> int:
    """Reads a BAR register (bar 0-5) or configuration space (bar 6) from the
    hardware side: not recorded and without side effects."""
    what = "sim.peek"
    in_range(bar, 0, 6, what, "bar")
    in_range(offset, 0, UINT_MAX, what, "offset", hexa=True)
    if width not in (1, 2, 4) or isinstance(width, bool):
        raise InvalidArgumentError(-22, what, "width takes 1, 2 or 4 bytes, not %r" % (width,))
    value = ctypes.c_uint(0)
    _on_device("peek", "%s bar %d offset 0x%x" % (what, bar, offset), _device(dev), bar, offset, width, ctypes.byref(value))
    return int(value.value)


def bridge_sources(dev: int = 0) -> int:
    """The bridge's enabled interrupt sources: 0x01 PCI main, 0x02 abort,
    0x04 local interrupt 1, 0x10 DMA 0, 0x20 DMA 1."""
    value = ctypes.c_uint(0)
    _on_device("bridge_sources", "sim.bridge_sources", _device(dev), ctypes.byref(value))
    return int(value.value)


def trace(dev: int = 0, limit: int = TRACE_SIZE) -> List[Access]:
    """The accesses made through the device's mappings since the last call,
    oldest first (at most ``limit``); the record is cleared."""
    in_range(limit, 0, TRACE_SIZE, "sim.trace", "limit")
    buf = (_native.SimAccess * max(limit, 1))()
    n = _on_device("trace", "sim.trace", _device(dev), buf, limit)
    return [Access(bool(a.write), a.bar, a.width, a.offset, a.value) for a in buf[:n]]


def record(dev: int, on: bool) -> None:
    """Turns the device's access record on (the default) or off."""
    _on_device("record", "sim.record", _device(dev), 1 if on else 0)


def fail(operation: str, nth: int = 1, count: int = 1, status: int = PLX_STATUS_FAILED) -> None:
    """Makes calls ``nth`` .. ``nth + count - 1`` (1 = the next call; count
    -1: every later call) of a PLX operation, named as
    ``"PlxPci_DeviceOpen"``, return ``status``."""
    what = "sim.fail %s" % operation
    _call(
        "fail",
        what,
        operation.encode("ascii"),
        in_range(nth, INT_MIN, INT_MAX, what, "nth"),
        in_range(count, INT_MIN, INT_MAX, what, "count"),
        in_range(status, INT_MIN, INT_MAX, what, "status"),
    )


def clear_fail(operation: str) -> None:
    """Clears the operation's fault plan."""
    fail(operation, 1, 1, PLX_STATUS_OK)


def calls(operation: str) -> int:
    """Calls of a PLX operation since the last configure."""
    return _call("calls", "sim.calls %s" % operation, operation.encode("ascii"))


def device_of(board: int) -> Optional[int]:
    """The bus's device number of a board index (the n-th board of the list
    is board n), matched by its configuration space; None when the board is
    not on the simulated bus."""
    from .library import Library

    lib = Library()
    lib.init()
    words = lib._identity(board)
    devices = list(lib._sim_devices())
    return devices.index(words) if words is not None and words in devices else None
