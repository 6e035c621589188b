"""Finding and loading the shared library, and its C interface.

The library is looked for, in this order:

1. ``QUILLBEAM_DIL_LIBRARY``, the path of the library to load. When it is
   set, it is the only place tried: a library the user named is never
   replaced by another one behind their back.
2. The installed library: the dynamic loader's own search (``ldconfig``'s
   cache, ``LD_LIBRARY_PATH``) for its soname and its plain name, then
   ``lib`` under the Python prefix and ``/usr/local/lib``.
3. The build tree, for a developer: the build folders of the checkout the
   package was installed from, or of the one it lies in, whatever the
   current directory; plain builds before sanitized ones (those load only
   with their runtime preloaded, and are passed over without it).

Loading happens once per process; every :class:`quillbeam.Library` shares it.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import re
import sys
import threading
from pathlib import Path
from typing import Iterable, List, Mapping, Optional, Sequence, Tuple

from . import _origin
from .errors import LibraryNotFoundError

ENV_LIBRARY = "QUILLBEAM_DIL_LIBRARY"

if sys.platform == "win32":
    FILE_NAME = "quillbeam_dil.dll"
    INSTALLED_NAMES = (FILE_NAME,)
else:
    FILE_NAME = "libquillbeam_dil.so"
    # The runtime package installs the library under its soname alone; the
    # unversioned name comes with the development files.
    INSTALLED_NAMES = ("libquillbeam_dil.so.2", FILE_NAME)

# Where a build tree keeps the library, plain builds first: the release
# preset, the plain copy the test run builds for the Python suite, then the
# sanitized presets.
BUILD_LIBRARIES = ("release/src", "default/tests/python/plain/src", "default/src", "tsan/src")

# ---- the interface of dil.h and sim.h -------------------------------------

IOCTL_TYPE = 0x67
COPY_OUT = 0x02000000
COPY_IN = 0x04000000


def ioctl_word(number: int, size: int, copy: int) -> int:
    """A command word: type 0x67, number, argument size and copy bits."""
    return IOCTL_TYPE | (number << 8) | (size << 16) | copy


INOUT = COPY_IN | COPY_OUT
REG_READ = ioctl_word(0, 12, INOUT)
REG_WRITE = ioctl_word(1, 12, COPY_IN)
REG_MOD = ioctl_word(2, 12, COPY_IN)
QUERY = ioctl_word(3, 4, INOUT)
INITIALIZE = ioctl_word(4, 0, 0)
INTERVAL_COUNT = ioctl_word(5, 4, INOUT)
WORD_14 = ioctl_word(6, 4, INOUT)
INTERVAL_MS = ioctl_word(7, 4, INOUT)
INTERVAL_US = ioctl_word(8, 4, INOUT)
IRQ_ENABLE = ioctl_word(9, 4, INOUT)
CTRL_BIT7 = ioctl_word(10, 4, INOUT)
INPUT_READ = ioctl_word(11, 4, COPY_OUT)
WORD_0C = ioctl_word(12, 4, INOUT)
WORD_1C = ioctl_word(13, 4, INOUT)
WAIT_EVENT = ioctl_word(14, 28, INOUT)
WAIT_CANCEL = ioctl_word(15, 28, INOUT)
WAIT_STATUS = ioctl_word(16, 28, INOUT)

INFO_INDEX = -1
INFO_TEXT_SIZE = 1024
REGION_CONFIG = 6


class RegRec(ctypes.Structure):
    """The 12-byte argument record of the register commands."""

    _fields_ = [("id", ctypes.c_uint32), ("value", ctypes.c_uint32), ("mask", ctypes.c_uint32)]


class WaitRec(ctypes.Structure):
    """The 28-byte argument record of the wait commands."""

    _fields_ = [
        ("flags", ctypes.c_uint32),
        ("irq_events", ctypes.c_uint32),
        ("board_events", ctypes.c_uint32),
        ("spare_events_1", ctypes.c_uint32),
        ("spare_events_2", ctypes.c_uint32),
        ("timeout_ms", ctypes.c_uint32),
        ("count", ctypes.c_uint32),
    ]


class SimAccess(ctypes.Structure):
    """One register access of the simulated bus's access record."""

    _fields_ = [
        ("write", ctypes.c_int),
        ("bar", ctypes.c_int),
        ("width", ctypes.c_int),
        ("offset", ctypes.c_uint),
        ("value", ctypes.c_uint),
    ]


assert ctypes.sizeof(RegRec) == 12 and ctypes.sizeof(WaitRec) == 28

