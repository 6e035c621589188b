"""One open board: its settings as properties, its registers, and waits for
its interrupt events."""

from __future__ import annotations

import ctypes
import threading
from typing import Dict, Iterator, Optional, Tuple, Union

from . import _header, _native, waits
from .errors import INT_MAX, INT_MIN, UINT_MAX, InvalidArgumentError, QuillbeamError, check, in_range
from .library import Library
from .waits import BOARD_MASK, IRQ_MASK, Event, EventStream, Waiter, event_mask, wait_rec

__all__ = ["Board", "REGISTERS", "reg_id", "QUERY_COUNT", "QUERY_DEVICE_TYPE"]

QUERY_COUNT = 0
QUERY_DEVICE_TYPE = 1


def reg_id(region: int, size: int, offset: int) -> int:
    """A register id: region (0-5 the BARs, 6 configuration space), access
    size in bytes (1-4) and byte offset."""
    return region + ((size - 1) << 3) + (offset << 5)


#: The board's registers (region 2) and the configuration-space fields, by
#: the names the ``quillbeam`` tool gives them. Names take "_" or "-" alike.
REGISTERS: Dict[str, int] = {
    "ctrl": reg_id(2, 1, 0x00),
    "input": reg_id(2, 2, 0x04),
    "irq_status": reg_id(2, 2, 0x08),
    "word_0c": reg_id(2, 2, 0x0C),
    "irq_enable": reg_id(2, 2, 0x10),
    "word_14": reg_id(2, 2, 0x14),
    "interval": reg_id(2, 4, 0x18),
    "word_1c": reg_id(2, 2, 0x1C),
    "cfg_vendor": reg_id(_native.REGION_CONFIG, 2, 0x00),
    "cfg_device": reg_id(_native.REGION_CONFIG, 2, 0x02),
    "cfg_revision": reg_id(_native.REGION_CONFIG, 1, 0x08),
    "cfg_class": reg_id(_native.REGION_CONFIG, 3, 0x09),
    "cfg_subsys_vendor": reg_id(_native.REGION_CONFIG, 2, 0x2C),
    "cfg_subsys_id": reg_id(_native.REGION_CONFIG, 2, 0x2E),
}


def _register(reg: Union[str, int]) -> int:
    if isinstance(reg, bool):
        raise TypeError("a register is a name or an id, not %r" % (reg,))
    if isinstance(reg, int):
        return in_range(reg, 0, UINT_MAX, "register id", "a register id", hexa=True)
    if isinstance(reg, str):
        key = reg.strip().lower().replace("-", "_")
        if key in REGISTERS:
            return REGISTERS[key]
        raise InvalidArgumentError(
            -22, "register %r" % reg, "unknown register name: one of " + ", ".join(REGISTERS)
        )
    raise TypeError("a register is a name or an id, not %r" % (reg,))


def _fits(rid: int, value: int, what: str, name: str) -> int:
    """A value for register `rid`: no wider than the register."""
    size = ((rid >> 3) & 0x3) + 1
    return in_range(value, 0, (1 << (8 * size)) - 1, what, name, hexa=True)


# A setting: its command, name and the range the library takes.
_Setting = Tuple[int, str, int, int]


def _setting(command: int, name: str, doc: str) -> property:
    """A board setting read and written through its command: -1 asks for
    the setting, any other value sets it (the library checks the range,
    whose top the public header names; `doc` may show it as {top})."""
    top = _header.setting_max(name)
    if top is None:
        raise ImportError("quillbeam: the header names no QUILLBEAM_%s_MAX" % name.upper())
    spec: _Setting = (command, name, 0, top)

    def get(self: "Board") -> int:
        return self._value(spec, -1)

    def put(self: "Board", value: int) -> None:
        if isinstance(value, bool):
            value = int(value)
        if not isinstance(value, int):
            raise TypeError("%s takes an int, not %r" % (name, value))
        # -1 reads the setting, so a negative value must never reach the
        # library as a write: it is refused here as the library refuses -2.
        if not 0 <= value <= 0x7FFFFFFF:
            raise InvalidArgumentError(-22, "set %s %d" % (name, value), "%s takes 0 to %d" % (name, top))
        self._value(spec, value)

    return property(get, put, doc=doc.format(top=top, hex_top="0x%X" % top))


