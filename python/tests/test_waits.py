"""Waits, cancels and the event iterator, with the hardware played from
another thread."""

from __future__ import annotations

import gc
import threading
import time

import pytest

import quillbeam
from quillbeam import sim

from conftest import BOARD_DEVICES, DEADLINE, raise_when_pending, until

DEV = BOARD_DEVICES[0]


def helper_threads(name: str) -> int:
    return sum(1 for t in threading.enumerate() if t.name == name and t.is_alive())


def test_a_wait_that_reaches_its_limit_returns_expired(board):
    event = board.wait(events=0x0001, timeout=0.05)
    assert event.expired and not event.occurred
    assert (event.board_events, event.irq_events) == (0, 0)
    assert 45 <= event.library_ms <= 1000 and event.elapsed >= 0.045
    assert board.pending() == 0


# enables, what the hardware does, what the wait asks for, bits that end it
SOURCES = [
    (0x0004, lambda: sim.raise_status(DEV, 0x0004), dict(events=0x0006), (0x0004, 0)),
    (0x10000, lambda: sim.raise_ctrl(dev=DEV), dict(events=quillbeam.BOARD_CTRL, irq=quillbeam.IRQ_LOCAL), (0x10000, 0)),
    (0, lambda: sim.raise_dma(DEV, 0), dict(irq=quillbeam.IRQ_DMA0_DONE), (0, quillbeam.IRQ_DMA0_DONE)),
    (0, lambda: sim.raise_abort(dev=DEV), dict(irq=quillbeam.IRQ_ANY), (0, quillbeam.IRQ_ANY)),
]


@pytest.mark.parametrize("enable,fire,ask,bits", SOURCES)
def test_wait_ends_with_the_event_raised_from_a_thread(board, enable, fire, ask, bits):
    board.irq_enable = enable
    t = raise_when_pending(board, fire)
    event = board.wait(timeout=DEADLINE, **ask)
    t.join(DEADLINE)
    assert event.result == quillbeam.WaitResult.OCCURRED
    assert (event.board_events, event.irq_events) == bits
    assert event.library_ms is not None and event.library_ms < DEADLINE * 1000


def test_wait_without_a_limit_on_a_worker_thread(board):
    board.irq_enable = 0x0001
    got = []
    t = threading.Thread(target=lambda: got.append(board.wait(events=0x0001)))
    t.start()
    until(lambda: board.pending() == 1, "the worker's wait")
    sim.raise_status(DEV, 0x0001)
    t.join(DEADLINE)
    assert got and got[0].occurred and got[0].board_events == 1
    assert got[0].library_ms is None


@pytest.mark.parametrize("on_main", [True, False])
def test_cancel_from_another_thread(board, on_main):
    counts = []

    def cancel_it():
        until(lambda: board.pending() == 1, "the wait")
        counts.append(board.cancel())

    if on_main:  # the wait runs on the main thread, the cancel on another
        t = threading.Thread(target=cancel_it)
        t.start()
        event = board.wait(events=0x0001)
        t.join(DEADLINE)
    else:
        got = []
        t = threading.Thread(target=lambda: got.append(board.wait(events=0x0001, irq=0x40)))
        t.start()
        cancel_it()
        t.join(DEADLINE)
        event = got[0]
    assert counts == [1]
    # a cancel reports the first field the wait shares with it, bridge bits first
    assert event.cancelled
    assert (event.board_events, event.irq_events) == ((0x0001, 0) if on_main else (0, 0x40))
    assert board.pending() == 0


def test_cancel_picks_waits_by_their_bits(board):
    got = []
    threads = [threading.Thread(target=lambda m=m: got.append((m, board.wait(**m)))) for m in (dict(events=0x3), dict(irq=0x40))]
    for t in threads:
        t.start()
    until(lambda: board.pending() == 2, "both waits")
    assert board.pending(events=0x2, irq=0) == 1
    assert board.cancel(events=0x0002, irq=0) == 1
    until(lambda: len(got) == 1, "the cancelled wait")
    assert got[0][0] == dict(events=0x3) and got[0][1].cancelled
    assert board.cancel() == 1
    for t in threads:
        t.join(DEADLINE)
    assert got[1][1].cancelled and got[1][1].irq_events == 0x40


@pytest.mark.parametrize(
    "ask",
    [dict(), dict(events=0x20000), dict(irq=0x80), dict(events=1, timeout=3600.001), dict(events=1, timeout=-1)],
)
def test_wait_refuses_what_the_library_refuses(board, ask):
    with pytest.raises(quillbeam.InvalidArgumentError) as e:
        board.wait(**ask)
    assert e.value.code == -22
    assert board.pending() == 0


def test_timeouts_round_up_to_whole_milliseconds(board):
    event = board.wait(events=1, timeout=0)
    assert event.expired and event.library_ms is not None and event.library_ms <= 1000


