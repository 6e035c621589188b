"""The suite's simulated bus and helpers.

The library stays loaded for the whole process and its init runs once, so
the bus is built once, before the init: two boards with another PCI device
between them. Tests that need a bus of their own, or no init at all, run a
child interpreter (`run_child`)."""

from __future__ import annotations

import faulthandler
import os
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Callable, Dict, Iterator, Optional

import pytest

import quillbeam
from quillbeam import sim

PACKAGE_ROOT = Path(__file__).resolve().parents[1]
BUS = "quillbeam,pci:8086:100e,quillbeam"
BOARD_DEVICES = {0: 0, 1: 2}  # board index -> device on the bus
DEADLINE = 10.0  # seconds any blocking step of a test may take
TEST_LIMIT = float(os.environ.get("QB_PYTEST_TEST_LIMIT", DEADLINE * 6))  # one whole test

_log_dir = tempfile.mkdtemp(prefix="quillbeam-pytest-")
os.environ["QUILLBEAM_DIL_LOG_DIR"] = _log_dir


@pytest.fixture(autouse=True)
def test_deadline(request: pytest.FixtureRequest) -> Iterator[None]:
    """A test that blocks far past its deadlines (a wait that nothing ends)
    ends the run with every thread's stack, the test's own frame among them,
    instead of hanging until ctest gives up. The stacks go to the process's
    real stderr (the suite runs with --capture=sys, so that is not a
    capture file that a hard exit would lose)."""
    faulthandler.dump_traceback_later(TEST_LIMIT, exit=True, file=sys.__stderr__)
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()


@pytest.fixture(scope="session")
def lib() -> quillbeam.Library:
    library = quillbeam.Library()
    sim.configure(BUS)
    library.init()
    return library


@pytest.fixture
def board(lib: quillbeam.Library) -> Iterator[quillbeam.Board]:
    sim.set_input(BOARD_DEVICES[0], 0)
    with quillbeam.Board(0, library=lib) as b:
        yield b
    assert b.closed


def until(condition: Callable[[], bool], what: str, deadline: float = DEADLINE) -> None:
    """Polls until the condition holds; fails the test at the deadline."""
    end = time.monotonic() + deadline
    while not condition():
        if time.monotonic() > end:
            pytest.fail("gave up waiting for " + what)
        time.sleep(0.001)


def raise_when_pending(b: quillbeam.Board, fire: Callable[[], None], pending: int = 1) -> threading.Thread:
    """A thread that plays the hardware: once `pending` waits are listed on
    the board, it runs `fire`."""

    def run() -> None:
        until(lambda: b.pending() >= pending, "a pending wait")
        fire()

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def child_env(**extra: str) -> Dict[str, str]:
    env = dict(os.environ)
    env["PYTHONPATH"] = str(PACKAGE_ROOT)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env.update(extra)
    return env


def run_child(code: str, env: Optional[Dict[str, str]] = None, args=()) -> subprocess.CompletedProcess:
    """Runs code in a fresh interpreter (this one's) with the package on its
    path; fails the test at the deadline."""
    return subprocess.run(
        [sys.executable, "-c", code, *args],
        env=env if env is not None else child_env(),
        capture_output=True,
        text=True,
        timeout=DEADLINE * 3,
    )
