"""The package installs with pip into a fresh virtual environment, offline,
from any CPython 3.8 or later with or without setuptools and wheel (its
build backend is its own), and works from there."""

from __future__ import annotations

import ctypes.util
import os
import re
import importlib.util
import shutil
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest

from conftest import DEADLINE, PACKAGE_ROOT

sys.path.insert(0, str(PACKAGE_ROOT / "backend"))
import quillbeam_backend  # noqa: E402

CHECKOUT = PACKAGE_ROOT.parent
linux_only = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the venv layout and loader search of Linux")


def run(args, **kw) -> subprocess.CompletedProcess:
    return subprocess.run(args, capture_output=True, text=True, timeout=DEADLINE * 6, **kw)


def interpreters():
    """The python3 on PATH (here a pyenv one, not Debian's) and Debian's."""
    found = {}
    for name in (shutil.which("python3"), "/usr/bin/python3"):
        if name and os.path.exists(name):
            real = run([name, "-c", "import sys; print(sys.executable, sys.version_info[:2] >= (3, 8))"])
            if real.returncode == 0 and real.stdout.split()[1] == "True":
                found.setdefault(real.stdout.split()[0], name)
    return list(found.values())


def installed_library():
    """The library the dynamic loader's search finds on this machine, if any."""
    return ctypes.util.find_library("quillbeam_dil")


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "PIP_", "VIRTUAL_ENV", "PYENV_VERSION"))}
    env.pop("QUILLBEAM_DIL_LIBRARY", None)
    env.update(extra)
    return env


