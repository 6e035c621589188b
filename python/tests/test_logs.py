"""A Python program's log goes where the tool's does, never into its
working directory unless the user asks for it there."""

from __future__ import annotations

import os
import re
import sys
import time

import pytest

from conftest import child_env, run_child

SELF_CHECK = "import sys, runpy; sys.argv = ['quillbeam', '--sim']; runpy.run_module('quillbeam', run_name='__main__')"
OWN_NAME = re.compile(r"quillbeam_dil_log_[0-9]{8}_[0-9]{2}\.[0-9]{2}\.[0-9]{2}\.[0-9]{3}_([0-9]+)\.txt")

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="the POSIX folders")


def run_in(cwd, **env):
    base = child_env()
    for name in ("QUILLBEAM_DIL_LOG_DIR", "QUILLBEAM_DIL_LOG_FILE", "XDG_STATE_HOME", "TMPDIR"):
        base.pop(name, None)
    base.update(env)
    cwd.mkdir(exist_ok=True)
    done = run_child("import os; os.chdir(%r)\n" % str(cwd) + SELF_CHECK, env=base)
    assert done.returncode == 0, done.stderr
    return done


def test_the_log_goes_to_the_state_folder_named_with_the_process_id(tmp_path):
    state = tmp_path / "state"
    done = run_in(tmp_path / "work", XDG_STATE_HOME=str(state), HOME=str(tmp_path / "home"))
    assert list((tmp_path / "work").iterdir()) == []
    files = list((state / "quillbeam").iterdir())
    assert len(files) == 1 and OWN_NAME.fullmatch(files[0].name)
    assert "Driver DLL (DIL) loaded" in files[0].read_text()
    assert done.stdout.rstrip().endswith("log: %s" % files[0])
    # without XDG_STATE_HOME, the folder under HOME
    run_in(tmp_path / "work", HOME=str(tmp_path / "home"))
    assert len(list((tmp_path / "home" / ".local" / "state" / "quillbeam").iterdir())) == 1


def test_the_newest_ten_files_are_kept(tmp_path):
    folder = tmp_path / "state" / "quillbeam"
    folder.mkdir(parents=True)
    old = time.time() - 3600
    for n in range(12):
        f = folder / ("quillbeam_dil_log_20260101_00.00.%02d.000_%d.txt" % (n, 100 + n))
        f.write_text("old\n")
        os.utime(f, (old + n, old + n))
    other = folder / "notes.txt"
    other.write_text("not the package's")
    run_in(tmp_path / "work", XDG_STATE_HOME=str(tmp_path / "state"))
    names = sorted(p.name for p in folder.iterdir())
    assert len(names) == 11 and "notes.txt" in names
    assert "quillbeam_dil_log_20260101_00.00.02.000_102.txt" not in names  # the oldest went
    assert "quillbeam_dil_log_20260101_00.00.03.000_103.txt" in names


def test_a_state_folder_that_cannot_be_written_gives_the_temporary_folder(tmp_path):
    blocked = tmp_path / "blocked"
    blocked.write_text("a file where the folder would be")
    run_in(tmp_path / "work", XDG_STATE_HOME=str(blocked), TMPDIR=str(tmp_path / "tmp"))
    assert list((tmp_path / "work").iterdir()) == []
    assert len([p for p in (tmp_path / "tmp").iterdir() if OWN_NAME.fullmatch(p.name)]) == 1


def test_the_user_s_own_place_is_kept(tmp_path):
    file = tmp_path / "mine.txt"
    run_in(tmp_path / "work", QUILLBEAM_DIL_LOG_FILE=str(file), XDG_STATE_HOME=str(tmp_path / "state"))
    assert "Driver DLL (DIL) loaded" in file.read_text()
    assert not (tmp_path / "state").exists()
    # asked for: the working directory, through the library's own variable
    run_in(tmp_path / "work", QUILLBEAM_DIL_LOG_DIR=".", XDG_STATE_HOME=str(tmp_path / "state"))
    assert len(list((tmp_path / "work").iterdir())) == 1


@pytest.mark.skipif(not os.environ.get("QB_TOOL"), reason="the tool is not built here")
def test_the_tool_and_the_package_log_in_the_same_folder(tmp_path):
    import subprocess

    env = child_env(XDG_STATE_HOME=str(tmp_path / "state"))
    for name in ("QUILLBEAM_DIL_LOG_DIR", "QUILLBEAM_DIL_LOG_FILE"):
        env.pop(name, None)
    tool = subprocess.run([os.environ["QB_TOOL"], "--sim", "info"], env=env, capture_output=True, text=True, timeout=30)
    assert tool.returncode == 0, tool.stderr
    tool_file = re.search(r"^log: (.*)$", tool.stdout, re.M).group(1)
    run_in(tmp_path / "work", XDG_STATE_HOME=str(tmp_path / "state"))
    files = sorted((tmp_path / "state" / "quillbeam").iterdir())
    assert len(files) == 2 and str(tmp_path / "state" / "quillbeam" / os.path.basename(tool_file)) in map(str, files)
    assert all(OWN_NAME.fullmatch(f.name) for f in files)
