"""Waits for a board's interrupt events: the event record, and the threads
that run a wait for a caller and keep one pending for an iterator."""

from __future__ import annotations

import ctypes
import enum
import math
import queue
import threading
import time
from dataclasses import dataclass
from typing import Callable, Dict, Optional, Set, Union

from . import _header, _native
from .errors import UINT_MAX, InvalidArgumentError, QuillbeamError, check, in_range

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

# The longest limit a wait takes, in seconds (the header's is in ms).
WAIT_LIMIT_MAX = _header.define("WAIT_TIMEOUT_MAX") / 1000

# How often a thread that waits for another one looks for a signal (Ctrl-C).
_POLL = 0.02
# How long a cancelled wait's thread gets to return before it is given up on.
_CANCEL_DEADLINE = 2.0
# How long a close goes on cancelling the board's waits that have not
# returned: on a busy machine a thread may take a while to be scheduled.
_CLOSE_DEADLINE = 10.0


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
        raise InvalidArgumentError(
            -22, "wait", "timeout takes 0 to %g s or None, not %r" % (WAIT_LIMIT_MAX, timeout)
        )
    return max(1, math.ceil(timeout * 1000 - 1e-9))


def event_mask(value: int, top: int, what: str) -> int:
    """Event bits as the wait commands take them: a 32-bit mask (the library
    itself refuses a wait's bits above `top`)."""
    return in_range(value, 0, UINT_MAX, "wait", what, hexa=True)


def wait_rec(events: int, irq: int, timeout: Optional[float]) -> _native.WaitRec:
    """The record of a wait, its arguments checked."""
    irq, events = event_mask(irq, IRQ_MASK, "irq"), event_mask(events, BOARD_MASK, "events")
    return _native.WaitRec(0, irq, events, 0, 0, limit_ms(timeout), 0)


def check_wait(result: int) -> None:
    if result == -22:
        check(result, "wait", "events take 0 to 0x1FFFF and irq 0 to 0x7F, at least one bit in all")
    check(result, "wait")


class Ticket:
    """A wait of this process, listed per board while it runs, so that a
    cancel meant for other waits does not end it.

    The library's cancel ends every pending wait that shares a bit with it.
    A cancel this package makes for one wait (Ctrl-C, an iterator's close)
    may so end others; a wait whose ticket no cancel was aimed at waits on
    instead. ``Board.cancel`` aims at every wait it can end, and the last
    close of a board at all of them."""

    __slots__ = ("irq", "events", "aimed_at")

    def __init__(self, irq: int, events: int) -> None:
        self.irq, self.events = irq, events
        self.aimed_at = False


_tickets_lock = threading.Lock()
_tickets: Dict[int, Set[Ticket]] = {}
_opens: Dict[int, int] = {}


def listed(index: int, irq: int, events: int) -> Ticket:
    """Lists a wait of board `index`; :func:`unlisted` takes it off."""
    ticket = Ticket(irq, events)
    with _tickets_lock:
        _tickets.setdefault(index, set()).add(ticket)
    return ticket


def unlisted(index: int, ticket: Ticket) -> None:
    with _tickets_lock:
        _tickets.get(index, set()).discard(ticket)


def aim(index: int, irq: int, events: int) -> None:
    """Marks the waits of board `index` that a cancel with these bits ends."""
    with _tickets_lock:
        for ticket in _tickets.get(index, ()):
            if ticket.irq & irq or ticket.events & events:
                ticket.aimed_at = True


def opened(index: int) -> None:
    """Counts an open of board `index` by this package."""
    with _tickets_lock:
        _opens[index] = _opens.get(index, 0) + 1


def closing(index: int) -> None:
    """Before a close: the last one ends every wait of the board."""
    with _tickets_lock:
        _opens[index] = _opens.get(index, 1) - 1
        last = _opens[index] == 0
    if last:
        aim(index, 0xFFFFFFFF, 0xFFFFFFFF)


class Line:
    """What the waits need of one open board (one :class:`quillbeam.Board`):
    its wait commands, whether it is closed, and the waits started through
    it that have not returned yet.

    A wait is counted from before it first enters the library until it has
    returned from it for the last time, so that a close can end the waits
    that entered the library too late for the last close's own cancel: on
    a board whose last close has run, no notification thread is left, and
    such a wait without a limit would stay pending for ever."""

    def __init__(self, dll: ctypes.CDLL, handle: int, index: int) -> None:
        self.index = index
        self._dll, self._handle = dll, handle
        self._lock = threading.Lock()
        self._left = threading.Condition(self._lock)
        self._closed = False
        self._running: Set[Ticket] = set()

    @property
    def closed(self) -> bool:
        return self._closed

    def command(self, command: int, rec: Optional[ctypes.Structure]) -> int:
        """One command on the board's handle, its result unchecked."""
        if self._closed:
            raise QuillbeamError(-19, "board %d" % self.index, "the board is closed")
        return int(self._dll.quillbeam_dil_ioctl(self._handle, command, None if rec is None else ctypes.byref(rec)))

    def cancel(self, irq: int, events: int) -> int:
        """The library's cancel of the waits on these bits; how many ended."""
        rec = _native.WaitRec(0, irq, events, 0, 0, 0, 0)
        check(int(self._dll.quillbeam_dil_ioctl(self._handle, _native.WAIT_CANCEL, ctypes.byref(rec))), "cancel")
        return int(rec.count)

    def start(self, irq: int, events: int) -> Ticket:
        """Lists a wait that is about to enter the library; refused once the
        board is closed. :meth:`end` takes it off."""
        ticket = listed(self.index, irq, events)
        with self._lock:
            if self._closed:
                unlisted(self.index, ticket)
                raise QuillbeamError(-19, "wait on board %d" % self.index, "the board is closed")
            self._running.add(ticket)
        return ticket

    def end(self, ticket: Ticket) -> None:
        unlisted(self.index, ticket)
        with self._lock:
            self._running.discard(ticket)
            self._left.notify_all()

    def close(self, library_close: Callable[[], int]) -> int:
        """Closes the board: no wait starts after this, and every wait that
        started ends, also one that enters the library after the close's
        own cancel ran. Returns the library's close result."""
        with self._lock:
            self._closed = True
            for ticket in self._running:
                ticket.aimed_at = True
        closing(self.index)
        result = library_close()
        deadline = time.monotonic() + _CLOSE_DEADLINE
        while True:
            with self._lock:
                running = list(self._running)
            if not running or time.monotonic() > deadline:
                return result
            for ticket in running:
                ticket.aimed_at = True
                try:
                    self.cancel(ticket.irq, ticket.events)
                except QuillbeamError:
                    pass  # the handle stays valid; a failure here only costs a round
            with self._lock:
                if self._running:
                    self._left.wait(_POLL)


