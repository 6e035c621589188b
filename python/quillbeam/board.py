"""One open board: its settings as properties, its registers, and waits for
its interrupt events."""

from __future__ import annotations

import ctypes
import enum
import math
import queue
import threading
import time
from dataclasses import dataclass
from typing import Callable, Dict, Iterator, Optional, Tuple, Union

from . import _native
from .errors import InvalidArgumentError, QuillbeamError, check, error
from .library import Library

__all__ = [
    "Board",
    "Event",
    "WaitResult",
    "REGISTERS",
    "reg_id",
    "IRQ_ANY",
    "IRQ_DMA0_DONE",
    "IRQ_DMA1_DONE",
    "IRQ_LOCAL",
    "IRQ_UNIDENTIFIED",
    "IRQ_LOCAL_UNCLAIMED",
    "IRQ_MASK",
    "BOARD_CTRL",
    "BOARD_MASK",
    "QUERY_COUNT",
    "QUERY_DEVICE_TYPE",
]

IRQ_ANY = 0x01
IRQ_DMA0_DONE = 0x02
IRQ_DMA1_DONE = 0x04
IRQ_LOCAL = 0x08
IRQ_UNIDENTIFIED = 0x10
IRQ_LOCAL_UNCLAIMED = 0x20
IRQ_MASK = 0x7F
BOARD_CTRL = 0x10000
BOARD_MASK = 0x1FFFF
QUERY_COUNT = 0
QUERY_DEVICE_TYPE = 1

# The longest limit a wait takes, in seconds.
WAIT_LIMIT_MAX = 3600.0

# How often a thread that waits for another one looks for a signal (Ctrl-C).
_POLL = 0.02
# How long a cancelled wait's thread gets to return before it is given up on.
_CANCEL_DEADLINE = 2.0


def reg_id(region: int, size: int, offset: int) -> int:
    """A register id: region (0-5 the BARs, 6 configuration space), access
    size in bytes (1-4) and byte offset."""
    return region + ((size - 1) << 3) + (offset << 5)


#: The board's registers (region 2) and the configuration-space ids used most,
#: by name. Names take "_" or "-" alike.
REGISTERS: Dict[str, int] = {
    "ctrl": 0x002,
    "input": 0x08A,
    "irq_status": 0x10A,
    "word_0c": 0x18A,
    "irq_enable": 0x20A,
    "word_14": 0x28A,
    "interval": 0x31A,
    "word_1c": 0x38A,
    "cfg_vendor": 0x00E,
    "cfg_device": 0x04E,
}


def _register(reg: Union[str, int]) -> int:
    if isinstance(reg, bool):
        raise TypeError("a register is a name or an id, not %r" % (reg,))
    if isinstance(reg, int):
        if not 0 <= reg <= 0xFFFFFFFF:
            raise InvalidArgumentError(-22, "register id", "an id is 32 bits, not %d" % reg)
        return reg
    if isinstance(reg, str):
        key = reg.strip().lower().replace("-", "_")
        if key in REGISTERS:
            return REGISTERS[key]
        raise InvalidArgumentError(
            -22, "register %r" % reg, "unknown register name: one of " + ", ".join(REGISTERS)
        )
    raise TypeError("a register is a name or an id, not %r" % (reg,))


class WaitResult(enum.IntEnum):
    """How a wait ended (the library's result code)."""

    CANCELLED = 1
    OCCURRED = 2
    EXPIRED = 4


@dataclass(frozen=True, repr=False)
class Event:
    """How one wait ended.

    ``board_events`` and ``irq_events`` are the awaited bits that ended it (0
    when it expired or was cancelled by a close); ``elapsed`` is the time from
    the call to its return in seconds, as this process measured it;
    ``library_ms`` the time the library reports for a wait with a limit (None
    without one); ``when`` the wall-clock time of the return
    (``time.time()``)."""

    result: WaitResult
    board_events: int
    irq_events: int
    elapsed: float
    library_ms: Optional[int]
    when: float

    def __repr__(self) -> str:
        return "Event(%s, board_events=0x%05x, irq_events=0x%02x, elapsed=%.3f ms, library_ms=%s)" % (
            self.result.name,
            self.board_events,
            self.irq_events,
            self.elapsed * 1000,
            self.library_ms,
        )

    @property
    def occurred(self) -> bool:
        """One of the awaited events ended the wait."""
        return self.result == WaitResult.OCCURRED

    @property
    def expired(self) -> bool:
        """The limit passed first."""
        return self.result == WaitResult.EXPIRED

    @property
    def cancelled(self) -> bool:
        """A cancel, or the board's last close, ended the wait."""
        return self.result == WaitResult.CANCELLED


