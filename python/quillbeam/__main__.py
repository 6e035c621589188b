"""``python -m quillbeam``: a short self check. Loads the library, runs its
init, prints the information text and the boards.

``--sim[=LIST]`` puts a simulated bus in place of the PLX driver first (LIST
as in ``QUILLBEAM_PLX=sim:LIST``; one board by default)."""

from __future__ import annotations

import argparse
import os
import sys
from typing import List, Optional

from . import sim
from .errors import LibraryNotFoundError, QuillbeamError
from .library import Library


def _report(argv: Optional[List[str]]) -> int:
    parser = argparse.ArgumentParser(prog="python -m quillbeam", description=__doc__.splitlines()[0])
    parser.add_argument("--sim", nargs="?", const="quillbeam", metavar="LIST", help="run on a simulated bus")
    args = parser.parse_args(argv)
    try:
        lib = Library()
        print("library: %s" % lib.path)
        if args.sim is not None:
            sim.configure(args.sim)
        lib.init()
        print(lib.info)
        print()
        boards = lib.boards()
        for b in boards:
            where = str(b.location) if b.location else "an unknown PCI location"
            print("board %d: %s at %s" % (b.index, b.model, where))
        if not boards:
            print("no boards")
        print("log: %s" % (lib.log,))
        sys.stdout.flush()
    except (LibraryNotFoundError, QuillbeamError) as e:
        print("quillbeam: %s" % e, file=sys.stderr)
        return 1
    return 0


def main(argv: Optional[List[str]] = None) -> int:
    """Runs the self check; returns the exit code (0 when it passed, 1 when
    it failed or standard output could not be written)."""
    try:
        return _report(argv)
    except BrokenPipeError:
        # The reader went away (`python -m quillbeam | head -1`): what is
        # left unwritten goes nowhere, and the interpreter's own flush at
        # exit must not fail on the closed pipe again.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1


if __name__ == "__main__":
    sys.exit(main())