class Board:
    """One QUILLBEAM board, opened by its index (``shared=True`` lets other
    shared opens of the same board in).

    Use it as a context manager, or call :meth:`close`::

        with quillbeam.Board(0) as board:
            board.interval_ms = 1
            board.irq_enable = 0x10001
            event = board.wait(events=0x10001, timeout=1.0)

    Every setting is read and written through the library's commands; every
    failure raises a :class:`QuillbeamError`. Waits release the GIL, so a
    wait in one thread and :meth:`cancel` in another both run."""

    def __init__(self, index: int = 0, shared: bool = False, library: Optional[Library] = None) -> None:
        # A C int, not below 0 (-1, the information device, is the Library's);
        # past the last board the library answers -19 itself.
        in_range(index, 0, INT_MAX, "open board %r" % (index,), "a board index")
        self.library = library if library is not None else Library()
        self.library.init()
        self._dll = self.library.dll
        self.index = index
        self.shared = bool(shared)
        self._line: Optional[waits.Line] = None
        self.handle = check(
            self._dll.quillbeam_dil_open(index, 1 if shared else 0, ctypes.byref(ctypes.c_int(0))),
            "open board %d" % index,
        )
        self._line = waits.Line(self._dll, self.handle, index)
        waits.opened(index)

    # ---- life -------------------------------------------------------------

    def close(self) -> None:
        """Closes this open of the board; the last close resets the board's
        registers and cancels its pending waits. Every wait started through
        this object ends (cancelled) before the close returns, also one that
        was about to start. Closing twice does nothing."""
        line = self._line
        if line is None or line.closed:
            return
        result = line.close(lambda: int(self._dll.quillbeam_dil_close(self.handle)))
        check(result, "close board %d" % self.index)

    @property
    def closed(self) -> bool:
        """Whether :meth:`close` has run."""
        return self._line is None or self._line.closed

    def __enter__(self) -> "Board":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else "handle 0x%04x" % self.handle
        return "<quillbeam.Board %d, %s%s>" % (self.index, state, ", shared" if self.shared else "")

    # ---- commands ---------------------------------------------------------

    def _ioctl_raw(self, command: int, rec: Optional[ctypes.Structure]) -> int:
        if self._line is None:
            raise QuillbeamError(-19, "board %d" % self.index, "the board is closed")
        return self._line.command(command, rec)

    def _value(self, spec: _Setting, value: int) -> int:
        command, name, low, top = spec
        arg = ctypes.c_int32(value)
        what = ("get %s" % name) if value == -1 else ("set %s %d" % (name, value))
        check(self._ioctl_raw(command, arg), what, "%s takes %d to %d" % (name, low, top))
        return arg.value

    interval_count = _setting(
        _native.INTERVAL_COUNT,
        "interval_count",
        "The interval as its count (0 to {hex_top}) of 300 ns steps of 300 ns steps: a time of (count + 1) x 300 ns.",
    )
    interval_ms = _setting(
        _native.INTERVAL_MS,
        "interval_ms",
        "The interval in milliseconds, 0 to {top}; reads give it rounded to the nearest.",
    )
    interval_us = _setting(
        _native.INTERVAL_US,
        "interval_us",
        "The interval in microseconds, 0 to {top}; reads give it rounded to the nearest.",
    )
    irq_enable = _setting(
        _native.IRQ_ENABLE,
        "irq_enable",
        "The board's interrupt enables (0 to {hex_top}): bits 0-15 the status sources, bit 16 (0x10000) the "
        "control interrupt.",
    )
    ctrl_bit7 = _setting(_native.CTRL_BIT7, "ctrl_bit7", "Bit 7 of the control register, 0 or {top}.")
    word_0c = _setting(_native.WORD_0C, "word_0c", "The word at 0x0C, 0 to {hex_top}.")
    word_14 = _setting(_native.WORD_14, "word_14", "The word at 0x14, 0 to {hex_top}.")
    word_1c = _setting(_native.WORD_1C, "word_1c", "The word at 0x1C, 0 to {hex_top}.")

    @property
    def input(self) -> int:
        """The board's 16 input lines (read only)."""
        arg = ctypes.c_int32(0)
        check(self._ioctl_raw(_native.INPUT_READ, arg), "read input")
        return arg.value

    def reg_read(self, reg: Union[str, int]) -> int:
        """Reads a register by name (see :data:`REGISTERS`) or register id."""
        rec = _native.RegRec(_register(reg), 0, 0)
        check(self._ioctl_raw(_native.REG_READ, rec), "reg_read %s" % (reg,))
        return int(rec.value)

    def reg_write(self, reg: Union[str, int], value: int) -> None:
        """Writes a register by name or id; a value wider than the register
        is refused."""
        rid = _register(reg)
        what = "reg_write %s" % (reg,)
        rec = _native.RegRec(rid, _fits(rid, value, what, "value"), 0)
        check(self._ioctl_raw(_native.REG_WRITE, rec), "%s 0x%x" % (what, value))

    def reg_modify(self, reg: Union[str, int], value: int, mask: int) -> None:
        """Changes the bits of ``mask`` in a register to those of ``value``
        (one read and one write under the board's lock)."""
        rid = _register(reg)
        what = "reg_modify %s" % (reg,)
        rec = _native.RegRec(rid, _fits(rid, value, what, "value"), _fits(rid, mask, what, "mask"))
        check(self._ioctl_raw(_native.REG_MOD, rec), "%s 0x%x 0x%x" % (what, value, mask))

    def query(self, item: int = QUERY_COUNT) -> int:
        """Asks the board: item 0 the number of items (2), item 1 the device
        type (22); the library answers -1 for any other item."""
        arg = ctypes.c_int32(in_range(item, INT_MIN, INT_MAX, "query", "a query item"))
        check(self._ioctl_raw(_native.QUERY, arg), "query %d" % item)
        return arg.value

    def initialize(self) -> None:
        """Puts the board's registers back to their defaults."""
        # The command takes no argument record: it is sent with a null pointer.
        check(self._ioctl_raw(_native.INITIALIZE, None), "initialize")

    # ---- waits ------------------------------------------------------------

    def _waits(self) -> waits.Line:
        if self._line is None or self._line.closed:
            raise QuillbeamError(-19, "board %d" % self.index, "the board is closed")
        return self._line

    def wait(self, events: int = 0, irq: int = 0, timeout: Optional[float] = None) -> Event:
        """Waits until one of the board ``events`` (bits 0-15 the status
        sources, :data:`BOARD_CTRL` the control interrupt) or bridge ``irq``
        events happens, for at most ``timeout`` seconds (None: no limit).

        Returns the :class:`Event` record: a wait that reaches its limit
        returns one that says so (``expired``), it is not an error. On the
        main thread the wait runs on a helper thread, so Ctrl-C raises
        KeyboardInterrupt at once and cancels the library's wait first."""
        rec = wait_rec(events, irq, timeout)  # checks the arguments now
        line = self._waits()
        ticket = line.start(rec.irq_events, rec.board_events)
        try:
            if threading.current_thread() is threading.main_thread():
                return Waiter(line, ticket, timeout).join()
            return waits.run(line, ticket, timeout)
        finally:
            line.end(ticket)

    def events(
        self,
        events: int = 0,
        irq: int = 0,
        timeout: Optional[float] = None,
        duration: Optional[float] = None,
    ) -> Iterator[Event]:
        """The events of the board, one :class:`Event` each, as long as they
        come: the iteration ends when no event comes within ``timeout``
        seconds, after ``duration`` seconds in all, or when a cancel (or the
        board's close) ends the wait.

        A thread of its own keeps a wait pending all the time, so events
        that come while the loop's body runs are kept for it, not lost.
        Closing the iterator (``break`` out of a ``for``, ``close()``, or
        Ctrl-C) cancels the pending wait and ends that thread."""
        rec = wait_rec(events, irq, timeout)  # checks the arguments now
        if duration is not None and (
            isinstance(duration, bool) or not isinstance(duration, (int, float)) or not duration >= 0
        ):
            raise InvalidArgumentError(-22, "events", "duration is a number of seconds or None")
        return self._event_stream(rec.board_events, rec.irq_events, timeout, duration)

    def _event_stream(
        self, events: int, irq: int, timeout: Optional[float], duration: Optional[float]
    ) -> Iterator[Event]:
        stream = EventStream(self._waits(), events, irq, timeout, duration)
        try:
            while True:
                item = stream.next()
                if isinstance(item, BaseException):
                    raise item
                if item is None or not item.occurred:
                    return
                yield item
        finally:
            stream.stop()

    def cancel(self, events: int = BOARD_MASK, irq: int = IRQ_MASK) -> int:
        """Ends the pending waits of the board that wait on any of these bits
        (by default every wait), whichever thread started them; each returns
        a cancelled :class:`Event`. Returns how many ended."""
        irq, events = event_mask(irq, IRQ_MASK, "irq"), event_mask(events, BOARD_MASK, "events")
        line = self._waits()
        waits.aim(self.index, irq, events)
        return line.cancel(irq, events)

    def pending(self, events: int = 0xFFFFFFFF, irq: int = 0xFFFFFFFF) -> int:
        """How many waits are pending on the board on any of these bits (by
        default: all of them)."""
        irq, events = event_mask(irq, IRQ_MASK, "irq"), event_mask(events, BOARD_MASK, "events")
        rec = _native.WaitRec(0, irq, events, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0)
        check(self._ioctl_raw(_native.WAIT_STATUS, rec), "wait status")
        return int(rec.count)