def _limit_ms(timeout: Optional[float]) -> int:
    """A limit in seconds as the library's milliseconds (0 = none). Limits
    are rounded up to whole milliseconds, so 0 waits the shortest, 1 ms."""
    if timeout is None:
        return 0
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or math.isnan(timeout):
        raise TypeError("timeout is a number of seconds or None, not %r" % (timeout,))
    if not 0 <= timeout <= WAIT_LIMIT_MAX:
        raise InvalidArgumentError(-22, "wait", "timeout takes 0 to 3600 s or None, not %r" % (timeout,))
    return max(1, math.ceil(timeout * 1000 - 1e-9))


def _mask(value: int, top: int, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s is an int of event bits, not %r" % (what, value))
    if not 0 <= value <= 0xFFFFFFFF:
        raise InvalidArgumentError(-22, what, "event bits are 0 to 0x%X" % top)
    return value


# A setting: its command, name and the range the library takes.
_Setting = Tuple[int, str, int, int]


def _setting(command: int, name: str, top: int, doc: str) -> property:
    """A board setting read and written through its command: -1 asks for
    the setting, any other value sets it (the library checks the range)."""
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

    return property(get, put, doc=doc)


class _Waiter:
    """One wait of the library run on a thread of its own, so that the
    thread that asked for it stays free to take a signal (Ctrl-C) or to
    cancel it."""

    def __init__(self, board: "Board", rec: _native.WaitRec) -> None:
        self.board = board
        self.rec = rec
        # kept apart: the library writes the record back when the wait ends
        self.masks = (int(rec.irq_events), int(rec.board_events))
        self.result: Optional[int] = None
        self.failure: Optional[BaseException] = None
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, name="quillbeam-wait", daemon=True)
        self.thread.start()

    def _run(self) -> None:
        try:
            self.result = self.board._ioctl_raw(_native.WAIT_EVENT, self.rec)
        except BaseException as e:  # raised on the thread that asked
            self.failure = e
        finally:
            self.done.set()

    def join(self) -> int:
        """Waits for the library's wait to end; a KeyboardInterrupt (or any
        exception) on the way cancels it first."""
        try:
            while not self.done.wait(_POLL):
                pass
        except BaseException:
            self.cancel()
            raise
        if self.failure is not None:
            raise self.failure
        assert self.result is not None
        return self.result

    def cancel(self) -> None:
        """Cancels the wait through the library and waits for it to return.
        The cancel is repeated until it has, since the wait may not be
        listed yet when the first one runs."""
        deadline = time.monotonic() + _CANCEL_DEADLINE
        while not self.done.is_set() and time.monotonic() < deadline:
            try:
                if not self.board.closed:
                    self.board._cancel(*self.masks)
                self.done.wait(_POLL)
            except KeyboardInterrupt:
                continue  # a second Ctrl-C does not leave the wait behind
            except QuillbeamError:
                self.done.wait(_POLL)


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
        self.library = library if library is not None else Library()
        self.library.init()
        self._dll = self.library.dll
        self.index = index
        self.shared = bool(shared)
        self._closed = True
        self.handle = check(
            self._dll.quillbeam_dil_open(index, 1 if shared else 0, ctypes.byref(ctypes.c_int(0))),
            "open board %d" % index,
            "board indices start at 0" if index < 0 else "",
        )
        self._closed = False

    # ---- life -------------------------------------------------------------

    def close(self) -> None:
        """Closes this open of the board; the last close resets the board's
        registers and cancels its pending waits. Closing twice does nothing."""
        if self._closed:
            return
        self._closed = True
        check(self._dll.quillbeam_dil_close(self.handle), "close board %d" % self.index)

    @property
    def closed(self) -> bool:
        """Whether :meth:`close` has run."""
        return self._closed

    def __enter__(self) -> "Board":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._closed else "handle 0x%04x" % self.handle
        return "<quillbeam.Board %d, %s%s>" % (self.index, state, ", shared" if self.shared else "")

    # ---- commands ---------------------------------------------------------

    def _ioctl_raw(self, command: int, rec: ctypes.Structure) -> int:
        if self._closed:
            raise QuillbeamError(-19, "board %d" % self.index, "the board is closed")
        return int(self._dll.quillbeam_dil_ioctl(self.handle, command, ctypes.byref(rec)))

    def _value(self, spec: _Setting, value: int) -> int:
        command, name, low, top = spec
        arg = ctypes.c_int32(value)
        what = ("get %s" % name) if value == -1 else ("set %s %d" % (name, value))
        check(self._ioctl_raw(command, arg), what, "%s takes %d to %d" % (name, low, top))
        return arg.value

    interval_count = _setting(
        _native.INTERVAL_COUNT,
        "interval_count",
        0xFFFFFF,
        "The interval as its 24-bit count of 300 ns steps: a time of (count + 1) x 300 ns.",
    )
    interval_ms = _setting(
        _native.INTERVAL_MS,
        "interval_ms",
        2000,
        "The interval in milliseconds, 0 to 2000; reads give it rounded to the nearest.",
    )
    interval_us = _setting(
        _native.INTERVAL_US,
        "interval_us",
        2000000,
        "The interval in microseconds, 0 to 2000000; reads give it rounded to the nearest.",
    )
    irq_enable = _setting(
        _native.IRQ_ENABLE,
        "irq_enable",
        BOARD_MASK,
        "The board's interrupt enables: bits 0-15 the status sources, bit 16 (0x10000) the "
        "control interrupt.",
    )
    ctrl_bit7 = _setting(_native.CTRL_BIT7, "ctrl_bit7", 1, "Bit 7 of the control register, 0 or 1.")
    word_0c = _setting(_native.WORD_0C, "word_0c", 0xFFFF, "The 16-bit word at 0x0C.")
    word_14 = _setting(_native.WORD_14, "word_14", 0xFFFF, "The 16-bit word at 0x14.")
    word_1c = _setting(_native.WORD_1C, "word_1c", 0xFFFF, "The 16-bit word at 0x1C.")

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
        """Writes a register by name or id; the value is cut to its width."""
        rec = _native.RegRec(_register(reg), value & 0xFFFFFFFF, 0)
        check(self._ioctl_raw(_native.REG_WRITE, rec), "reg_write %s 0x%x" % (reg, value))

    def reg_modify(self, reg: Union[str, int], value: int, mask: int) -> None:
        """Changes the bits of ``mask`` in a register to those of ``value``
        (one read and one write under the board's lock)."""
        rec = _native.RegRec(_register(reg), value & 0xFFFFFFFF, mask & 0xFFFFFFFF)
        check(self._ioctl_raw(_native.REG_MOD, rec), "reg_modify %s 0x%x 0x%x" % (reg, value, mask))

    def query(self, item: int = QUERY_COUNT) -> int:
        """Asks the board: item 0 the number of items (2), item 1 the device
        type (22); the library answers -1 for any other item."""
        arg = ctypes.c_int32(item)
        check(self._ioctl_raw(_native.QUERY, arg), "query %d" % item)
        return arg.value

    def initialize(self) -> None:
        """Puts the board's registers back to their defaults."""
        if self._closed:
            raise QuillbeamError(-19, "initialize", "the board is closed")
        # The command takes no argument record: it is sent with a null pointer.
        check(int(self._dll.quillbeam_dil_ioctl(self.handle, _native.INITIALIZE, None)), "initialize")

    # ---- waits ------------------------------------------------------------

    def _wait_rec(self, events: int, irq: int, timeout: Optional[float]) -> _native.WaitRec:
        irq, events = _mask(irq, IRQ_MASK, "irq"), _mask(events, BOARD_MASK, "events")
        return _native.WaitRec(0, irq, events, 0, 0, _limit_ms(timeout), 0)

    def _event(self, rec: _native.WaitRec, result: int, started: float, limited: bool) -> Event:
        elapsed = time.perf_counter() - started
        if result == -22:
            check(result, "wait", "events take 0 to 0x1FFFF and irq 0 to 0x7F, at least one bit in all")
        check(result, "wait")
        return Event(
            result=WaitResult(rec.flags),
            board_events=int(rec.board_events),
            irq_events=int(rec.irq_events),
            elapsed=elapsed,
            library_ms=int(rec.timeout_ms) if limited else None,
            when=time.time(),
        )

    def wait(self, events: int = 0, irq: int = 0, timeout: Optional[float] = None) -> Event:
        """Waits until one of the board ``events`` (bits 0-15 the status
        sources, :data:`BOARD_CTRL` the control interrupt) or bridge ``irq``
        events happens, for at most ``timeout`` seconds (None: no limit).

        Returns the :class:`Event` record: a wait that reaches its limit
        returns one that says so (``expired``), it is not an error. On the
        main thread the wait runs on a helper thread, so Ctrl-C raises
        KeyboardInterrupt at once and cancels the library's wait first."""
        rec = self._wait_rec(events, irq, timeout)
        limited = rec.timeout_ms != 0  # on return the field holds the time taken, maybe 0
        started = time.perf_counter()
        if threading.current_thread() is threading.main_thread():
            result = _Waiter(self, rec).join()
        else:
            result = self._ioctl_raw(_native.WAIT_EVENT, rec)
        return self._event(rec, result, started, limited)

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
        rec = self._wait_rec(events, irq, timeout)  # checks the arguments now
        if duration is not None and (
            isinstance(duration, bool) or not isinstance(duration, (int, float)) or not duration >= 0
        ):
            raise InvalidArgumentError(-22, "events", "duration is a number of seconds or None")
        return self._event_stream(rec.board_events, rec.irq_events, timeout, duration)

    def _event_stream(
        self, events: int, irq: int, timeout: Optional[float], duration: Optional[float]
    ) -> Iterator[Event]:
        stream = _EventStream(self, events, irq, timeout, duration)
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

    def _cancel(self, irq: int, events: int) -> int:
        rec = _native.WaitRec(0, irq, events, 0, 0, 0, 0)
        check(self._ioctl_raw(_native.WAIT_CANCEL, rec), "cancel")
        return int(rec.count)

    def cancel(self, events: int = BOARD_MASK, irq: int = IRQ_MASK) -> int:
        """Ends the pending waits of the board that wait on any of these bits
        (by default every wait), whichever thread started them; each returns
        a cancelled :class:`Event`. Returns how many ended."""
        return self._cancel(_mask(irq, IRQ_MASK, "irq"), _mask(events, BOARD_MASK, "events"))

    def pending(self, events: int = 0xFFFFFFFF, irq: int = 0xFFFFFFFF) -> int:
        """How many waits are pending on the board on any of these bits (by
        default: all of them)."""
        rec = _native.WaitRec(0, irq & 0xFFFFFFFF, events & 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0)
        check(self._ioctl_raw(_native.WAIT_STATUS, rec), "wait status")
        return int(rec.count)


