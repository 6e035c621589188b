"""Board settings, registers, query and initialise, opens and their errors."""

from __future__ import annotations

import json
import os
import re
import subprocess

import pytest

import quillbeam
from quillbeam import sim

from conftest import BOARD_DEVICES, DEADLINE

# property, value set, value read back, register, what the register shows
ROUND_TRIPS = [
    ("interval_count", 0xFFFFFF, 0xFFFFFF, "interval", 0xFFFFFF),
    ("interval_ms", 1, 1, "interval", 3332),
    ("interval_ms", 2000, 2000, "interval", 6666665),
    ("interval_us", 1, 1, "interval", 2),
    ("interval_us", 1000, 1000, "interval", 3332),
    ("irq_enable", 0x10001, 0x10001, "irq_enable", 0x0001),
    ("irq_enable", 0x0F0F, 0x0F0F, "irq_enable", 0x0F0F),
    ("ctrl_bit7", 1, 1, "ctrl", None),
    ("word_0c", 0x1234, 0x1234, "word_0c", 0x1234),
    ("word_14", 0xFFFF, 0xFFFF, "word_14", 0xFFFF),
    ("word_1c", 0xBEEF, 0xBEEF, "word_1c", 0xBEEF),
]


@pytest.mark.parametrize("name,value,back,reg,shown", ROUND_TRIPS)
def test_setting_round_trip(board, name, value, back, reg, shown):
    setattr(board, name, value)
    assert getattr(board, name) == back
    if shown is not None:
        assert board.reg_read(reg) == shown


def test_irq_enable_bit16_is_ctrl_bit6_and_ctrl_bit7_is_bit7(board):
    board.irq_enable = 0x10000
    assert board.reg_read("ctrl") & 0x40
    board.ctrl_bit7 = True
    assert board.reg_read("ctrl") & 0xC0 == 0xC0
    board.irq_enable = 0
    assert board.reg_read("ctrl") & 0xC0 == 0x80 and board.ctrl_bit7 == 1


# property, a value the library or the package refuses, what the error says
BAD_VALUES = [
    ("interval_count", 0x1000000),
    ("interval_ms", 2001),
    ("interval_us", 2000001),
    ("irq_enable", 0x20000),
    ("ctrl_bit7", 2),
    ("word_0c", 0x12345),
    ("word_14", 0x10000),
    ("word_1c", 0x10000),
    # -1 would read the setting and -2 is refused by the library: both are refused
    ("interval_ms", -1),
    ("word_0c", -2),
    ("interval_count", 1 << 40),
]


@pytest.mark.parametrize("name,value", BAD_VALUES)
def test_setting_out_of_range_is_refused_and_changes_nothing(board, name, value):
    setattr(board, name, 1)
    with pytest.raises(quillbeam.InvalidArgumentError) as e:
        setattr(board, name, value)
    assert e.value.code == -22 and e.value.name == "EINVAL"
    assert isinstance(e.value, ValueError) and name in str(e.value)
    assert getattr(board, name) == 1


@pytest.mark.parametrize("value", ["1", 1.5, None])
def test_setting_takes_only_ints(board, value):
    with pytest.raises(TypeError):
        board.word_0c = value


def test_input_follows_the_lines_and_is_read_only(board):
    for word in (0x0000, 0xA55A, 0xFFFF):
        sim.set_input(BOARD_DEVICES[0], word)
        assert board.input == word
        assert board.reg_read("input") == word
    with pytest.raises(AttributeError):
        board.input = 1


def test_registers_by_name_and_id(board):
    board.reg_write("word-14", 0x1111)
    assert board.word_14 == 0x1111
    board.reg_write(quillbeam.reg_id(2, 2, 0x14), 0x2222)
    assert board.reg_read("WORD_14") == 0x2222
    board.reg_modify("word_14", 0x00F0, 0x00FF)
    assert board.reg_read(0x28A) == 0x22F0
    assert board.reg_read("cfg_vendor") == 0x10B5
    assert board.reg_read("cfg_device") == 0x9056
    assert board.reg_read(0) == 0xEF  # id 0 is never accessed


