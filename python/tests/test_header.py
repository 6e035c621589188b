"""The package's numbers are the public header's: command words, register
ids, event bits, results and records, read from dil.h itself."""

from __future__ import annotations

import ctypes
import re

import pytest

import quillbeam
from quillbeam import _header, _native, errors

from conftest import PACKAGE_ROOT

HEADER = PACKAGE_ROOT.parent / "include" / "quillbeam" / "dil.h"
pytestmark = pytest.mark.skipif(not HEADER.exists(), reason="outside the source tree")


def defines():
    text = HEADER.read_text()
    plain = {m[0]: int(m[1].rstrip("uU"), 0) for m in re.findall(r"#define QUILLBEAM_(\w+) \(?(-?0x[0-9A-Fa-f]+u?|-?\d+u?)\)?\s", text)}
    copy = {"NONE": 0, "IN": _native.COPY_IN, "OUT": _native.COPY_OUT, "INOUT": _native.INOUT}
    words = {
        m[0]: _native.ioctl_word(int(m[1]), int(m[2]), copy[m[3]])
        for m in re.findall(r"#define QUILLBEAM_IOCTL_(\w+) QUILLBEAM_IOCTL_WORD\((\d+), (\d+), QUILLBEAM_IOCTL_(\w+)\)", text)
    }
    return plain, words


def test_command_words():
    _, words = defines()
    assert len(words) == 17
    for name, word in words.items():
        assert getattr(_native, name) == word, name


def test_registers_bits_results_and_records():
    plain, _ = defines()
    registers = {k[len("REG_"):].lower(): v for k, v in plain.items() if k.startswith("REG_") and k != "REG_ID"}
    assert registers and registers.items() <= quillbeam.REGISTERS.items()
    for name in ("IRQ_ANY", "IRQ_DMA0_DONE", "IRQ_DMA1_DONE", "IRQ_LOCAL", "IRQ_UNIDENTIFIED", "IRQ_LOCAL_UNCLAIMED", "IRQ_MASK", "BOARD_CTRL", "BOARD_MASK"):
        assert getattr(quillbeam, name) == plain["WAIT_" + name], name
    assert {r.name: r.value for r in quillbeam.WaitResult} == {n: plain["WAIT_" + n] for n in ("CANCELLED", "OCCURRED", "EXPIRED")}
    assert (quillbeam.QUERY_COUNT, quillbeam.QUERY_DEVICE_TYPE) == (plain["QUERY_COUNT"], plain["QUERY_DEVICE_TYPE"])
    codes = {k: v for k, v in plain.items() if re.fullmatch(r"E[A-Z]+", k)}
    assert {name: code for code, (name, _) in errors._ERRNO.items()} == codes
    assert quillbeam.waits.WAIT_LIMIT_MAX * 1000 == plain["WAIT_TIMEOUT_MAX"]
    assert (_native.INFO_INDEX, _native.REGION_CONFIG) == (plain["INFO_INDEX"], plain["REGION_CONFIG"])
    assert ctypes.sizeof(_native.WaitRec) == 28 and ctypes.sizeof(_native.RegRec) == 12


def test_result_names_and_meanings_are_the_header_s_lists():
    header = _header.HEADER
    assert header.path == HEADER
    assert len(header.errno) == 10 and len(header.plx) == 28 and header.windows
    for r in header.errno:
        assert (errors.result_name(-r.code), errors.result_meaning(-r.code)) == (r.name, r.meaning)
    for r in header.plx:
        assert errors.result_name(-r.code) == r.name
        assert errors.result_meaning(-r.code) == "PLX status %d: %s" % (r.code, r.meaning)
    for r in header.windows:
        assert errors.result_name(-1000 - r.code) == r.name
        assert errors.result_meaning(-1000 - r.code) == "Windows error %d: %s" % (r.code, r.meaning)


def test_setting_ranges_are_the_header_s(board):
    plain, _ = defines()
    for name in ("interval_count", "interval_ms", "interval_us", "irq_enable", "ctrl_bit7", "word_0c", "word_14", "word_1c"):
        top = plain[name.upper() + "_MAX"]
        setattr(board, name, top)
        with pytest.raises(quillbeam.InvalidArgumentError, match="%s takes 0 to %d" % (name, top)):
            setattr(board, name, top + 1)


def test_a_header_s_list_is_read_as_it_stands():
    text = '#define QUILLBEAM_EXX 7\n#define QUILLBEAM_ERRNO_LIST(X) \\\n  X(QUILLBEAM_EXX, EXX, "seven \\"x\\"") \\\n  X(9, ENINE, "nine")\n'
    text += "#define QUILLBEAM_PLX_STATUS_LIST(X) X(512, PLX_STATUS_OK, \"success\")\n#define QUILLBEAM_WINDOWS_ERROR_LIST(X)\n"
    parsed = _header.parse(text)
    assert [tuple(r) for r in parsed.errno] == [(7, "EXX", 'seven \\"x\\"'), (9, "ENINE", "nine")]
    assert parsed.windows == [] and parsed.defines["EXX"] == 7
