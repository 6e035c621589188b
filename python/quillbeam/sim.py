"""The simulated PCI bus: play the hardware side of the boards.

With ``QUILLBEAM_PLX=sim`` (or ``sim:LIST``), or after :func:`configure`, the
library drives a simulated bus instead of a PLX driver. These calls set the
boards' input lines, raise their interrupt sources, read registers without
being recorded and make chosen PLX operations fail.

``dev`` is a device's number on the simulated bus (0 = first of the list);
:func:`device_of` gives the one of a board index. Failures raise
:class:`quillbeam.QuillbeamError` (-19 for no such device, -22 for a bad
argument)."""

from __future__ import annotations

import ctypes
from typing import Iterable, List, NamedTuple, Optional, Union

from . import _native
from .errors import QuillbeamError, check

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
    _fn("set_api_version")(major, minor, revision)


def set_input(word: int, dev: int = 0) -> None:
    """Sets the board's 16 input lines."""
    _call("set_input", "sim.set_input", dev, word)


def raise_status(bits: int, dev: int = 0) -> None:
    """Sets status bits from the hardware side; the enabled ones interrupt."""
    _call("raise_status", "sim.raise_status", dev, bits)


def raise_ctrl(dev: int = 0) -> None:
    """Sets the control interrupt's pending bit."""
    _call("raise_ctrl", "sim.raise_ctrl", dev)


def raise_dma(channel: int, dev: int = 0) -> None:
    """A DMA transfer finished on channel 0 or 1 (-1: both at once)."""
    _call("raise_dma", "sim.raise_dma", dev, channel)


def raise_abort(dev: int = 0) -> None:
    """A PCI abort."""
    _call("raise_abort", "sim.raise_abort", dev)


def peek(bar: int, offset: int, width: int = 4, dev: int = 0) -> int:
    """Reads a BAR register (bar 0-5) or configuration space (bar 6) from the
    hardware side: not recorded and without side effects."""
    value = ctypes.c_uint(0)
    _call("peek", "sim.peek bar %d offset 0x%x" % (bar, offset), dev, bar, offset, width, ctypes.byref(value))
    return int(value.value)


def bridge_sources(dev: int = 0) -> int:
    """The bridge's enabled interrupt sources: 0x01 PCI main, 0x02 abort,
    0x04 local interrupt 1, 0x10 DMA 0, 0x20 DMA 1."""
    value = ctypes.c_uint(0)
    _call("bridge_sources", "sim.bridge_sources", dev, ctypes.byref(value))
    return int(value.value)


def trace(dev: int = 0, limit: int = TRACE_SIZE) -> List[Access]:
    """The accesses made through the device's mappings since the last call,
    oldest first (at most ``limit``); the record is cleared."""
    buf = (_native.SimAccess * max(limit, 1))()
    n = _call("trace", "sim.trace", dev, buf, limit)
    return [Access(bool(a.write), a.bar, a.width, a.offset, a.value) for a in buf[:n]]


def record(on: bool, dev: int = 0) -> None:
    """Turns the device's access record on (the default) or off."""
    _call("record", "sim.record", dev, 1 if on else 0)


def fail(operation: str, nth: int = 1, count: int = 1, status: int = PLX_STATUS_FAILED) -> None:
    """Makes calls ``nth`` .. ``nth + count - 1`` (1 = the next call; count
    -1: every later call) of a PLX operation, named as
    ``"PlxPci_DeviceOpen"``, return ``status``."""
    _call("fail", "sim.fail %s" % operation, operation.encode("ascii"), nth, count, status)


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
