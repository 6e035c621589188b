"""Where the library's log goes when a Python program runs it: the place
and the settings of the ``quillbeam`` tool.

The library itself falls back to a new file in the current directory, which
would leave a file in whatever folder a program was started from. Unless
the user chose a place (``QUILLBEAM_DIL_LOG_FILE`` or
``QUILLBEAM_DIL_LOG_DIR``), the package points the log, before the
library's init, at a new file per process in the per-user state folder
(``$XDG_STATE_HOME/quillbeam``, else ``~/.local/state/quillbeam``;
``%LOCALAPPDATA%\\quillbeam`` on Windows), named with the process id, and
keeps the newest 10 of those files there; where that folder cannot be
written, the temporary folder, else the null device. A user's place that
cannot be written is replaced in the same way, with a warning.
"""

from __future__ import annotations

import os
import re
import sys
import tempfile
import time
import warnings
from pathlib import Path
from typing import List, MutableMapping, NamedTuple, Optional

__all__ = ["LogPlace", "LOG_FILE_VAR", "LOG_DIR_VAR"]

LOG_FILE_VAR = "QUILLBEAM_DIL_LOG_FILE"
LOG_DIR_VAR = "QUILLBEAM_DIL_LOG_DIR"
LOG_KEEP = 10  # the package's (and the tool's) own files kept in the folder
_OWN_NAME = re.compile(r"quillbeam_dil_log_[0-9]{8}_[0-9.]{12}_[0-9]+\.txt")


class LogPlace(NamedTuple):
    """Where the log goes: ``file`` when it is known, else ``folder``, where
    the library makes a new file; ``discarded`` for the null device;
    ``chosen_by`` the variable that chose it, or "" for the package's own
    place."""

    file: Optional[str]
    folder: Optional[str]
    discarded: bool
    chosen_by: str

    def __str__(self) -> str:
        if self.discarded:
            return "discarded (%s)" % self.file
        return self.file if self.file else "a new file in %s" % self.folder


def state_dir(environ: MutableMapping[str, str]) -> str:
    if sys.platform == "win32":
        local = environ.get("LOCALAPPDATA", "")
        return local + "\\quillbeam" if local else ""
    state = environ.get("XDG_STATE_HOME", "")
    if state.startswith("/"):
        return state + "/quillbeam"
    home = environ.get("HOME", "")
    return home + "/.local/state/quillbeam" if home else ""


def temp_dir(environ: MutableMapping[str, str]) -> str:
    if sys.platform == "win32":
        return tempfile.gettempdir()
    return environ.get("TMPDIR", "") or "/tmp"


def null_device() -> str:
    return os.devnull


def own_file_name() -> str:
    """The library's generated name with the process id added, so that
    parallel programs never share a file."""
    now = time.time()
    local = time.localtime(now)
    return "quillbeam_dil_log_%s.%03d_%d.txt" % (
        time.strftime("%Y%m%d_%H.%M.%S", local),
        int(now * 1000) % 1000,
        os.getpid(),
    )


def _can_append(path: str) -> bool:
    try:
        with open(path, "a+"):
            return True
    except OSError:
        return False


def _can_create_in(folder: str) -> bool:
    probe = os.path.join(folder, "quillbeam_probe_%d" % os.getpid())
    try:
        with open(probe, "w"):
            pass
        os.remove(probe)
        return True
    except OSError:
        return False


def prune(folder: str, keep: int = LOG_KEEP) -> None:
    """Keeps the newest `keep` of the package's own files in `folder`."""
    try:
        entries = [e for e in os.scandir(folder) if _OWN_NAME.fullmatch(e.name)]
        entries.sort(key=lambda e: e.stat().st_mtime, reverse=True)
    except OSError:
        return
    for entry in entries[keep:]:
        try:
            os.remove(entry.path)
        except OSError:
            pass  # a file still open elsewhere may stay


def _point_at(environ: MutableMapping[str, str], file: str) -> None:
    environ[LOG_FILE_VAR] = file
    environ.pop(LOG_DIR_VAR, None)


def _own_place(environ: MutableMapping[str, str]) -> LogPlace:
    for folder in (state_dir(environ), temp_dir(environ)):
        if not folder:
            continue
        try:
            os.makedirs(folder, exist_ok=True)
        except OSError:
            continue
        file = os.path.join(folder, own_file_name())
        if _can_append(file):
            _point_at(environ, file)
            prune(folder)
            return LogPlace(file, folder, False, "")
    _point_at(environ, null_device())
    return LogPlace(null_device(), None, True, "")


def prepare(environ: MutableMapping[str, str] = os.environ) -> LogPlace:
    """Chooses the log's place and sets the library's variables for it;
    run before the library's init, which reads them."""
    file, folder = environ.get(LOG_FILE_VAR, ""), environ.get(LOG_DIR_VAR, "")
    if not file and not folder:
        return _own_place(environ)
    chosen_by = LOG_FILE_VAR if file else LOG_DIR_VAR
    # the user's own setting, as the library tries it: the file, a new file
    # beside it, then the folder
    if file and _can_append(file):
        return LogPlace(file, None, file == null_device(), chosen_by)
    candidates: List[str] = [str(Path(file).parent) if file and os.sep in file else "", folder]
    for place in candidates:
        if place and _can_create_in(place):
            return LogPlace(None, place, False, chosen_by)
    place = _own_place(environ)
    warnings.warn(
        "%s names no place the log can be written; the log goes to %s" % (chosen_by, place),
        RuntimeWarning,
        stacklevel=3,
    )
    return place
