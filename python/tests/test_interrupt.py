"""Ctrl-C in a wait: a SIGINT sent to a child interpreter that waits on a
board without a limit."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import DEADLINE, child_env

CHILD = r"""
import json, sys, threading, time
import quillbeam

how = sys.argv[1]
board = quillbeam.Board(0)
# another wait on a shared bit: the library's cancel of the interrupted wait
# reaches it too, and it must wait on
other = []
worker = threading.Thread(target=lambda: other.append(board.wait(events=0x0003, timeout=10)), name="worker")
worker.start()

def ready():
    end = time.monotonic() + 10
    while board.pending() != 2 and time.monotonic() < end:
        time.sleep(0.001)
    print("READY", flush=True)

threading.Thread(target=ready, daemon=True).start()
try:
    if how == "wait":
        board.wait(events=0x0001)
    else:
        for event in board.events(events=0x0001):
            pass
    print(json.dumps({"error": "the wait returned"}), flush=True)
except KeyboardInterrupt:
    caught = time.clock_gettime(time.CLOCK_MONOTONIC)
    helpers = [t.name for t in threading.enumerate() if t.name.startswith("quillbeam-")]
    time.sleep(0.05)
    pending = board.pending()
    board.cancel()
    worker.join(10)
    print(json.dumps({"caught": caught, "pending": pending, "helpers": helpers,
                      "other": other[0].result.name if other else None}), flush=True)
board.close()
"""


@pytest.mark.skipif(sys.platform == "win32", reason="SIGINT to a child is POSIX")
@pytest.mark.parametrize("how", ["wait", "events"])
def test_ctrl_c_raises_keyboard_interrupt_and_cancels_the_wait(how):
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, how],
        env=child_env(QUILLBEAM_PLX="sim"),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout is not None
        line = child.stdout.readline()  # the child gives up after 10 s itself
        assert line.strip() == "READY", child.stderr.read() if child.stderr else ""
        time.sleep(0.05)  # the wait sleeps in the library by now
        sent = time.clock_gettime(time.CLOCK_MONOTONIC)
        os.kill(child.pid, signal.SIGINT)
        out, err = child.communicate(timeout=DEADLINE)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait(DEADLINE)
    assert child.returncode == 0, err
    report = json.loads(out.strip().splitlines()[-1])
    assert "error" not in report
    # not abandoned: the thread that ran the wait returned and the library
    # lists only the other wait, which a cancel then ends
    assert report["helpers"] == [] and report["pending"] == 1
    assert report["other"] == "CANCELLED"
    latency = report["caught"] - sent
    print("Ctrl-C to KeyboardInterrupt (%s): %.1f ms" % (how, latency * 1000))
    assert 0 <= latency < DEADLINE
