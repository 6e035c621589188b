#!/usr/bin/env bash
# Debian's current kernel for amd64 with its vfio modules, fetched once with
# `apt-get download` into DIR and unpacked there, never installed. Several
# suites may ask at once: they take turns on a lock in DIR.
#
#   fetch-kernel.sh DIR [MODULES_TO]
#
# Prints the kernel image's path; with MODULES_TO, copies the modules that
# vfio-pci needs there (irqbypass, vfio, vfio_iommu_type1, vfio_virqfd,
# vfio-pci-core, vfio-pci: the order to load them in).
set -euo pipefail
dir=$1
modules_to=${2:-}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
exec 9>"$dir/.lock"
flock 9
if ! ls "$dir"/root/boot/vmlinuz-* >/dev/null 2>&1; then
  rm -rf "$dir/root" "$dir"/*.deb
  kernel_package() {
    apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-/ {print $2; exit}'
  }
  package=$(kernel_package)
  # A machine whose package lists were never fetched (or were cleaned)
  # knows no kernel package yet: fetch the lists once, as root.
  if [ -z "$package" ] && [ "$(id -u)" -eq 0 ]; then
    apt-get update -q >/dev/null 2>&1 || true
    package=$(kernel_package)
  fi
  if [ -z "$package" ]; then
    echo "fetch-kernel: apt-cache names no kernel behind linux-image-amd64 (run apt-get update)" >&2
    exit 1
  fi
  echo "fetch-kernel: fetching $package" >&2
  (cd "$dir" && apt-get download -q -o APT::Sandbox::User=root "$package" >/dev/null) || {
    echo "fetch-kernel: apt-get download $package failed" >&2
    exit 1
  }
  mkdir -p "$dir/root"
  dpkg-deb --fsys-tarfile "$dir"/*.deb |
    tar -x -C "$dir/root" --wildcards './boot/vmlinuz-*' \
      './lib/modules/*/kernel/drivers/vfio/*' './lib/modules/*/kernel/virt/lib/irqbypass.ko' || {
    echo "fetch-kernel: unpacking $package failed" >&2
    exit 1
  }
  rm -f "$dir"/*.deb
fi
modules=$(ls -d "$dir"/root/lib/modules/* | head -1)
if [ -n "$modules_to" ]; then
  for m in virt/lib/irqbypass drivers/vfio/vfio drivers/vfio/vfio_iommu_type1 \
    drivers/vfio/vfio_virqfd drivers/vfio/pci/vfio-pci-core drivers/vfio/pci/vfio-pci; do
    cp "$modules/kernel/$m.ko" "$modules_to/" || {
      echo "fetch-kernel: module $m.ko is not in the kernel package" >&2
      exit 1
    }
  done
fi
ls "$dir"/root/boot/vmlinuz-* | head -1
