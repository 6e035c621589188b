"""Waits for a board's interrupt events: the event record, and the threads
that run a wait for a caller and keep one pending for an iterator."""

from __future__ import annotations

import enum
import math
import queue
import threading
import time
from dataclasses import dataclass
from typing import TYPE_CHECKING, Optional, Union

from . import _native
from .errors import InvalidArgumentError, QuillbeamError

if TYPE_CHECKING:
    from .board import Board

__all__ = [
    "Event",
    "WaitResult",
    "IRQ_ANY",
    "IRQ_DMA0_DONE",
    "IRQ_DMA1_DONE",
    "IRQ_LOCAL",
    "IRQ_UNIDENTIFIED",
    "IRQ_LOCAL_UNCLAIMED",
    "IRQ_MASK",
    "BOARD_CTRL",
    "BOARD_MASK",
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

# The longest limit a wait takes, in seconds.
WAIT_LIMIT_MAX = 3600.0

# How often a thread that waits for another one looks for a signal (Ctrl-C).
_POLL = 0.02
# How long a cancelled wait's thread gets to return before it is given up on.
_CANCEL_DEADLINE = 2.0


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


def limit_ms(timeout: Optional[float]) -> int:
    """A limit in seconds as the library's milliseconds (0 = none). Limits
    are rounded up to whole milliseconds, so 0 waits the shortest, 1 ms."""
    if timeout is None:
        return 0
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or math.isnan(timeout):
        raise TypeError("timeout is a number of seconds or None, not %r" % (timeout,))
    if not 0 <= timeout <= WAIT_LIMIT_MAX:
        raise InvalidArgumentError(-22, "wait", "timeout takes 0 to 3600 s or None, not %r" % (timeout,))
    return max(1, math.ceil(timeout * 1000 - 1e-9))


def event_mask(value: int, top: int, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s is an int of event bits, not %r" % (what, value))
    if not 0 <= value <= 0xFFFFFFFF:
        raise InvalidArgumentError(-22, what, "event bits are 0 to 0x%X" % top)
    return value


class Waiter:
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


class EventStream:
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
