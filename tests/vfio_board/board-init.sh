#!/bin/sh
# The guest's first process: load vfio-pci, hand it every QUILLBEAM board,
# run the steps of the topology the kernel's command line names
# (qb.topology=), power off. Result lines on the console (ttyS0): "ok   ...",
# "FAIL ...", and last "VM-GUEST: PASS" or "VM-GUEST: FAIL". Requests for
# the host (events on the board, hot unplug) go over ttyS1.
export PATH=/bin LD_LIBRARY_PATH=/qb QUILLBEAM_PLX=vfio QUILLBEAM_DIL_LOG_FILE=/tmp/quillbeam.log
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /tmp
for m in irqbypass vfio vfio_iommu_type1 vfio_virqfd vfio-pci-core vfio-pci; do
  insmod /modules/$m.ko || echo "FAIL insmod $m"
done
topology=$(sed -n 's/.*qb\.topology=\([a-z0-9]*\).*/\1/p' /proc/cmdline)
stty -F /dev/ttyS1 raw -echo 2>/dev/null
exec 3<>/dev/ttyS1

failed=0
ok() { echo "ok   $topology: $*"; }
bad() {
  echo "FAIL $topology: $*"
  failed=$((failed + 1))
}
# One request to the host; its answer in $reply.
host() {
  echo "$*" >&3
  read -r reply <&3
  case "$reply" in ok*) return 0 ;; esac
  bad "host request '$*': $reply"
  return 1
}

# Every 10b5:9056 to vfio-pci.
boards=
for d in /sys/bus/pci/devices/*; do
  [ "$(cat $d/vendor)" = 0x10b5 ] && [ "$(cat $d/device)" = 0x9056 ] || continue
  echo vfio-pci >$d/driver_override
  echo ${d##*/} >/sys/bus/pci/drivers_probe
  boards="$boards ${d##*/}"
done
echo "guest: $topology: boards$boards"
for b in $boards; do
  echo "guest: $b driver $(readlink /sys/bus/pci/devices/$b/driver | sed 's,.*/,,')" \
    "group $(readlink /sys/bus/pci/devices/$b/iommu_group | sed 's,.*/,,')" \
    "bar0 $(head -1 /sys/bus/pci/devices/$b/resource | cut -d' ' -f1)"
done

. /steps.sh
steps_$topology

if [ "$failed" -ne 0 ]; then
  echo "guest: the library's log:"
  sed 's/^/guest: | /' /tmp/quillbeam.log 2>/dev/null | tail -40
  echo "guest: the kernel's last words:"
  dmesg | tail -25 | sed 's/^/guest: | /'
fi
if [ "$failed" -eq 0 ]; then echo "VM-GUEST: PASS"; else echo "VM-GUEST: FAIL ($failed)"; fi
poweroff -f