def play_in_turn(board, bits, dev=DEV):
    """Raises each status bit once the one before was served and a new wait
    is listed (the service acknowledges and resumes under the board's lock,
    which the status command takes too)."""

    def run():
        for bit in bits:
            until(lambda: board.pending() == 1, "a listed wait")
            sim.raise_status(dev, bit)
            until(lambda: sim.peek(dev, 2, 0x08, 2) & bit == 0, "the acknowledge")

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def test_events_keeps_what_comes_while_the_body_runs(board):
    board.irq_enable = 0x000F
    t = play_in_turn(board, (0x1, 0x2, 0x4, 0x8))
    seen = []
    for event in board.events(events=0x000F, timeout=DEADLINE):
        seen.append(event.board_events)
        if len(seen) == 1:
            t.join(DEADLINE)  # a slow body: the other three come meanwhile
        if len(seen) == 4:
            break
    assert seen == [0x1, 0x2, 0x4, 0x8]
    # closing the iterator cancelled its pending wait and ended its thread
    assert board.pending() == 0
    assert helper_threads("quillbeam-events") == 0


@pytest.mark.parametrize("ask", [dict(timeout=0.05), dict(duration=0.05), dict(timeout=5, duration=0.05)])
def test_events_ends_when_quiet_or_when_its_time_is_up(board, ask):
    started = time.monotonic()
    assert list(board.events(events=0x0001, **ask)) == []
    assert time.monotonic() - started < DEADLINE
    assert helper_threads("quillbeam-events") == 0 and board.pending() == 0


def test_events_ends_on_a_cancel_from_another_thread(board):
    got = []
    t = threading.Thread(target=lambda: got.extend(board.events(events=0x0001)))
    t.start()
    until(lambda: board.pending() == 1, "the iterator's wait")
    assert board.cancel() == 1
    t.join(DEADLINE)
    assert not t.is_alive() and got == []
    assert helper_threads("quillbeam-events") == 0


def test_events_close_before_the_first_event(board):
    it = board.events(events=0x0001)
    first = []
    worker = threading.Thread(target=lambda: first.append(next(it, None)))
    worker.start()
    until(lambda: board.pending() == 1, "the iterator's wait")
    board.close()  # the last close cancels every wait: the iteration ends
    worker.join(DEADLINE)
    assert first == [None]
    assert helper_threads("quillbeam-events") == 0


def test_events_reports_a_refused_wait(board):
    with pytest.raises(quillbeam.InvalidArgumentError):
        next(board.events())
    assert helper_threads("quillbeam-events") == 0


def test_a_limited_wait_reports_the_library_s_time_even_when_it_is_0_ms(board):
    # cancelled as soon as it is listed, the wait takes well under 1 ms:
    # the library then reports 0 ms, which is still a time
    def cancel_at_once():
        end = time.monotonic() + DEADLINE
        while board.pending() == 0 and time.monotonic() < end:
            pass
        board.cancel()

    for _ in range(5):
        t = threading.Thread(target=cancel_at_once)
        t.start()
        event = board.wait(events=0x0001, timeout=DEADLINE)
        t.join(DEADLINE)
        assert event.cancelled and event.library_ms is not None
        assert 0 <= event.library_ms <= event.elapsed * 1000 + 1


def test_an_iterator_dropped_without_close_cleans_up(board):
    board.irq_enable = 0x0001
    it = board.events(events=0x0001, timeout=DEADLINE)
    t = raise_when_pending(board, lambda: sim.raise_status(DEV, 0x0001))
    assert next(it).board_events == 0x0001
    t.join(DEADLINE)
    until(lambda: board.pending() == 1, "the next wait of the iterator")
    del it  # the generator's end runs its clean-up
    gc.collect()
    until(lambda: helper_threads("quillbeam-events") == 0, "the iterator's thread to end")
    assert board.pending() == 0


def test_closing_an_iterator_leaves_other_waits_waiting(board):
    # the library's cancel ends every wait sharing a bit: the iterator's
    # close cancels its wait on 0x3, which ends the worker's on 0x2 too; the
    # worker's wait goes on, as no cancel was meant for it
    board.irq_enable = 0x0003
    got = []
    worker = threading.Thread(target=lambda: got.append(board.wait(events=0x0002, timeout=DEADLINE)))
    it = board.events(events=0x0003, timeout=DEADLINE)
    worker.start()
    t = raise_when_pending(board, lambda: sim.raise_status(DEV, 0x0001), pending=2)
    assert next(it).board_events == 0x0001
    t.join(DEADLINE)
    until(lambda: board.pending() == 2, "the iterator's next wait")
    it.close()
    until(lambda: board.pending() == 1, "the worker's wait, pending still")
    assert got == []
    sim.raise_status(DEV, 0x0002)
    worker.join(DEADLINE)
    assert got and got[0].occurred and got[0].board_events == 0x0002
    assert got[0].library_ms is not None and got[0].library_ms < DEADLINE * 1000
