#!/usr/bin/env python3
"""Wake-up latency histogram and the input word over time, with matplotlib.

Runs on a simulated board: a stimulus thread sets the input lines and
raises a status event once the wait sleeps; the latency of each event is
the time from its raise to the return of ``Board.wait``. In a notebook::

    import latency_plot
    samples = latency_plot.collect(count=500)
    latency_plot.plot(samples)          # shows the figure inline

From a shell it saves the figure (``--out latency.png``). The plots need
matplotlib, which Debian packages as python3-matplotlib; where it is not
installed the example prints the figures' numbers, says so and skips the
plots.
"""

from __future__ import annotations

import argparse
import statistics
import sys
import threading
import time
from dataclasses import dataclass, field
from typing import List, Optional

import quillbeam
from quillbeam import sim


@dataclass
class Samples:
    """What :func:`collect` measured."""

    latency_us: List[float] = field(default_factory=list)  # raise to return, per event
    times: List[float] = field(default_factory=list)  # seconds since the start, per event
    inputs: List[int] = field(default_factory=list)  # input word read after each event

    def summary(self) -> str:
        lat = sorted(self.latency_us)
        if not lat:
            return "no events"
        p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))]
        return "%d events: latency median %.1f us, 99th percentile %.1f us, max %.1f us" % (
            len(lat),
            statistics.median(lat),
            p99,
            lat[-1],
        )


def collect(count: int = 500, board_index: int = 0, configure: bool = True) -> Samples:
    """Waits for `count` events on a simulated board, each raised by a
    stimulus thread once the wait is listed, and measures each one."""
    if configure and not quillbeam.Library().initialized:
        sim.configure("quillbeam")
    samples = Samples()
    raised_at: List[float] = []
    start = time.perf_counter()
    with quillbeam.Board(board_index) as board:
        dev = sim.device_of(board_index)
        assert dev is not None, "the board is not on the simulated bus"
        board.irq_enable = 0x0001

        def stimulus() -> None:
            for n in range(count):
                end = time.monotonic() + 5
                # The status command takes the board's lock, which the
                # service holds while it acknowledges and resumes: once the
                # last raise is acknowledged, a listed wait is a new one.
                while board.pending() == 0 and time.monotonic() < end:
                    time.sleep(0.0002)
                time.sleep(0.001)  # let the wait fall asleep
                sim.set_input(dev, (n * 0x0101) & 0xFFFF if n % 64 < 32 else 0xFFFF - n)
                raised_at.append(time.perf_counter())
                sim.raise_status(dev, 0x0001)
                # The next raise waits for this one's acknowledge: two raises
                # before it would be one event.
                while sim.peek(dev, 2, 0x08, 2) & 0x0001 and time.monotonic() < end:
                    time.sleep(0.0001)

        t = threading.Thread(target=stimulus, daemon=True)
        t.start()
        for n in range(count):
            event = board.wait(events=0x0001, timeout=5.0)
            returned = time.perf_counter()
            if not event.occurred:
                break
            samples.latency_us.append((returned - raised_at[n]) * 1e6)
            samples.times.append(returned - start)
            samples.inputs.append(board.input)
        t.join(5)
    return samples


def plot(samples: Samples, out: Optional[str] = None) -> bool:
    """Draws the histogram and the input word; saves it to `out` when given.
    Returns False, after saying so, when matplotlib is not installed."""
    try:
        import matplotlib

        if out is not None:
            matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("latency_plot: matplotlib is not installed (Debian: python3-matplotlib); skipping the plots")
        return False
    fig, (hist, word) = plt.subplots(2, 1, figsize=(8, 6))
    hist.hist(samples.latency_us, bins=50)
    hist.set_xlabel("wake-up latency, raise to return (us)")
    hist.set_ylabel("events")
    hist.set_title(samples.summary())
    word.step(samples.times, samples.inputs, where="post")
    word.set_xlabel("time (s)")
    word.set_ylabel("input word")
    fig.tight_layout()
    if out is not None:
        fig.savefig(out)
        print("latency_plot: saved %s" % out)
    else:
        plt.show()
    return True


def main(argv: Optional[list] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=500)
    parser.add_argument("--out", default="latency.png", help="figure file (default latency.png)")
    args = parser.parse_args(argv)
    samples = collect(args.count)
    print("latency_plot: %s" % samples.summary())
    plot(samples, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
