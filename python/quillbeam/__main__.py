"""``python -m quillbeam``: a short self check. Loads the library, runs its
init, prints the information text and the boards.

``--sim[=LIST]`` puts a simulated bus in place of the PLX driver first (LIST
as in ``QUILLBEAM_PLX=sim:LIST``; one board by default)."""

from __future__ import annotations

import argparse
import sys
from typing import List, Optional

from . import sim
from .errors import LibraryNotFoundError, QuillbeamError
from .library import Library


def main(argv: Optional[List[str]] = None) -> int:
    """Runs the self check; returns the exit code (0 when it passed)."""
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
    except LibraryNotFoundError as e:
        print("quillbeam: %s" % e, file=sys.stderr)
        return 1
    except QuillbeamError as e:
        print("quillbeam: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
