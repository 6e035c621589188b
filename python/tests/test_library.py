"""Loading, init, the information text, the list of boards, and a library
that is not there."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import quillbeam
from quillbeam import _native, sim
from quillbeam.library import PciLocation, _sysfs_locations

from conftest import child_env, run_child


def test_init_runs_once_and_twice_is_harmless(lib):
    assert lib.initialized
    lib.init()
    quillbeam.Library().init()
    assert quillbeam.Library().path == lib.path


def test_info_text(lib):
    assert lib.info.splitlines() == [
        "version: 2.4.91.1",
        "32-bit support: Yes (Native)",
        "boards: 2",
        "models: QUILLBEAM,QUILLBEAM",
    ]


def test_boards_with_index_model_and_pci_location(lib):
    # the other PCI device is bus device 1, so board 1 is device 2: slot 6
    assert lib.boards() == [
        quillbeam.BoardInfo(0, "QUILLBEAM", PciLocation(0, 1, 4, 0)),
        quillbeam.BoardInfo(1, "QUILLBEAM", PciLocation(0, 1, 6, 0)),
    ]
    assert str(lib.boards()[1].location) == "01:06.0"
    assert str(PciLocation(1, 2, 0x1F, 3)) == "0001:02:1f.3"
    assert [sim.device_of(i) for i in (0, 1, 2)] == [0, 2, None]


def test_sysfs_locations_match_by_configuration_space(lib, tmp_path):
    # a host's sysfs, with the configuration space of the simulated devices
    # placed at other addresses, in another order
    for name, dev in (("0000:03:00.0", 2), ("0000:02:01.0", 1), ("0000:00:1f.3", 0)):
        folder = tmp_path / name
        folder.mkdir()
        config = b"".join(sim.peek(dev, 6, o, 4).to_bytes(4, "little") for o in range(0, 64, 4))
        (folder / "config").write_bytes(config)
    (tmp_path / "not-a-device").mkdir()
    found = _sysfs_locations(tmp_path)
    words = lib._identity(1)
    assert found[words] == PciLocation(0, 3, 0, 0)
    assert found[lib._identity(0)] == PciLocation(0, 0, 0x1F, 3)
    assert _sysfs_locations(tmp_path / "nowhere") == {}


def test_a_missing_library_names_every_place_tried(tmp_path):
    (tmp_path / "checkout" / "build" / "release" / "src").mkdir(parents=True)
    build = tmp_path / "checkout" / "build"
    broken = build / "default" / "src" / _native.FILE_NAME
    broken.parent.mkdir(parents=True)
    broken.write_text("not a shared library")
    sanitized = build / "tsan" / "src" / _native.FILE_NAME
    sanitized.parent.mkdir(parents=True)
    sanitized.write_bytes(b"\x7fELF ... libtsan.so.2 ...")  # loading it would end this process
    places = _native.candidates(environ={}, installed=["libquillbeam_dil_nowhere.so"], starts=[tmp_path / "checkout" / "python"])
    with pytest.raises(quillbeam.LibraryNotFoundError) as e:
        _native.load_from(places)
    tried = [place for place, _ in e.value.tried]
    assert tried[0] == "installed libquillbeam_dil_nowhere.so"
    assert tried[1:] == ["build tree " + str(build / f / _native.FILE_NAME) for f in _native.BUILD_LIBRARIES]
    why = dict(e.value.tried)
    assert why[tried[1]] == "no such file"
    assert "not a shared library" not in why[tried[3]] and why[tried[3]]  # the loader's own words
    assert why[tried[4]] == "a sanitized build: it loads only with libtsan.so.2 preloaded"
    text = str(e.value)
    assert "could not be loaded" in text and "QUILLBEAM_DIL_LIBRARY" in text
    assert all(place in text for place in tried)
    assert isinstance(e.value, OSError)


def test_the_build_tree_is_found_above_the_package(tmp_path):
    library = Path(_native.load()[1])
    src = tmp_path / "checkout" / "build" / "release" / "src"
    src.mkdir(parents=True)
    shutil.copy(library, src / _native.FILE_NAME)
    places = _native.candidates(environ={}, installed=[], starts=[tmp_path / "checkout" / "python" / "quillbeam"])
    assert places[0] == ("build tree", str(src / _native.FILE_NAME))


def test_a_named_library_is_the_only_one_tried():
    places = _native.candidates(environ={"QUILLBEAM_DIL_LIBRARY": "/opt/none/libquillbeam_dil.so"})
    assert places == [("QUILLBEAM_DIL_LIBRARY", "/opt/none/libquillbeam_dil.so")]


def test_a_missing_library_in_a_fresh_interpreter(tmp_path):
    missing = str(tmp_path / "libquillbeam_dil.so")
    env = child_env(QUILLBEAM_DIL_LIBRARY=missing)
    done = run_child("import quillbeam\ntry:\n    quillbeam.Library()\nexcept quillbeam.LibraryNotFoundError as e:\n    print(e.tried)\n", env=env)
    assert done.returncode == 0 and missing in done.stdout, done.stderr
    done = run_child("import runpy; runpy.run_module('quillbeam', run_name='__main__')", env=env)
    assert done.returncode == 1
    assert "could not be loaded" in done.stderr and missing in done.stderr


def test_self_check(tmp_path):
    env = child_env()
    env.pop("QUILLBEAM_PLX", None)
    done = run_child("import runpy; runpy.run_module('quillbeam', run_name='__main__')", env=env)
    # no bus chosen and no driver here: init says so, with the way out
    assert done.returncode == 1 and "-19 ENODEV" in done.stderr and "QUILLBEAM_PLX" in done.stderr
    done = run_child("import sys, runpy; sys.argv = ['quillbeam', '--sim=quillbeam,quillbeam']; runpy.run_module('quillbeam', run_name='__main__')")
    assert done.returncode == 0, done.stderr
    assert "version: 2.4.91.1" in done.stdout
    assert "board 1: QUILLBEAM at 01:05.0" in done.stdout


def test_a_closed_pipe_ends_the_self_check_quietly(tmp_path):
    # the reader is gone before the first line is written, as with `| head -1`
    # on a reader that has read its line
    env = child_env(QUILLBEAM_DIL_LOG_FILE=os.devnull)
    code = "import sys, runpy; sys.argv = ['quillbeam', '--sim']; runpy.run_module('quillbeam', run_name='__main__')"
    proc = subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc.stdout.close()
    _, err = proc.communicate(timeout=30)
    assert proc.returncode == 1
    assert err == b""
