#!/usr/bin/env python3
"""Log a board's events to a CSV file for N seconds.

    python3 events_to_csv.py --seconds 10 --events 0x1000f --out events.csv

Each row is one event: the wall-clock time, the seconds since the start,
the board and bridge bits that ended the wait and the input word read right
after it. The events are enabled on the board first (``irq_enable``).

Without a board, ``--sim`` runs on a simulated board and raises the awaited
events itself (``--rate`` per second), so the file fills as it would on a
bench.
"""

from __future__ import annotations

import argparse
import csv
import datetime
import random
import sys
import threading
import time
from typing import Optional, TextIO

import quillbeam
from quillbeam import sim


def stimulus(board: quillbeam.Board, mask: int, rate: float, stop: threading.Event) -> None:
    """Plays the hardware on the simulated bus: sets the input lines and
    raises one of the awaited board events, `rate` times a second."""
    bits = [1 << n for n in range(17) if mask >> n & 1]
    dev = sim.device_of(board.index) or 0
    while not stop.wait(1.0 / rate):
        sim.set_input(dev, random.getrandbits(16))
        bit = random.choice(bits)
        if bit == quillbeam.BOARD_CTRL:
            sim.raise_ctrl(dev=dev)
        else:
            sim.raise_status(dev, bit)


def log_events(board: quillbeam.Board, mask: int, irq: int, seconds: float, out: TextIO) -> int:
    """Writes one CSV row per event for `seconds`; returns the number of rows."""
    writer = csv.writer(out)
    writer.writerow(["time", "seconds", "board_events", "irq_events", "input", "wait_ms"])
    start = time.monotonic()
    rows = 0
    for event in board.events(events=mask, irq=irq, duration=seconds):
        stamp = datetime.datetime.fromtimestamp(event.when).isoformat(timespec="microseconds")
        writer.writerow(
            [
                stamp,
                "%.6f" % (time.monotonic() - start),
                "0x%05x" % event.board_events,
                "0x%02x" % event.irq_events,
                "0x%04x" % board.input,
                "%.3f" % (event.elapsed * 1000),
            ]
        )
        rows += 1
    return rows


def main(argv: Optional[list] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--board", type=int, default=0)
    parser.add_argument("--events", type=lambda s: int(s, 0), default=0x1000F, help="board event bits (default 0x1000f)")
    parser.add_argument("--irq", type=lambda s: int(s, 0), default=0, help="bridge event bits")
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--out", default="-", help="CSV file (default: standard output)")
    parser.add_argument("--sim", action="store_true", help="a simulated board that raises the events")
    parser.add_argument("--rate", type=float, default=20.0, help="events per second with --sim")
    args = parser.parse_args(argv)

    if args.sim:
        sim.configure("quillbeam")
    out = sys.stdout if args.out == "-" else open(args.out, "w", newline="")
    stop = threading.Event()
    try:
        with quillbeam.Board(args.board) as board:
            board.irq_enable = args.events & quillbeam.BOARD_MASK
            if args.sim:
                threading.Thread(target=stimulus, args=(board, args.events, args.rate, stop), daemon=True).start()
            rows = log_events(board, args.events, args.irq, args.seconds, out)
            stop.set()
    except quillbeam.QuillbeamError as e:
        print("events_to_csv: %s" % e, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("events_to_csv: interrupted", file=sys.stderr)
        return 130
    finally:
        stop.set()
        if out is not sys.stdout:
            out.close()
    print("events_to_csv: %d events in %.1f s" % (rows, args.seconds), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
