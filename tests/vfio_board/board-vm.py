#!/usr/bin/python3
"""Runs one topology of the board's guest test: boots QEMU (TCG, q35 with an
interrupt-remapping IOMMU) with QUILLBEAM boards, and plays the signal source
for the guest: the guest asks over its second serial port (ttyS1) for an
event, and this script sets the board's properties over QMP.

  board-vm.py --qemu Q --kernel K --initrd I --work DIR --topology NAME [--limit S]

The guest's requests, one line each, answered with "ok ..." or "error ...":
  raise DEV BITS | hold DEV BITS | input DEV VALUE | doorbell DEV BITS | dma DEV CHANNEL
  ctrl-irq DEV | get DEV PROPERTY | peek ADDRESS WIDTH | unplug DEV | ping
Prints the guest's result lines and, last, "board vm TOPOLOGY: PASS" or
"... FAIL: why". No QEMU process outlives it. Only the standard library.
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import time

TOPOLOGIES = {
    # One board on the root bus.
    "root": ["-device", "quillbeam-board,id=qb0,bus=pcie.0,addr=0x5"],
    # Two boards behind a PCI-to-PCI bridge: one IOMMU group.
    "bridge": ["-device", "pci-bridge,id=br0,chassis_nr=1,bus=pcie.0,addr=0x6",
               "-device", "quillbeam-board,id=qb0,bus=br0,addr=0x1",
               "-device", "quillbeam-board,id=qb1,bus=br0,addr=0x2"],
    # A PCI 2.2 part: no interrupt disable bit, vfio-pci's exclusive line.
    "nomask": ["-device", "quillbeam-board,id=qb0,bus=pcie.0,addr=0x5,pci23=off"],
    # Firmware that packs BARs below a page (qboot): the second board's
    # BAR 0 shares a page with the first board's BARs and cannot be mapped.
    "unmappable": ["-device", "quillbeam-board,id=qb0,bus=pcie.0,addr=0x5",
                   "-device", "quillbeam-board,id=qb1,bus=pcie.0,addr=0x6"],
    # The api suites, on one board at 01:04.0, where the simulated bus has
    # it: the reports in the logs they compare name the location.
    "api": ["-device", "pci-bridge,id=br0,chassis_nr=1,bus=pcie.0,addr=0x6",
            "-device", "quillbeam-board,id=qb0,bus=br0,addr=0x4"],
    # Removal while a thread waits: sysfs remove in the guest, then hot
    # unplug of a second board from a PCI Express root port.
    "removal": ["-device", "quillbeam-board,id=qb0,bus=pcie.0,addr=0x5",
                "-device", "pcie-root-port,id=rp1,bus=pcie.0,addr=0x7,chassis=2,slot=1",
                "-device", "quillbeam-board,id=qb1,bus=rp1"],
}


class Qmp:
    def __init__(self, path, deadline):
        self.sock = connect(path, deadline)
        self.file = self.sock.makefile("rw")
        self.read()  # the greeting
        self.command("qmp_capabilities")

    def read(self):
        while True:
            line = self.file.readline()
            if not line:
                raise EOFError("QMP closed")
            message = json.loads(line)
            if "event" not in message:
                return message

    def command(self, name, **arguments):
        self.file.write(json.dumps({"execute": name, "arguments": arguments}) + "\n")
        self.file.flush()
        answer = self.read()
        if "error" in answer:
            raise RuntimeError(answer["error"].get("desc", str(answer)))
        return answer.get("return")


def connect(path, deadline):
    while True:
        try:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(path)
            return s
        except OSError:
            s.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def serve(qmp, words):
    path = "/machine/peripheral/" + words[1] if len(words) > 1 else ""
    if words[0] == "ping":
        return "ok"
    if words[0] in ("raise", "hold", "input", "doorbell", "dma") and len(words) == 3:
        qmp.command("qom-set", path=path, property=words[0], value=int(words[2], 0))
        return "ok"
    if words[0] == "ctrl-irq" and len(words) == 2:
        qmp.command("qom-set", path=path, property="ctrl-irq", value=True)
        return "ok"
    if words[0] == "get" and len(words) == 3:
        return "ok %s" % qmp.command("qom-get", path=path, property=words[2])
    if words[0] == "peek" and len(words) == 3:
        # The guest-physical address through the board's own decoding.
        size = {"1": "b", "2": "h", "4": "w"}[words[2]]
        text = qmp.command("human-monitor-command",
                           **{"command-line": "xp /1%sx %s" % (size, words[1])})
        return "ok %s" % text.split(":")[-1].strip()
    if words[0] == "unplug" and len(words) == 2:
        qmp.command("device_del", id=words[1])
        return "ok"
    return "error unknown request"


def main():
    p = argparse.ArgumentParser()
    for name in ("qemu", "kernel", "initrd", "work", "topology"):
        p.add_argument("--" + name, required=True)
    p.add_argument("--limit", type=float, default=300)
    a = p.parse_args()
    topology = a.topology
    os.makedirs(a.work, exist_ok=True)
    qmp_path = os.path.join(a.work, "qmp.sock")
    ctl_path = os.path.join(a.work, "ctl.sock")
    console = os.path.join(a.work, "console.log")
    for f in (qmp_path, ctl_path, console):
        if os.path.exists(f):
            os.unlink(f)
    firmware = ["-L", "/usr/share/seabios", "-L", "/usr/share/qemu"]
    if topology == "unmappable":
        firmware += ["-bios", "/usr/share/qemu/qboot.rom"]
    command = [a.qemu, "-M", "q35", "-accel", "tcg", "-cpu", "max", "-smp", "2", "-m", "1024",
               "-nodefaults", "-no-user-config"] + firmware + [
        "-device", "intel-iommu,intremap=on",
        "-kernel", a.kernel, "-initrd", a.initrd,
        "-append", "console=ttyS0 intel_iommu=on no_timer_check panic=-1 loglevel=4 "
                   "qb.topology=" + topology,
        "-display", "none", "-serial", "file:" + console,
        "-chardev", "socket,id=ctl,path=%s,server=on,wait=off" % ctl_path,
        "-device", "isa-serial,chardev=ctl",
        "-qmp", "unix:%s,server=on,wait=off" % qmp_path,
        "-monitor", "none", "-no-reboot"] + TOPOLOGIES[topology]
    start = time.monotonic()
    deadline = start + a.limit
    log = open(os.path.join(a.work, "qemu.out"), "w")
    qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    why = None
    try:
        qmp = Qmp(qmp_path, start + 30)
        ctl = connect(ctl_path, start + 30)
        ctl.settimeout(0.2)
        pending = b""
        while qemu.poll() is None:
            if time.monotonic() > deadline:
                why = "no result within %ds" % a.limit
                break
            try:
                data = ctl.recv(4096)
            except socket.timeout:
                continue
            if not data:
                break
            pending += data
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                words = line.decode(errors="replace").strip().split()
                if not words:
                    continue
                try:
                    answer = serve(qmp, words)
                except (RuntimeError, ValueError) as e:
                    answer = "error %s" % e
                ctl.sendall((answer + "\n").encode())
        if why is None:
            qemu.wait(timeout=max(1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        why = "no result within %ds" % a.limit
    except (OSError, EOFError) as e:
        why = "QEMU's sockets: %s" % e
    finally:
        if qemu.poll() is None:
            qemu.terminate()
            try:
                qemu.wait(timeout=5)
            except subprocess.TimeoutExpired:
                qemu.kill()
                qemu.wait()
    took = time.monotonic() - start
    text = open(console, errors="replace").read().replace("\r", "") if os.path.exists(console) else ""
    lines = text.splitlines()
    for line in lines:
        if line.startswith(("ok  ", "FAIL", "guest:", "VM-GUEST", "latency")):
            print(line)
    passed = any(line.startswith("VM-GUEST: PASS") for line in lines)
    if why is None and not passed:
        why = "the guest did not pass (QEMU exit %s; console in %s)" % (qemu.returncode, console)
    if why:
        for line in lines[-40:]:
            print("  | " + line)
        print(open(os.path.join(a.work, "qemu.out"), errors="replace").read(), end="")
        print("board vm %s: FAIL: %s (%.0fs)" % (topology, why, took))
        return 1
    print("board vm %s: PASS (%.0fs)" % (topology, took))
    return 0


if __name__ == "__main__":
    sys.exit(main())
