"""The simulated bus's controls: access record, bridge sources, faults."""

from __future__ import annotations

import pytest

import quillbeam
from quillbeam import sim

from conftest import BOARD_DEVICES

DEV = BOARD_DEVICES[0]


def test_the_access_record_shows_each_command_s_accesses(board):
    sim.trace(dev=DEV)  # drop what came before
    board.word_0c = 0x1234
    board.reg_write("word_14", 0xABCD)
    accesses = sim.trace(dev=DEV)
    assert sim.Access(True, 2, 2, 0x14, 0xABCD) in accesses
    assert any(a.write and a.offset == 0x0C and a.value & 0xFFFF == 0x1234 for a in accesses)
    assert sim.trace(dev=DEV) == []
    sim.record(DEV, False)
    try:
        board.word_0c = 1
        assert sim.trace(dev=DEV) == []
    finally:
        sim.record(DEV, True)


def test_peek_and_bridge_sources(board):
    board.word_1c = 0x0F0F
    assert sim.peek(DEV, 2, 0x1C, 2) == 0x0F0F
    assert sim.peek(DEV, 6, 0x00, 4) == 0x905610B5
    assert sim.bridge_sources(dev=DEV) & 0x04  # the local interrupt is on while open


def test_a_failing_plx_call_fails_the_open_once(lib):
    before = sim.calls("PlxPci_NotificationRegisterFor")
    sim.fail("PlxPci_NotificationRegisterFor", 1, 1, sim.PLX_STATUS_FAILED)
    with pytest.raises(quillbeam.QuillbeamError) as e:
        quillbeam.Board(1)
    assert e.value.code < 0 and e.value.name == quillbeam.result_name(e.value.code)
    assert sim.calls("PlxPci_NotificationRegisterFor") == before + 1
    with quillbeam.Board(1) as b:  # only the first call was planned to fail
        assert b.query() == 2


def test_controls_refuse_what_the_bus_refuses(lib):
    with pytest.raises(quillbeam.NoDeviceError):
        sim.raise_status(7, 1)
    with pytest.raises(quillbeam.InvalidArgumentError):
        sim.fail("PlxPci_NoSuchCall")
    with pytest.raises(quillbeam.BusyError):  # the library is loaded: too late
        sim.configure("quillbeam")


def test_controls_take_the_device_first_as_in_c(board):
    sim.set_input(DEV, 0x1234)
    assert board.input == 0x1234
    sim.set_input(dev=DEV, word=0x00F0)
    assert board.input == 0x00F0
    assert sim.peek(DEV, 2, 0x04, 2) == 0x00F0


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: sim.set_input(7, 1), "there is no device 7: the simulated bus has 3 devices, 0 to 2"),
        (lambda: sim.raise_ctrl(-1), "there is no device -1: the simulated bus has 3 devices"),
        (lambda: sim.peek(3, 6, 0), "there is no device 3: the simulated bus has 3 devices"),
        (lambda: sim.set_input(1, 1), "device 1 is not a QUILLBEAM board; the simulated bus has 3 devices"),
    ],
)
def test_a_missing_device_is_named_with_the_size_of_the_bus(lib, call, text):
    with pytest.raises(quillbeam.NoDeviceError) as e:
        call()
    assert text in str(e.value)
    assert sim.device_count() == 3