_c_int, _c_uint, _c_char_p, _c_void_p = ctypes.c_int, ctypes.c_uint, ctypes.c_char_p, ctypes.c_void_p
_PROTOTYPES = {
    "quillbeam_dil_init": ([], _c_int),
    "quillbeam_dil_open": ([_c_int, _c_int, _c_void_p], _c_int),
    "quillbeam_dil_ioctl": ([_c_int, ctypes.c_uint32, _c_void_p], _c_int),
    "quillbeam_dil_read": ([_c_int, _c_void_p, ctypes.c_uint32], _c_int),
    "quillbeam_dil_close": ([_c_int], _c_int),
}
_SIM_PROTOTYPES = {
    "quillbeam_sim_configure": ([_c_char_p], _c_int),
    "quillbeam_sim_set_api_version": ([_c_int, _c_int, _c_int], None),
    "quillbeam_sim_set_input": ([_c_int, _c_uint], _c_int),
    "quillbeam_sim_raise_status": ([_c_int, _c_uint], _c_int),
    "quillbeam_sim_raise_ctrl": ([_c_int], _c_int),
    "quillbeam_sim_raise_dma": ([_c_int, _c_int], _c_int),
    "quillbeam_sim_raise_abort": ([_c_int], _c_int),
    "quillbeam_sim_peek": ([_c_int, _c_int, _c_uint, _c_int, ctypes.POINTER(_c_uint)], _c_int),
    "quillbeam_sim_bridge_sources": ([_c_int, ctypes.POINTER(_c_uint)], _c_int),
    "quillbeam_sim_trace": ([_c_int, ctypes.POINTER(SimAccess), _c_int], _c_int),
    "quillbeam_sim_record": ([_c_int, _c_int], _c_int),
    "quillbeam_sim_fail": ([_c_char_p, _c_int, _c_int, _c_int], _c_int),
    "quillbeam_sim_calls": ([_c_char_p], _c_int),
}

# ---- finding the library ---------------------------------------------------


def _checkouts(starts: Iterable[Path]) -> List[Path]:
    """Folders at or above each start that hold a build/ folder, nearest first."""
    found: List[Path] = []
    for start in starts:
        for folder in [start, *start.parents]:
            if (folder / "build").is_dir() and folder not in found:
                found.append(folder)
    return found


def candidates(
    environ: Mapping[str, str] = os.environ,
    installed: Optional[Sequence[str]] = None,
    starts: Optional[Sequence[Path]] = None,
) -> List[Tuple[str, str]]:
    """The places to try, in order, each as (kind, path or name)."""
    explicit = environ.get(ENV_LIBRARY, "")
    if explicit:
        return [(ENV_LIBRARY, explicit)]
    places: List[Tuple[str, str]] = []
    if installed is None:
        found = ctypes.util.find_library("quillbeam_dil")
        installed = [found] if found else []
        installed += INSTALLED_NAMES
        for folder in (Path(sys.prefix) / "lib", Path("/usr/local/lib")):
            installed += [str(folder / name) for name in INSTALLED_NAMES]
    places += [("installed", name) for name in dict.fromkeys(installed)]
    if starts is None:
        top = _origin.checkout()
        starts = ([top] if top is not None else []) + [Path(__file__).resolve().parent]
    for checkout in _checkouts(starts):
        for folder in BUILD_LIBRARIES:
            places.append(("build tree", str(checkout / "build" / folder / FILE_NAME)))
    return places


def _bind(cdll: ctypes.CDLL) -> ctypes.CDLL:
    for name, (argtypes, restype) in _PROTOTYPES.items():
        fn = getattr(cdll, name)
        fn.argtypes, fn.restype = argtypes, restype
    for name, (argtypes, restype) in _SIM_PROTOTYPES.items():
        fn = getattr(cdll, name, None)
        if fn is not None:
            fn.argtypes, fn.restype = argtypes, restype
    return cdll


_SANITIZER_RUNTIME = re.compile(rb"lib(?:asan|tsan)\.so\.[0-9]+")


def _missing_runtime(path: str) -> Optional[str]:
    """The sanitizer runtime a library needs and this process lacks, if any.

    A library built with AddressSanitizer or ThreadSanitizer loads only into
    a process that has its runtime from the start; loaded anyway, the runtime
    ends the whole process. Such a library is passed over instead."""
    try:
        with open(path, "rb") as f:
            needed = set(_SANITIZER_RUNTIME.findall(f.read()))
        with open("/proc/self/maps", "rb") as f:
            maps = f.read()
    except OSError:
        return None
    for runtime in sorted(needed):
        if runtime not in maps:
            return runtime.decode()
    return None


def load_from(places: Sequence[Tuple[str, str]]) -> Tuple[ctypes.CDLL, str]:
    """Loads the first place that loads and has the five exports; raises
    LibraryNotFoundError naming every place tried and why it failed."""
    tried: List[Tuple[str, str]] = []
    for kind, place in places:
        is_path = os.sep in place or (os.altsep is not None and os.altsep in place)
        if is_path and not os.path.exists(place):
            tried.append(("%s %s" % (kind, place), "no such file"))
            continue
        runtime = _missing_runtime(place) if is_path and sys.platform.startswith("linux") else None
        if runtime:
            tried.append(("%s %s" % (kind, place), "a sanitized build: it loads only with %s preloaded" % runtime))
            continue
        try:
            cdll = ctypes.CDLL(place)
        except OSError as e:
            tried.append(("%s %s" % (kind, place), str(e) or "does not load"))
            continue
        missing = [n for n in _PROTOTYPES if not hasattr(cdll, n)]
        if missing:
            tried.append(("%s %s" % (kind, place), "lacks " + ", ".join(missing)))
            continue
        return _bind(cdll), place
    raise LibraryNotFoundError(tried)


_lock = threading.Lock()
_loaded: Optional[Tuple[ctypes.CDLL, str]] = None


def load() -> Tuple[ctypes.CDLL, str]:
    """The process's library and where it came from, loaded on first use."""
    global _loaded
    with _lock:
        if _loaded is None:
            _loaded = load_from(candidates())
        return _loaded
