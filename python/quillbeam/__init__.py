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

from . import sim
from .board import (
    BOARD_CTRL,
    BOARD_MASK,
    IRQ_ANY,
    IRQ_DMA0_DONE,
    IRQ_DMA1_DONE,
    IRQ_LOCAL,
    IRQ_LOCAL_UNCLAIMED,
    IRQ_MASK,
    IRQ_UNIDENTIFIED,
    QUERY_COUNT,
    QUERY_DEVICE_TYPE,
    REGISTERS,
    Board,
    Event,
    WaitResult,
    reg_id,
)
from .errors import (
    BusyError,
    InvalidArgumentError,
    LibraryNotFoundError,
    NoDeviceError,
    QuillbeamError,
    TimedOutError,
    result_meaning,
    result_name,
)
from .library import BoardInfo, Library, PciLocation

__version__ = "2.4.91.1"

__all__ = [
    "Library",
    "BoardInfo",
    "PciLocation",
    "Board",
    "Event",
    "WaitResult",
    "REGISTERS",
    "reg_id",
    "QuillbeamError",
    "BusyError",
    "NoDeviceError",
    "InvalidArgumentError",
    "TimedOutError",
    "LibraryNotFoundError",
    "result_name",
    "result_meaning",
    "sim",
    "IRQ_ANY",
    "IRQ_DMA0_DONE",
    "IRQ_DMA1_DONE",
    "IRQ_LOCAL",
    "IRQ_UNIDENTIFIED",
    "IRQ_LOCAL_UNCLAIMED",
    "IRQ_MASK",
    "BOARD_CTRL",
    "BOARD_MASK",
    "QUERY_COUNT",
    "QUERY_DEVICE_TYPE",
]
