"""The package's numbers are the public header's: command words, register
ids, event bits, results and records, read from dil.h itself."""

from __future__ import annotations

import ctypes
import re

import pytest

import quillbeam
from quillbeam import _native, errors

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
