"""The README says what is true: its `make` targets are the Makefile's, and
its sample sessions of the tool print what the tool prints (times, counts,
dates and process ids aside)."""

from __future__ import annotations

import os
import re
import shutil
import subprocess

import pytest

from conftest import DEADLINE, PACKAGE_ROOT

CHECKOUT = PACKAGE_ROOT.parent
README = CHECKOUT / "README.md"
TOOL = os.environ.get("QB_TOOL", "")
pytestmark = pytest.mark.skipif(not README.exists(), reason="outside the source tree")


def test_make_help_lists_every_target_the_readme_names():
    if not shutil.which("make"):
        pytest.skip("no make")
    done = subprocess.run(["make", "-s", "-C", str(CHECKOUT), "help"], capture_output=True, text=True, timeout=DEADLINE)
    assert done.returncode == 0, done.stderr
    listed = set(re.findall(r"^  ([a-z-]+) ", done.stdout, re.M))
    named = set(re.findall(r"\bmake ([a-z][a-z-]+)", README.read_text()))
    assert {"demo", "test", "install", "library", "package", "help"} <= named
    assert named <= listed, named - listed


def sessions():
    """(command, shown output) of each `$ ` line of the README's tool
    sessions that the suite can run here: no terminal, no Ctrl-C, no Wine."""
    found = []
    for block in re.findall(r"^```\n(.*?)^```", README.read_text(), re.M | re.S):
        if not block.startswith("$ ") or "^C" in block or "wine " in block or "$ make" in block:
            continue
        for part in re.split(r"^\$ ", block, flags=re.M)[1:]:
            command, _, output = part.partition("\n")
            found.append((command, output))
    return found


def masked(text: str, home: str) -> list:
    text = text.replace(home, "/root/.local/state")
    text = re.sub(r"[0-9]+(?:\.[0-9]+)*", "#", text)
    return [re.sub(r" +", " ", line).rstrip() for line in text.splitlines() if line.strip()]


@pytest.mark.skipif(not TOOL, reason="the tool is not built here")
def test_the_readme_s_tool_sessions_print_what_the_tool_prints(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "quillbeam").symlink_to(TOOL)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("QUILLBEAM_", "XDG_"))}
    env.update(PATH="%s:%s" % (bin_dir, os.environ.get("PATH", "")), HOME=str(tmp_path), XDG_STATE_HOME=str(tmp_path / "state"))
    runs = sessions()
    assert len(runs) >= 10
    rc = 0
    for command, shown in runs:
        if command == "echo $?":
            real = "%d\n" % rc
        else:
            done = subprocess.run(["bash", "-c", command + " 2>&1"], capture_output=True, text=True, env=env, timeout=DEADLINE * 3)
            rc, real = done.returncode, done.stdout
        assert masked(real, str(tmp_path / "state")) == masked(shown, str(tmp_path / "state")), command


REPL = r'''
import contextlib, io, re, sys
text = open(sys.argv[1]).read()
block = re.search(r"^```\n(>>> .*?)^```", text, re.M | re.S).group(1)
scope = {}
for line in block.splitlines():
    if not line.startswith(">>> "):
        continue
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        try:
            exec(compile(line[4:], "<readme>", "single"), scope)
        except Exception as e:
            print("%s.%s: %s" % (type(e).__module__, type(e).__qualname__, e))
    sys.stdout.write(">>> " + line[4:] + "\n" + out.getvalue())
'''


def test_the_readme_s_python_session_prints_what_python_prints(tmp_path):
    from conftest import child_env, run_child

    text = README.read_text()
    shown = re.search(r"^```\n(>>> .*?)^```", text, re.M | re.S).group(1)
    env = child_env(QUILLBEAM_DIL_LOG_FILE=os.devnull)
    env.pop("QUILLBEAM_PLX", None)
    done = run_child(REPL, env=env, args=[str(README)])
    assert done.returncode == 0, done.stderr
    strip = lambda t: masked(re.sub(r"\s+#.*", "", t), "")
    assert strip(done.stdout) == strip(shown)
