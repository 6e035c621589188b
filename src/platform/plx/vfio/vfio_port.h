// The vfio-pci port: a PCI device that the kernel's vfio-pci driver hands to
// this process. Finding the devices in sysfs, opening their container, group
// and device, their regions (BARs and configuration space) and their INTx
// line through an eventfd. Nothing here knows the PLX bridge: the driver core
// above it does.
//
// Every kernel call goes through vfio_sys (vfio_sys.h). Every failure is
// reported once through vfio_report() with the file it concerns and what
// the user can do, and returns a PLX status.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/plx/plx.h"

constexpr int VFIO_BARS = 6;
constexpr int VFIO_CONFIG = 6;      // our index of the configuration region
constexpr int VFIO_MAX_FOUND = 256; // devices one search lists

// The files the port uses; a test's model answers for the same names.
constexpr const char *VFIO_CONTAINER_PATH = "/dev/vfio/vfio";
constexpr const char *VFIO_DRIVER_DIR = "/sys/bus/pci/drivers/vfio-pci";
constexpr const char *VFIO_DEVICES_DIR = "/sys/bus/pci/devices";

// One device bound to vfio-pci, as sysfs describes it.
struct vfio_found {
  std::uint16_t domain;
  std::uint8_t bus;
  std::uint8_t slot;
  std::uint8_t function;
  std::uint16_t vendor_id;
  std::uint16_t device_id;
  std::uint16_t sub_vendor_id;
  std::uint16_t sub_device_id;
  std::uint8_t revision;
  int group; // IOMMU group number, -1 when sysfs names none
};

struct vfio_region {
  std::uint64_t offset; // in the device fd
  std::uint64_t size;   // 0: not implemented
  std::uint32_t flags;  // VFIO_REGION_INFO_FLAG_*
};

// What a wait on the INTx line ended with.
enum class vfio_wake { fired, cancelled, timeout, gone };

// An open device. Zero-filled before vfio_device_open; the fds are -1 while
// not held.
struct vfio_device {
  vfio_found where;
  int group_slot; // in the process's group table
  int fd;
  vfio_region regions[VFIO_BARS + 1];
  std::uint32_t irq_count; // INTx lines (0 or 1)
  int irq_fd;              // INTx trigger eventfd while enabled
  int cancel_fd;           // wakes a waiter without an interrupt
  int removal_fd;          // the kernel asks for the device back (removal)
  std::atomic<bool> gone;  // the device fd gave ENODEV, or the kernel asked for it back
  std::mutex irq_lock;     // irq_fd's setting up and tearing down
};

// ---- messages -----------------------------------------------------------------

// Where the port's messages go: one line each, no newline. Standard error
// unless the library set a sink.
extern void (*vfio_report_sink)(const char *line);
void vfio_report(const char *format, ...) __attribute__((format(printf, 1, 2)));

// ---- finding devices (vfio_find.cpp) ------------------------------------------

// The devices bound to vfio-pci with this vendor id (0xFFFF: any), in bus
// order; opens nothing. Devices outside domain 0000 are reported and left
// out. Returns how many were stored (at most max), or -1 when the driver's
// directory cannot be read (vfio-pci not loaded); `why` then says so.
int vfio_find(std::uint16_t vendor_id, vfio_found *out, int max, char *why, std::size_t why_size);

// True when the container node exists and can be opened.
bool vfio_container_present();

// ---- opening and closing (vfio_open.cpp) ---------------------------------------

PLX_STATUS vfio_device_open(const vfio_found *where, vfio_device *device);
// Releases what the device holds: its interrupt, eventfds, fd and its share
// of the group and container. Mappings are the caller's to unmap first.
void vfio_device_close(vfio_device *device);
// The lock of the groups' table, for the fork (plx_fork_lock).
bool vfio_groups_fork_try_lock();
void vfio_groups_fork_unlock();
// The kernel asked for the device back (its removal): marks it gone and
// gives back its interrupt, fd and group share at once, so that the removal
// completes; the wake-up eventfd stays for vfio_device_close. Mappings are
// the caller's to let go first. Every later access fails.
void vfio_device_release(vfio_device *device);

// Configuration space, in the width of `size` (1, 2 or 4) at `offset`.
PLX_STATUS vfio_config_read(vfio_device *device, std::uint32_t offset, void *value,
                            std::size_t size);
PLX_STATUS vfio_config_write(vfio_device *device, std::uint32_t offset, const void *value,
                             std::size_t size);

// One register access through the region's file offset (for a region that
// cannot be mapped). A failed read gives all ones.
std::uint32_t vfio_region_read(vfio_device *device, int bar, std::uint64_t offset, int width);
void vfio_region_write(vfio_device *device, int bar, std::uint64_t offset, int width,
                       std::uint32_t value);

// Maps a BAR whose region allows it; null (and no report) when it does not.
void *vfio_region_mmap(vfio_device *device, int bar, std::size_t *length);
void vfio_region_munmap(void *address, std::size_t length);

// ---- the interrupt line (vfio_irq.cpp) ----------------------------------------

// INTx on, with an eventfd trigger; the kernel masks the line at each
// assertion until vfio_irq_unmask. A line that cannot be set up (shared
// without PCI 2.3 masking: PLX_STATUS_IN_USE; none routed:
// PLX_STATUS_UNSUPPORTED) is reported, and the device stays usable.
PLX_STATUS vfio_irq_enable(vfio_device *device);
void vfio_irq_disable(vfio_device *device);
PLX_STATUS vfio_irq_unmask(vfio_device *device);
// Sleeps until the line fired, vfio_irq_wake was called, the time limit in
// milliseconds passed (-1: none) or the device went away.
vfio_wake vfio_irq_wait(vfio_device *device, int timeout_ms);
// Ends the current (or the next) wait with vfio_wake::cancelled.
void vfio_irq_wake(vfio_device *device);

// The kernel's request channel (its removal of the device), set up at open
// where the device offers one, given back at close. vfio_removal_asked
// looks without waiting: true once the request came (or the device is
// gone).
void vfio_removal_watch(vfio_device *device);
void vfio_removal_unwatch(vfio_device *device);
bool vfio_removal_asked(vfio_device *device);
