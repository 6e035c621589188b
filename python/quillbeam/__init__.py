"""QUILLBEAM PCI digital I/O boards from Python.

A pure-Python package over the driver interface library's five exports
(``libquillbeam_dil.so`` / ``quillbeam_dil.dll``), through ctypes::

    import quillbeam
    lib = quillbeam.Library()
    lib.init()
    print(lib.info)
    with quillbeam.Board(0) as board:
        board.irq_enable = 0x0001
        event = board.wait(events=0x0001, timeout=1.0)

Without a board, ``QUILLBEAM_PLX=sim`` or :func:`quillbeam.sim.configure`
(before the init) puts simulated boards on the bus, and :mod:`quillbeam.sim`
plays their hardware side.
"""

from . import _origin
from . import board as _board
from . import errors as _errors
from . import library as _library
from . import sim
from . import waits as _waits
from .board import *  # noqa: F401,F403 (the names of each module's __all__)
from .errors import *  # noqa: F401,F403
from .library import *  # noqa: F401,F403
from .waits import *  # noqa: F401,F403

__version__ = _origin.version()

__all__ = [*_library.__all__, *_board.__all__, *_waits.__all__, *_errors.__all__, "sim"]