class _EventStream:
    """The thread behind :meth:`Board.events`: waits in a loop and hands
    each ended wait over through a queue."""

    def __init__(
        self, board: Board, events: int, irq: int, timeout: Optional[float], duration: Optional[float]
    ) -> None:
        self.board = board
        self.events, self.irq, self.timeout = events, irq, timeout
        self.end = None if duration is None else time.monotonic() + duration
        self.items: "queue.Queue[Union[Event, BaseException, None]]" = queue.Queue()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, name="quillbeam-events", daemon=True)
        self.thread.start()

    def _limit(self) -> Optional[float]:
        if self.end is None:
            return self.timeout
        left = self.end - time.monotonic()
        return left if self.timeout is None else min(left, self.timeout)

    def _run(self) -> None:
        try:
            while not self.stopping.is_set():
                limit = self._limit()
                if limit is not None and limit <= 0:
                    break
                rec = self.board._wait_rec(self.events, self.irq, limit)
                limited = rec.timeout_ms != 0
                started = time.perf_counter()
                result = self.board._ioctl_raw(_native.WAIT_EVENT, rec)
                event = self.board._event(rec, result, started, limited)
                self.items.put(event)
                if not event.occurred:
                    return
        except BaseException as e:  # handed to the consumer
            self.items.put(e)
            return
        self.items.put(None)

    def next(self) -> Union[Event, BaseException, None]:
        while True:
            try:
                return self.items.get(timeout=_POLL)
            except queue.Empty:
                continue

    def stop(self) -> None:
        """Ends the thread: no new wait is started and the pending one is
        cancelled, repeatedly until the thread has returned."""
        self.stopping.set()
        deadline = time.monotonic() + _CANCEL_DEADLINE
        while self.thread.is_alive() and time.monotonic() < deadline:
            try:
                if not self.board.closed:
                    self.board._cancel(self.irq, self.events)
                self.thread.join(_POLL)
            except KeyboardInterrupt:
                continue
            except QuillbeamError:
                self.thread.join(_POLL)