@pytest.mark.parametrize(
    "call",
    [
        lambda b: b.reg_write("cfg_device", 1),  # configuration space is read only
        lambda b: b.reg_read(0x400002),  # reserved bits
        lambda b: b.reg_read(0x2E),  # misaligned
        lambda b: b.reg_read(7),  # region 7
        lambda b: b.reg_read("speed"),  # no such name
        lambda b: b.reg_read(-1),
    ],
)
def test_register_errors(board, call):
    with pytest.raises(quillbeam.InvalidArgumentError) as e:
        call(board)
    assert e.value.code == -22


def test_query_and_initialize(board):
    assert board.query() == 2
    assert board.query(quillbeam.QUERY_DEVICE_TYPE) == 22
    assert board.query(100) == -1
    board.word_0c, board.interval_ms = 0x4321, 5
    board.initialize()
    assert (board.word_0c, board.interval_count, board.reg_read("ctrl")) == (0, 0, 0x03)  # 0x0B written; bit 3 clears on a 1


def test_last_close_resets_the_board(lib):
    with quillbeam.Board(1) as b:
        b.word_1c = 0x5555
    with quillbeam.Board(1) as b:
        assert b.word_1c == 0


def test_second_open_is_busy_unless_both_share(board):
    with pytest.raises(quillbeam.BusyError) as e:
        quillbeam.Board(0, shared=True)
    assert (e.value.code, e.value.name) == (-16, "EBUSY")
    assert "open board 0" in str(e.value)
    with quillbeam.Board(1, shared=True) as a, quillbeam.Board(1, shared=True) as b:
        assert a.handle == b.handle == 0xCF17
        a.word_0c = 7
        assert b.word_0c == 7


@pytest.mark.parametrize(
    "index,error,code",
    [(2, quillbeam.NoDeviceError, -19), (32, quillbeam.NoDeviceError, -19), (2**31 - 1, quillbeam.NoDeviceError, -19), (-2, quillbeam.InvalidArgumentError, -22)],
)
def test_open_errors(lib, index, error, code):
    with pytest.raises(error) as e:
        quillbeam.Board(index)
    assert e.value.code == code and isinstance(e.value, quillbeam.QuillbeamError)


def test_a_closed_board_refuses_commands(lib):
    b = quillbeam.Board(1)
    b.close()
    b.close()  # twice is harmless
    for call in (lambda: b.word_0c, lambda: b.initialize(), lambda: b.wait(events=1)):
        with pytest.raises(quillbeam.QuillbeamError) as e:
            call()
        assert e.value.code == -19


TOOL = os.environ.get("QB_TOOL", "")


@pytest.mark.skipif(not TOOL, reason="the tool is not built here")
def test_the_registers_are_the_tool_s_all_fourteen():
    help_text = subprocess.run([TOOL, "reg", "--help"], capture_output=True, text=True, timeout=DEADLINE).stdout
    listed = help_text[help_text.index("Registers, by name") :]
    names = set(re.findall(r"\b(ctrl|input|interval|(?:irq|word|cfg)-[a-z0-9-]*[a-z0-9])\b", listed))
    assert len(quillbeam.REGISTERS) == 14
    assert names == {n.replace("_", "-") for n in quillbeam.REGISTERS}
    for name, rid in quillbeam.REGISTERS.items():
        done = subprocess.run(
            [TOOL, "--sim", "--json", "--no-log", "reg", "read", name], capture_output=True, text=True, timeout=DEADLINE
        )
        assert done.returncode == 0, done.stderr
        assert json.loads(done.stdout)["id"] == rid, name


def test_every_register_reads_by_either_spelling(board):
    assert board.reg_read("cfg-subsys-id") == board.reg_read("CFG_SUBSYS_ID") == 0x3460
    assert board.reg_read("cfg_class") == 0x068000
