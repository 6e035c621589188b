"""A close ends every wait of its Board, also one that enters the library
just after the close's own cancel: on a board whose last close has run no
notification thread is left, and such a wait without a limit would stay
pending for ever."""

from __future__ import annotations

import ctypes
import threading

import pytest

import quillbeam
from quillbeam import _native, sim

from conftest import DEADLINE, until


class LateWaits:
    """The library, with the first wait held at the library's door until the
    board's close has run: the order a preempted thread can meet."""

    def __init__(self, real):
        self.real = real
        self.at_door = threading.Event()
        self.closed = threading.Event()
        self.held = False

    def __getattr__(self, name):
        return getattr(self.real, name)

    def quillbeam_dil_ioctl(self, handle, command, rec):
        if command == _native.WAIT_EVENT and not self.held:
            self.held = True
            self.at_door.set()
            self.closed.wait(DEADLINE)
        return self.real.quillbeam_dil_ioctl(handle, command, rec)

    def quillbeam_dil_close(self, handle):
        result = self.real.quillbeam_dil_close(handle)
        self.closed.set()
        return result


def test_a_wait_that_enters_after_the_last_close_still_ends(lib):
    late = LateWaits(lib.dll)
    library = quillbeam.Library()
    library._dll = late
    board = quillbeam.Board(1, library=library)
    ended = []
    waiter = threading.Thread(target=lambda: ended.append(board.wait(events=0x0008)), daemon=True)
    waiter.start()
    assert late.at_door.wait(DEADLINE)
    closer = threading.Thread(target=board.close, daemon=True)
    closer.start()
    waiter.join(DEADLINE)
    try:
        assert not waiter.is_alive(), "the wait stayed pending after the close"
        assert ended[0].cancelled
    finally:
        if waiter.is_alive():  # let the stuck wait go, so the suite goes on
            rec = _native.WaitRec(0, 0, 0x0008, 0, 0, 0, 0)
            lib.dll.quillbeam_dil_ioctl(board.handle, _native.WAIT_CANCEL, ctypes.byref(rec))
            waiter.join(DEADLINE)
    closer.join(DEADLINE)
    assert not closer.is_alive() and board.closed


def test_no_wait_starts_on_a_closed_board(lib):
    board = quillbeam.Board(1, library=lib)
    board.close()
    with pytest.raises(quillbeam.QuillbeamError, match="closed"):
        board.wait(events=0x0001)
    with pytest.raises(quillbeam.QuillbeamError, match="closed"):
        next(board.events(events=0x0001))


def test_a_close_beside_an_iteration_in_its_body_returns_at_once(lib):
    # one event taken from the iterator, whose thread keeps the next wait
    # pending while the consumer is busy elsewhere
    board = quillbeam.Board(1, library=lib)
    board.irq_enable = 0x0008
    stream = board.events(events=0x0008)
    raiser = threading.Thread(target=lambda: (until(lambda: board.pending() >= 1, "a wait"), sim.raise_status(2, 0x0008)))
    raiser.start()
    assert next(stream).occurred
    raiser.join(DEADLINE)
    until(lambda: board.pending() >= 1, "the iterator's next wait")
    closer = threading.Thread(target=board.close, daemon=True)
    closer.start()
    closer.join(DEADLINE / 4)  # far less than the close's own give-up time
    assert not closer.is_alive(), "the close waited for an iteration nobody drives"
    assert list(stream) == []  # the cancelled wait ends the iteration
