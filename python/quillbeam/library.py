"""The library as a whole: loading, the one init of the process, the
information text and the list of boards."""

from __future__ import annotations

import ctypes
import os
import re
import threading
from pathlib import Path
from typing import Dict, List, NamedTuple, Optional, Sequence, Tuple

from . import _native, logplace
from .errors import check

__all__ = ["Library", "BoardInfo", "PciLocation"]

# The configuration-space words that tell one board from another: ids,
# subsystem ids and the six BAR registers (no two devices share an address).
_IDENTITY_OFFSETS = (0x00, 0x2C, 0x10, 0x14, 0x18, 0x1C, 0x20, 0x24)

# Where the simulated bus puts its device n: bus 1 + n / 16, slot 4 + n % 16.
_SIM_FIRST_BUS, _SIM_FIRST_SLOT, _SIM_SLOTS_PER_BUS = 1, 4, 16


class PciLocation(NamedTuple):
    """Where a board sits on the PCI bus; prints as lspci and the
    ``quillbeam`` tool write it: ``01:04.0``, with the domain in front only
    where it is not 0 (``0001:01:04.0``)."""

    domain: int
    bus: int
    slot: int
    function: int

    def __str__(self) -> str:
        text = "%02x:%02x.%x" % (self.bus, self.slot, self.function)
        return text if self.domain == 0 else "%04x:%s" % (self.domain, text)

    def __repr__(self) -> str:
        return "PciLocation(%r)" % str(self)


class BoardInfo(NamedTuple):
    """One board the library found: its index (for :class:`quillbeam.Board`),
    its model and where it sits on the PCI bus (None where that cannot be
    told)."""

    index: int
    model: str
    location: Optional[PciLocation]


_init_lock = threading.Lock()
_init_done = False
_log_place: Optional[logplace.LogPlace] = None
_dummy = ctypes.c_int(0)  # open's third argument must not be null


def _sysfs_locations(root: Path) -> Dict[Tuple[int, ...], PciLocation]:
    """PCI devices under a sysfs devices folder, by their identity words."""
    found: Dict[Tuple[int, ...], PciLocation] = {}
    pattern = re.compile(r"^([0-9a-f]{4}):([0-9a-f]{2}):([0-9a-f]{2})\.([0-7])$")
    try:
        entries = sorted(root.iterdir())
    except OSError:
        return found
    for entry in entries:
        m = pattern.match(entry.name)
        if not m:
            continue
        try:
            config = (entry / "config").read_bytes()[:64]
        except OSError:
            continue
        if len(config) < 0x28:
            continue
        words = tuple(int.from_bytes(config[o : o + 4], "little") for o in _IDENTITY_OFFSETS)
        found.setdefault(words, PciLocation(*(int(g, 16) for g in m.groups())))
    return found


class Library:
    """The QUILLBEAM driver interface library of this process.

    Every instance shares the one library the process loads (see
    ``quillbeam._native`` for where it is looked for). Creating one loads it;
    :meth:`init` finds the boards."""

    def __init__(self) -> None:
        self._dll, self.path = _native.load()

    @property
    def dll(self) -> ctypes.CDLL:
        """The loaded library, for calls this package does not wrap."""
        return self._dll

    def init(self) -> None:
        """Runs ``quillbeam_dil_init`` once per process: finds the boards, maps
        them and starts the log. Later calls return at once. A failed init
        raises its error (e.g. :class:`NoDeviceError` where no driver or board
        was found) and is tried again by the next call.

        The log goes where the ``quillbeam`` tool puts it (see
        :mod:`quillbeam.logplace`); :attr:`log` says where."""
        global _init_done, _log_place
        with _init_lock:
            if _init_done:
                return
            _log_place = logplace.prepare()
            result = self._dll.quillbeam_dil_init()
            hint = ""
            if result == -19 and not os.environ.get("QUILLBEAM_PLX"):
                hint = (
                    "QUILLBEAM_PLX is unset: QUILLBEAM_PLX=sim or quillbeam.sim.configure() "
                    "gives a simulated board"
                )
            check(result, "quillbeam_dil_init", hint)
            _init_done = True

    @property
    def log(self) -> Optional[logplace.LogPlace]:
        """Where the library's log goes (None before the first init)."""
        return _log_place

    @property
    def initialized(self) -> bool:
        """Whether this process's init has succeeded."""
        return _init_done

    @property
    def info(self) -> str:
        """The information device's text: version, 32-bit support, the number
        of boards and their models, one per line."""
        self.init()
        handle = check(
            self._dll.quillbeam_dil_open(_native.INFO_INDEX, 0, ctypes.byref(_dummy)),
            "open the information device",
        )
        try:
            buf = ctypes.create_string_buffer(_native.INFO_TEXT_SIZE)
            n = check(self._dll.quillbeam_dil_read(handle, buf, len(buf)), "read the information device")
        finally:
            self._dll.quillbeam_dil_close(handle)
        return buf.raw[: max(n - 1, 0)].decode("ascii", "replace")

    def boards(self) -> List[BoardInfo]:
        """The boards the library found, in index order, with their PCI
        locations: on the simulated bus from the bus itself, on Linux from
        sysfs, matched by the board's configuration space (ids and BARs)."""
        text = self.info
        count_line = re.search(r"^boards: (\d+)$", text, re.M)
        count = int(count_line.group(1)) if count_line else 0
        models_line = re.search(r"^models: (.*)$", text, re.M)
        models = models_line.group(1).split(",") if models_line and models_line.group(1) else []
        known = self._known_locations()
        result = []
        for index in range(count):
            model = models[index] if index < len(models) else ""
            words = self._identity(index)
            result.append(BoardInfo(index, model, known.get(words) if words else None))
        return result

    def _identity(self, index: int) -> Optional[Tuple[int, ...]]:
        """The board's identity words, read through the register command on
        its handle (no open needed); None for a board without a handle."""
        if index >= 16:
            return None
        handle = 0xCF07 | (index << 4)
        words = []
        for offset in _IDENTITY_OFFSETS:
            rec = _native.RegRec(_native.REGION_CONFIG + (3 << 3) + (offset << 5), 0, 0)
            if self._dll.quillbeam_dil_ioctl(handle, _native.REG_READ, ctypes.byref(rec)) != 0:
                return None
            words.append(rec.value)
        return tuple(words)

    def _known_locations(
        self, sysfs: Path = Path("/sys/bus/pci/devices")
    ) -> Dict[Tuple[int, ...], PciLocation]:
        """The locations this process can see: the simulated bus's devices
        when there is one, else the host's PCI devices."""
        sim = self._sim_devices()
        if sim:
            return {
                words: PciLocation(
                    0, _SIM_FIRST_BUS + dev // _SIM_SLOTS_PER_BUS, _SIM_FIRST_SLOT + dev % _SIM_SLOTS_PER_BUS, 0
                )
                for dev, words in enumerate(sim)
            }
        return _sysfs_locations(sysfs)

    def _sim_devices(self) -> Sequence[Tuple[int, ...]]:
        peek = getattr(self._dll, "quillbeam_sim_peek", None)
        if peek is None:
            return []
        devices = []
        value = ctypes.c_uint(0)
        while True:
            words = []
            for offset in _IDENTITY_OFFSETS:
                if peek(len(devices), _native.REGION_CONFIG, offset, 4, ctypes.byref(value)) != 0:
                    return devices
                words.append(value.value)
            devices.append(tuple(words))
