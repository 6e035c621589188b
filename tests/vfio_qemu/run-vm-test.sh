#!/usr/bin/env bash
# The vfio-pci port against a real kernel: boots Debian's kernel in QEMU (TCG,
# q35 with an interrupt-remapping IOMMU) with QEMU's edu device, from a
# busybox initramfs that carries the vfio modules and the guest test program.
#
#   run-vm-test.sh WORK_DIR GUEST_PROGRAM
#
# The kernel package is fetched once into WORK_DIR/kernel
# (../vfio_board/fetch-kernel.sh), never installed. Prints "vm test: PASS"
# or "vm test: FAIL: reason" last; no QEMU process outlives it.
set -euo pipefail

work=$1
guest=$2
limit=${QB_VM_TIME_LIMIT:-240}
mkdir -p "$work"
work=$(cd "$work" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

fail() {
  echo "vm test: FAIL: $*"
  exit 1
}

pidfile=$work/qemu.pid
stop_qemu() {
  if [ -s "$pidfile" ]; then
    pid=$(cat "$pidfile")
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
      kill -9 "$pid" 2>/dev/null || true
    fi
    rm -f "$pidfile"
  fi
}
trap stop_qemu EXIT
trap 'stop_qemu; fail "interrupted"' INT TERM

command -v qemu-system-x86_64 >/dev/null || fail "qemu-system-x86_64 is missing (scripts/install-deps vm)"
busybox=$(command -v busybox || true)
[ -n "$busybox" ] && file_static=$(LC_ALL=C ldd "$busybox" 2>&1 || true)
case "${file_static:-}" in *"not a dynamic"*) ;; *) fail "a static busybox is needed (busybox-static)" ;; esac

# ---- the initramfs ------------------------------------------------------------
initrd_dir=$work/initramfs
rm -rf "$initrd_dir"
mkdir -p "$initrd_dir"/{bin,proc,sys,dev,modules}
cp "$busybox" "$initrd_dir/bin/busybox"
for tool in sh mount insmod cat readlink ls poweroff; do ln -s busybox "$initrd_dir/bin/$tool"; done
# The kernel: Debian's current linux-image for amd64, fetched once.
vmlinuz=$("$here/../vfio_board/fetch-kernel.sh" "$work/kernel" "$initrd_dir/modules") ||
  fail "no kernel"
cp "$here/guest-init.sh" "$initrd_dir/init"
cp "$guest" "$initrd_dir/vfio_guest"
(cd "$initrd_dir" && find . | cpio -o -H newc --quiet) >"$work/initramfs.cpio"

# ---- the run --------------------------------------------------------------------
# no_timer_check: a guest emulated on a busy machine can miss the kernel's
# timer check through the remapped IO-APIC and panic; the check proves
# nothing here.
# TCG always: the result must not depend on whether this machine offers KVM
# (where it is offered but unusable, a guest hangs rather than fails).
console=$work/console.log
rm -f "$console" "$pidfile"
echo "vm test: booting $(basename "$vmlinuz") in QEMU (TCG), limit ${limit}s"
start=$(date +%s)
# In the background, so that a signal to this script runs its trap at once
# instead of after QEMU ends.
timeout --kill-after=5 "$limit" qemu-system-x86_64 \
  -M q35 -accel tcg -cpu max -smp 2 -m 512 \
  -device intel-iommu,intremap=on -device edu \
  -kernel "$vmlinuz" -initrd "$work/initramfs.cpio" \
  -append "console=ttyS0 intel_iommu=on no_timer_check panic=-1 loglevel=4" \
  -display none -serial "file:$console" -monitor none -no-reboot \
  -pidfile "$pidfile" </dev/null >"$work/qemu.out" 2>&1 &
rc=0
wait $! || rc=$?
took=$(( $(date +%s) - start ))

grep -E '^(ok  |FAIL|  |guest:|VFIO-GUEST)' "$console" 2>/dev/null | tr -d '\r' || true
if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
  tail -n 30 "$console" 2>/dev/null || true
  fail "no result within ${limit}s"
fi
if grep -q '^VFIO-GUEST: PASS' "$console"; then
  echo "vm test: PASS (${took}s)"
  exit 0
fi
tail -n 40 "$console" 2>/dev/null | tr -d '\r' || true
cat "$work/qemu.out" 2>/dev/null || true
fail "the guest did not pass (QEMU exit $rc, ${took}s; console in $console)"
