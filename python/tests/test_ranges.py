"""Every integer is checked against its range before it reaches ctypes,
which would cut it to 32 bits without a word; time limits round up to
whole milliseconds; results name their family."""

from __future__ import annotations

import pytest

import quillbeam
from quillbeam import sim, waits

from conftest import BOARD_DEVICES

DEV = BOARD_DEVICES[0]

OUT_OF_RANGE = [
    # call, the text of the range in the message
    (lambda b: quillbeam.Board(2**32), "a board index takes 0 to 2147483647, not 4294967296"),
    (lambda b: quillbeam.Board(-1), "a board index takes 0 to 2147483647, not -1"),
    (lambda b: b.query(2**32 + 1), "a query item takes -2147483648 to 2147483647, not 4294967297"),
    (lambda b: b.query(-(2**31) - 1), "a query item takes -2147483648 to 2147483647"),
    (lambda b: sim.set_input(DEV, 2**40), "word takes 0x0 to 0xffff, not 0x10000000000"),
    (lambda b: sim.set_input(2**32, 0), "dev takes -2147483648 to 2147483647"),
    (lambda b: sim.raise_status(DEV, 0x10000), "bits takes 0x0 to 0xffff, not 0x10000"),
    (lambda b: sim.raise_dma(DEV, 2), "channel takes -1 to 1, not 2"),
    (lambda b: sim.peek(DEV, 7, 0), "bar takes 0 to 6, not 7"),
    (lambda b: sim.peek(DEV, 2, 2**32), "offset takes 0x0 to 0xffffffff"),
    (lambda b: sim.trace(DEV, 2**31), "limit takes 0 to 65536"),
    (lambda b: sim.fail("PlxPci_DeviceOpen", 2**31), "nth takes -2147483648 to 2147483647"),
    (lambda b: b.reg_write("word_0c", 0x10000), "value takes 0x0 to 0xffff, not 0x10000"),
    (lambda b: b.reg_write("ctrl", 0x100), "value takes 0x0 to 0xff, not 0x100"),
    (lambda b: b.reg_modify("interval", 0, 2**32), "mask takes 0x0 to 0xffffffff, not 0x100000000"),
    (lambda b: b.reg_read(2**32), "a register id takes 0x0 to 0xffffffff"),
    (lambda b: b.pending(events=2**32), "events takes 0x0 to 0xffffffff"),
    (lambda b: b.wait(irq=-1, timeout=0.001), "irq takes 0x0 to 0xffffffff, not -0x1"),
    (lambda b: b.cancel(events=2**33), "events takes 0x0 to 0xffffffff"),
]


@pytest.mark.parametrize("call, range_text", OUT_OF_RANGE)
def test_integers_out_of_range_are_refused_with_their_range(board, call, range_text):
    sim.trace(DEV)  # drop what came before
    with pytest.raises(quillbeam.InvalidArgumentError) as e:
        call(board)
    assert range_text in str(e.value)
    assert e.value.code == -22
    assert sim.trace(DEV) == []  # nothing reached the board


def test_an_int_of_another_type_is_a_type_error(board):
    for call in (lambda: quillbeam.Board("0"), lambda: board.query(1.0), lambda: sim.set_input(DEV, True)):
        with pytest.raises(TypeError):
            call()


@pytest.mark.parametrize(
    "seconds, ms",
    [(None, 0), (0, 1), (0.0001, 1), (0.001, 1), (0.0011, 2), (0.0015, 2), (0.0019, 2), (0.25, 250), (1.0001, 1001), (3600, 3_600_000)],
)
def test_a_limit_is_rounded_up_to_whole_milliseconds(seconds, ms):
    # cut down instead, 1.5 ms would wait 1 ms: shorter than asked
    assert waits.limit_ms(seconds) == ms
    assert waits.wait_rec(1, 0, seconds).timeout_ms == ms


@pytest.mark.parametrize(
    "result, name, meaning",
    [
        (-1001, "ERROR_INVALID_FUNCTION", "Windows error 1: "),
        (-1005, "ERROR_ACCESS_DENIED", "Windows error 5: "),
        (-1000 - 0x102, "WAIT_TIMEOUT", "Windows error 258: "),
        (-1000 - 4000, "WINDOWS_ERROR", "Windows error 4000"),
        (-999, "WAIT_FAILED", "Windows wait result 0xFFFFFFFF: a wait failed"),
    ],
)
def test_windows_errors_from_the_first_one(result, name, meaning):
    assert quillbeam.result_name(result) == name
    assert quillbeam.result_meaning(result).startswith(meaning)
