"""The examples run on a simulated board."""

from __future__ import annotations

import csv
import importlib.util
import subprocess
import sys

from conftest import DEADLINE, PACKAGE_ROOT, child_env

EXAMPLES = PACKAGE_ROOT / "examples"


def run_example(name, *args, cwd):
    return subprocess.run(
        [sys.executable, str(EXAMPLES / name), *args],
        env=child_env(),
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=DEADLINE * 3,
    )


def test_events_to_csv(tmp_path):
    out = tmp_path / "events.csv"
    done = run_example("events_to_csv.py", "--sim", "--seconds", "0.5", "--rate", "40", "--out", str(out), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    rows = list(csv.DictReader(out.open()))
    assert rows, "no events were logged"
    assert all(int(r["board_events"], 16) & 0x1000F for r in rows)
    assert float(rows[-1]["seconds"]) < 2.0  # the duration ends the log, load or not
    assert "%d events" % len(rows) in done.stderr


def test_latency_plot(tmp_path):
    out = tmp_path / "latency.png"
    done = run_example("latency_plot.py", "--count", "40", "--out", str(out), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "40 events: latency median" in done.stdout
    if importlib.util.find_spec("matplotlib") is None:
        assert "matplotlib is not installed" in done.stdout and not out.exists()
    else:
        assert out.stat().st_size > 0
