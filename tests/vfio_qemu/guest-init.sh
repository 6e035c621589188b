#!/bin/sh
# The guest's first process: load vfio-pci, hand it the edu device, run the
# test program, power off. The host reads the serial console.
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for m in irqbypass vfio vfio_iommu_type1 vfio_virqfd vfio-pci-core vfio-pci; do
  insmod /modules/$m.ko || echo "VFIO-GUEST: FAIL insmod $m"
done
bound=
for d in /sys/bus/pci/devices/*; do
  if [ "$(cat $d/vendor)" = 0x1234 ] && [ "$(cat $d/device)" = 0x11e8 ]; then
    addr=${d##*/}
    echo vfio-pci >$d/driver_override
    echo $addr >/sys/bus/pci/drivers_probe
    bound=$addr
  fi
done
echo "guest: edu at ${bound:-nowhere}, driver $(readlink /sys/bus/pci/devices/$bound/driver)"
ls -l /dev/vfio
/vfio_guest
echo "guest: test program exited with $?"
poweroff -f
