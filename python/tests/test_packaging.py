"""The package installs with pip into a virtual environment, offline, and
works from there."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import DEADLINE, PACKAGE_ROOT


def run(args, **kw) -> subprocess.CompletedProcess:
    return subprocess.run(args, capture_output=True, text=True, timeout=DEADLINE * 6, **kw)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the venv layout and loader search of Linux")
def test_pip_install_into_a_venv_without_a_network(tmp_path):
    source = tmp_path / "python"
    shutil.copytree(PACKAGE_ROOT, source, ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    venv = tmp_path / "venv"
    # Debian's setuptools and wheel come in through the system site; pip
    # then builds without fetching a build environment.
    made = run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)])
    assert made.returncode == 0, made.stderr
    python = venv / "bin" / "python"
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PIP_FIND_LINKS")}
    pip = run([str(python), "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps", str(source)], env=env, cwd=tmp_path)
    assert pip.returncode == 0, pip.stdout + pip.stderr
    env["QUILLBEAM_PLX"] = "sim"
    # the library as its runtime package installs it, under its soname alone,
    # found by the dynamic loader's search
    lib_dir = tmp_path / "lib"
    lib_dir.mkdir()
    shutil.copy(os.environ["QUILLBEAM_DIL_LIBRARY"], lib_dir / "libquillbeam_dil.so.2")
    del env["QUILLBEAM_DIL_LIBRARY"]
    env["LD_LIBRARY_PATH"] = str(lib_dir)
    check = run([str(python), "-c", "import quillbeam; print(quillbeam.__file__)"], env=env, cwd=tmp_path)
    assert check.returncode == 0, check.stderr
    assert Path(check.stdout.strip()).is_relative_to(venv)
    assert (Path(check.stdout.strip()).parent / "py.typed").exists()
    selfcheck = run([str(python), "-m", "quillbeam"], env=env, cwd=tmp_path)
    assert selfcheck.returncode == 0, selfcheck.stderr
    assert "board 0: QUILLBEAM at 0000:01:04.0" in selfcheck.stdout
    assert selfcheck.stdout.startswith("library: libquillbeam_dil.so.2\n")
