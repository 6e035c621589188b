// A model of the kernel's VFIO interface and of the sysfs files the vfio-pci
// port reads, to put behind the port's system-call table (vfio_sys.h). It
// answers the ioctls with their records and argsz checks, gives each device
// a configuration region and BAR regions reached with pread/pwrite (or
// mmap, for a BAR offered as plain memory), and an INTx line through an
// eventfd with the kernel's automask and unmask. What a device does is its
// backing's: the simulator's register-level 9056 and QUILLBEAM models
// (vfio_model_sim.cpp), or none for a device that only appears in sysfs.
#pragma once

#include <cstdint>

#include "platform/plx/plx.h"
#include "platform/plx/plx9056/plx9056_port.h"
#include "platform/plx/vfio/vfio_sys.h"

// The device side of one modelled device.
struct vfio_model_backing {
  void *context;
  PLX_STATUS (*config_read)(void *context, std::uint16_t offset, std::uint32_t *value);
  PLX_STATUS (*config_write)(void *context, std::uint16_t offset, std::uint32_t value);
  std::uint32_t (*bar_read)(void *context, int bar, std::uint32_t offset, int width);
  void (*bar_write)(void *context, int bar, std::uint32_t offset, int width, std::uint32_t value);
  // The INTx line. irq_connect gives the routine the device calls, from the
  // thread that made the line assert, each time it asserts while unmasked
  // (null: no routine); the line is masked from then on until irq_unmask,
  // and a level still asserted at the unmask calls it again. irq_look masks
  // and answers true when the line is asserted and unmasked now. Null
  // irq_connect: the device has no line.
  void (*irq_connect)(void *context, void (*isr)(void *isr_context), void *isr_context);
  bool (*irq_look)(void *context);
  void (*irq_unmask)(void *context);
  std::uint64_t bar_size[6];
};

struct vfio_model_device {
  char address[16]; // "0000:01:04.0"
  std::uint16_t vendor_id;
  std::uint16_t device_id;
  std::uint16_t sub_vendor_id;
  std::uint16_t sub_device_id;
  std::uint8_t revision;
  char driver[24];                   // "vfio-pci", another driver's name, or "" for none
  int group;                         // IOMMU group; -1: no iommu_group link
  unsigned mmap_bars;                // bit n: BAR n is plain memory the kernel lets the process map
  const vfio_model_backing *backing; // null: only in sysfs
};

// Empties the model: no devices, the container present, no refusals armed.
void vfio_model_reset();
// Adds a device; returns its number in the model.
int vfio_model_add(const vfio_model_device &device);

// Refusals and events of the kernel side.
void vfio_model_set_container(bool present);       // /dev/vfio/vfio exists (vfio loaded)
void vfio_model_set_noiommu(bool on);              // groups are noiommu-N, type no-IOMMU only
void vfio_model_group_error(int group, int error); // opening /dev/vfio/N fails with error
void vfio_model_intx_error(int device, int error); // SET_IRQS on INTx fails with error
void vfio_model_remove(int device); // the device goes: removal request, then EIO/ENODEV
// Whether the container offers the type 1 v2 IOMMU (it does after a reset);
// without it VFIO_SET_IOMMU refuses v2, as an older kernel's type 1 does.
void vfio_model_set_type1v2(bool offered);
// The IOMMU type the last VFIO_SET_IOMMU set; 0 when none since the reset.
unsigned long vfio_model_iommu_type();
// BAR accesses through the device fd fail with `error` (EIO: memory
// decoding off) while it is non-zero.
void vfio_model_bar_error(int device, int error);

// Odd but legal answers of the kernel, for the fuzzer and the suites. A
// short region: the BAR's region info gives `size` (less than the BAR),
// with a capability chain the record is too short for (the kernel then
// raises argsz, and the caller may ask again). A refused mmap: the BAR's
// region offers mmap and the mmap fails. Twice: the line's next assertion
// is signalled once more at the unmask that follows it, when nothing is
// asserted any longer. The first two take effect at the device's next open.
void vfio_model_odd_short_region(int device, int bar, std::uint64_t size);
void vfio_model_odd_mmap_refused(int device, int bar);
void vfio_model_odd_fire_twice(int device);
void vfio_model_odd_clear(int device);

// What the process holds: descriptors the model handed out (containers,
// groups, devices, sysfs files), eventfds it saw created and not closed, and
// device mappings not unmapped.
int vfio_model_open_count();
// Device fds and mappings of one device the process still holds: what keeps
// the kernel's removal of it waiting.
int vfio_model_device_held(int device);
// Device mappings not marked MADV_DONTFORK: a child forked now would keep
// them, and with them the device.
int vfio_model_fork_exposed();
// Calls of VFIO_DEVICE_SET_IRQS with the unmask action, for a device.
int vfio_model_unmask_count(int device);
// The memory behind BAR `bar` of a device offered as plain memory.
volatile std::uint32_t *vfio_model_ram(int device, int bar);

extern const vfio_sys_ops vfio_sys_model;