def run(line: Line, ticket: Ticket, timeout: Optional[float]) -> Event:
    """Runs the wait of `ticket` to its end on this thread: again after a
    cancel that was aimed at other waits, for what is left of its limit."""
    started = time.perf_counter()
    end = None if timeout is None else started + timeout
    taken_ms = 0
    while True:
        left = None if end is None else max(0.0, end - time.perf_counter())
        rec = wait_rec(ticket.events, ticket.irq, left)
        limited = rec.timeout_ms != 0  # on return the field holds the time taken, maybe 0
        check_wait(line.command(_native.WAIT_EVENT, rec))
        taken_ms += int(rec.timeout_ms) if limited else 0
        if rec.flags == WaitResult.CANCELLED and not ticket.aimed_at and not line.closed:
            if end is None or time.perf_counter() < end:
                continue
            rec.flags, rec.irq_events, rec.board_events = WaitResult.EXPIRED, 0, 0
        return Event(
            result=WaitResult(rec.flags),
            board_events=int(rec.board_events),
            irq_events=int(rec.irq_events),
            elapsed=time.perf_counter() - started,
            library_ms=taken_ms if end is not None else None,
            when=time.time(),
        )


def stop_cancelling(line: Line, ticket: Ticket, ended: Callable[[float], bool]) -> None:
    """Cancels the wait of `ticket` through the library until `ended` (which
    waits a moment) says its thread has returned: the wait may not be listed
    yet when the first cancel runs."""
    ticket.aimed_at = True
    deadline = time.monotonic() + _CANCEL_DEADLINE
    while time.monotonic() < deadline:
        try:
            if not line.closed:
                line.cancel(ticket.irq, ticket.events)
            if ended(_POLL):
                return
        except KeyboardInterrupt:
            continue  # a second Ctrl-C does not leave the wait behind
        except QuillbeamError:
            if ended(_POLL):
                return


class Waiter:
    """One wait run on a thread of its own, so that the thread that asked
    for it (the main thread) stays free to take a signal (Ctrl-C)."""

    def __init__(self, line: Line, ticket: Ticket, timeout: Optional[float]) -> None:
        self.line, self.ticket, self.timeout = line, ticket, timeout
        self.event: Optional[Event] = None
        self.failure: Optional[BaseException] = None
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, name="quillbeam-wait", daemon=True)
        self.thread.start()

    def _run(self) -> None:
        try:
            self.event = run(self.line, self.ticket, self.timeout)
        except BaseException as e:  # raised on the thread that asked
            self.failure = e
        finally:
            self.done.set()

    def join(self) -> Event:
        """Waits for the wait to end; a KeyboardInterrupt (or any exception)
        on the way cancels the library's wait first."""
        try:
            while not self.done.wait(_POLL):
                pass
        except BaseException:
            stop_cancelling(self.line, self.ticket, self.done.wait)
            raise
        if self.failure is not None:
            raise self.failure
        assert self.event is not None
        return self.event


class EventStream:
    """The thread behind :meth:`Board.events`: waits in a loop and hands
    each ended wait over through a queue."""

    def __init__(
        self, line: Line, events: int, irq: int, timeout: Optional[float], duration: Optional[float]
    ) -> None:
        self.line, self.timeout = line, timeout
        self.ticket = line.start(irq, events)
        self.end = None if duration is None else time.monotonic() + duration
        self.items: "queue.Queue[Union[Event, BaseException, None]]" = queue.Queue()
        self.thread = threading.Thread(target=self._run, name="quillbeam-events", daemon=True)
        self.thread.start()

    def _limit(self) -> Optional[float]:
        if self.end is None:
            return self.timeout
        left = self.end - time.monotonic()
        return left if self.timeout is None else min(left, self.timeout)

    def _run(self) -> None:
        try:
            while not self.ticket.aimed_at:
                limit = self._limit()
                if limit is not None and limit <= 0:
                    break
                event = run(self.line, self.ticket, limit)
                self.items.put(event)
                if not event.occurred:
                    return
        except BaseException as e:  # handed to the consumer
            self.items.put(e)
            return
        finally:
            # No wait of this stream is left once the thread ends, whether or
            # not its consumer goes on iterating: a close need not wait for it.
            self.line.end(self.ticket)
        self.items.put(None)

    def next(self) -> Union[Event, BaseException, None]:
        """The next ended wait, an error, or None at the end."""
        while True:
            try:
                return self.items.get(timeout=_POLL)
            except queue.Empty:
                continue

    def stop(self) -> None:
        """Ends the thread: the pending wait is cancelled and no new one is
        started."""
        try:
            stop_cancelling(self.line, self.ticket, lambda t: (self.thread.join(t), not self.thread.is_alive())[1])
        finally:
            self.line.end(self.ticket)