@linux_only
@pytest.mark.parametrize("interpreter", interpreters())
def test_pip_install_offline_into_a_fresh_venv_without_setuptools(interpreter, tmp_path):
    venv = tmp_path / "venv"
    made = run([interpreter, "-m", "venv", str(venv)], env=clean_env())
    assert made.returncode == 0, made.stderr
    python = str(venv / "bin" / "python")
    env = clean_env(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    # whatever the venv brought of setuptools and wheel goes: the build needs neither
    run([python, "-m", "pip", "uninstall", "-y", "setuptools", "wheel"], env=env)
    assert run([python, "-c", "import setuptools"], env=env).returncode != 0
    pip = run([python, "-m", "pip", "install", "--no-index", str(PACKAGE_ROOT)], env=env, cwd=tmp_path)
    assert pip.returncode == 0, pip.stdout + pip.stderr
    # from a folder outside the checkout, the library of the checkout's build tree
    work = Path("/tmp") if os.access("/tmp", os.W_OK) else tmp_path
    log = tmp_path / "log.txt"
    installed = installed_library()
    selfcheck = run([python, "-m", "quillbeam", "--sim"], env=dict(env, QUILLBEAM_DIL_LOG_FILE=str(log)), cwd=work)
    installed = installed or installed_library()
    assert selfcheck.returncode == 0, selfcheck.stderr
    library = selfcheck.stdout.splitlines()[0]
    if installed:  # an installed library comes first (the install suite's dpkg -i, a user's)
        assert library in ("library: %s" % installed, "library: libquillbeam_dil.so.2") or library.startswith(
            "library: %s/build/" % CHECKOUT
        ), selfcheck.stdout
    else:
        assert library.startswith("library: %s/build/" % CHECKOUT), selfcheck.stdout
    assert "board 0: QUILLBEAM at 01:04.0" in selfcheck.stdout
    shown = run([python, "-m", "pip", "show", "quillbeam"], env=env)
    assert "Version: %s" % quillbeam_backend.version() in shown.stdout and "License: MIT" in shown.stdout
    where = run([python, "-c", "import quillbeam; print(quillbeam.__file__, quillbeam.__version__)"], env=env, cwd=work)
    path, version = where.stdout.split()
    assert Path(path).resolve().is_relative_to(venv.resolve()) and version == quillbeam_backend.version()


@linux_only
def test_the_installed_library_is_found_by_the_loader_s_own_search(tmp_path):
    # the library as its runtime package installs it, under its soname alone,
    # in a folder the dynamic loader searches
    lib_dir = tmp_path / "lib"
    lib_dir.mkdir()
    shutil.copy(os.environ["QUILLBEAM_DIL_LIBRARY"], lib_dir / "libquillbeam_dil.so.2")
    env = clean_env(PYTHONPATH=str(PACKAGE_ROOT), LD_LIBRARY_PATH=str(lib_dir), QUILLBEAM_DIL_LOG_FILE=os.devnull)
    selfcheck = run([sys.executable, "-m", "quillbeam", "--sim"], env=env, cwd=tmp_path)
    assert selfcheck.returncode == 0, selfcheck.stderr
    assert selfcheck.stdout.startswith("library: libquillbeam_dil.so.2\n")


def test_the_wheel_carries_the_version_the_license_and_the_checkout(tmp_path):
    name = quillbeam_backend.build_wheel(str(tmp_path))
    version = (CHECKOUT / "CMakeLists.txt").read_text()
    assert re.search(r"project\(quillbeam_dil VERSION %s " % re.escape(quillbeam_backend.version()), version)
    assert name == "quillbeam-%s-py3-none-any.whl" % quillbeam_backend.version()
    with zipfile.ZipFile(tmp_path / name) as whl:
        names = whl.namelist()
        info = "quillbeam-%s.dist-info/" % quillbeam_backend.version()
        assert whl.read(info + "LICENSE") == (CHECKOUT / "LICENSE").read_bytes()
        assert "License: MIT" in whl.read(info + "METADATA").decode()
        built = whl.read("quillbeam/_build.py").decode()
        assert "VERSION = %r" % quillbeam_backend.version() in built and "CHECKOUT = %r" % str(CHECKOUT) in built
        assert "quillbeam/py.typed" in names and not any("__pycache__" in n for n in names)
        assert whl.read("quillbeam/dil.h") == (CHECKOUT / "include" / "quillbeam" / "dil.h").read_bytes()
        record = whl.read(info + "RECORD").decode().splitlines()
        assert sorted(line.split(",")[0] for line in record) == sorted(names)
    sdist = quillbeam_backend.build_sdist(str(tmp_path))
    assert sdist == "quillbeam-%s.tar.gz" % quillbeam_backend.version()


def test_a_wheel_builds_from_the_sdist_away_from_the_checkout(tmp_path):
    sdist = quillbeam_backend.build_sdist(str(tmp_path))
    with tarfile.open(tmp_path / sdist) as tar:
        tar.extractall(tmp_path / "unpacked")
    root = tmp_path / "unpacked" / sdist[: -len(".tar.gz")]
    spec = importlib.util.spec_from_file_location("sdist_backend", root / "backend" / "quillbeam_backend.py")
    backend = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(backend)
    assert backend.checkout() is None and backend.version() == quillbeam_backend.version()
    (tmp_path / "wheel").mkdir()
    name = backend.build_wheel(str(tmp_path / "wheel"))
    with zipfile.ZipFile(tmp_path / "wheel" / name) as whl:
        assert "CHECKOUT = None" in whl.read("quillbeam/_build.py").decode()
        assert whl.read("quillbeam/dil.h") == (CHECKOUT / "include" / "quillbeam" / "dil.h").read_bytes()
        assert whl.read("quillbeam-%s.dist-info/LICENSE" % backend.version()) == (CHECKOUT / "LICENSE").read_bytes()


def test_the_backend_reads_pyproject_as_tomllib_does():
    tomllib = pytest.importorskip("tomllib")
    text = (PACKAGE_ROOT / "pyproject.toml").read_text()
    ours, theirs = quillbeam_backend.read_toml(text), tomllib.loads(text)
    assert ours["project"] == theirs["project"]
    assert ours["build-system"] == theirs["build-system"]
    assert theirs["build-system"]["requires"] == []
