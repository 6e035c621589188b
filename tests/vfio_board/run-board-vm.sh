#!/usr/bin/env bash
# The library against the QUILLBEAM board's model in QEMU, through the real
# kernel's vfio-pci: builds QEMU with the board once (build-qemu.sh, cached),
# fetches Debian's kernel once (fetch-kernel.sh), packs a busybox initramfs
# with the tool, the library and the guest's programs, and runs each
# topology in its own guest (board-vm.py).
#
#   run-board-vm.sh WORK_DIR KERNEL_DIR TOOL LIBRARY LATENCY CONTROLS [SUITE...]
#
# CONTROLS is the stand-in library the api SUITEs load in the guest
# (guest_controls.cpp): it takes LIBRARY's path there. Prints "board vm:
# PASS" or "board vm: FAIL: reason" last. QB_VM_TOPOLOGIES names the runs
# (default: all); QB_VM_TIME_LIMIT is each guest's limit in seconds (default
# 300, the api suites' guest twice that).
set -euo pipefail

work=$1
kernel_dir=$2
tool=$3
library=$4
latency=$5
controls=$6
shift 6
suites=("$@")
read -r -a topologies <<<"${QB_VM_TOPOLOGIES:-root bridge nomask unmappable removal api}"
limit=${QB_VM_TIME_LIMIT:-300}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"
work=$(cd "$work" && pwd)

fail() {
  echo "board vm: FAIL: $*"
  exit 1
}

busybox=$(command -v busybox || true)
[ -n "$busybox" ] && linked=$(LC_ALL=C ldd "$busybox" 2>&1 || true)
case "${linked:-}" in *"not a dynamic"*) ;; *) fail "a static busybox is needed (busybox-static)" ;; esac
[ -x /usr/bin/python3 ] || fail "Debian's python3 is needed (scripts/install-deps vm)"

qemu=$("$here/build-qemu.sh" "$work/qemu" | tail -1) || fail "QEMU with the board could not be built"

# ---- the initramfs ------------------------------------------------------------
root=$work/initramfs
rm -rf "$root"
mkdir -p "$root"/{bin,proc,sys,dev,modules,qb,tmp}
cp "$busybox" "$root/bin/busybox"
for t in sh mount insmod cat readlink ls poweroff sleep grep sed cut head tail stty dmesg kill \
  mkfifo rm; do
  ln -s busybox "$root/bin/$t"
done
vmlinuz=$("$here/fetch-kernel.sh" "$kernel_dir" "$root/modules") || fail "no kernel"
cp "$tool" "$root/bin/quillbeam"
cp "$latency" "$root/bin/board_latency"
# Under the name the programs ask for (its soname).
soname=$(objdump -p "$library" | awk '/SONAME/ {print $2}')
cp -L "$library" "$root/qb/${soname:-$(basename "$library")}"
# The programs' shared libraries, at the paths the dynamic loader knows.
for lib in $(ldd "$tool" "$latency" "$library" | awk '/=> \// {print $3} /^\t\/.*ld-linux/ {print $1}' |
  sort -u); do
  case "$lib" in */libquillbeam_dil.so*) continue ;; esac
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done
# The api suites, and the stand-in where they look for the library.
mkdir -p "$root/suites"
for s in "${suites[@]}"; do cp "$s" "$root/suites/"; done
for at in "$library" "$(readlink -f "$library")"; do
  mkdir -p "$root$(dirname "$at")"
  cp -L "$controls" "$root$at"
done
cp "$here/model-only.txt" "$root/model-only.txt"
for lib in $(ldd "${suites[@]}" "$controls" | awk '/=> \// {print $3}' | sort -u); do
  case "$lib" in */libquillbeam_dil.so*) continue ;; esac
  [ -e "$root$lib" ] && continue
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done
cp "$here/board-init.sh" "$root/init"
cp "$here/steps.sh" "$root/steps.sh"
(cd "$root" && find . | cpio -o -H newc --quiet) >"$work/initramfs.cpio"

# ---- one guest per topology ------------------------------------------------------
failed=()
for topology in "${topologies[@]}"; do
  this_limit=$limit
  [ "$topology" = api ] && this_limit=$((limit * 2))
  /usr/bin/python3 "$here/board-vm.py" --qemu "$qemu" --kernel "$vmlinuz" \
    --initrd "$work/initramfs.cpio" --work "$work/$topology" --topology "$topology" \
    --limit "$this_limit" || failed+=("$topology")
done
[ ${#failed[@]} -eq 0 ] || fail "${failed[*]}"
echo "board vm: PASS (${topologies[*]})"
