// The 9056 driver core's device port: what a backend that has no PLX kernel
// driver behind it gives the core, so that the core can do that driver's
// work (interrupt enables, the interrupt handler, DMA done, aborts) at
// register level. The simulated bus is one provider, vfio-pci another.
//
// A provider is two tables. The provider table finds devices and opens and
// closes ports; the port table reaches one open device: its configuration
// space, its BARs and its interrupt line. The core keeps one port per
// device however many device objects the library opens on it, and does all
// the bookkeeping of the PlxPci_ operations (device objects, mappings,
// registrations, waiters); a port keeps only the state of its device.
//
// Locks: the core holds the device's lock around every port call but
// irq_wait, and takes no lock of the provider. A provider never calls the
// core. Calls on different ports may run at the same time.
//
// Addresses that bar_map gives are used through the access helpers of
// plx_mmio.h: either a real mapping or a range of the software window that
// the attached backend set (for a region it cannot map, or a modelled one).
#pragma once

#include <cstdint>

#include "platform/plx/plx.h"

struct plx9056_port; // an open device, the provider's own record

// How a wait on the interrupt line ended.
enum class plx9056_wait : int {
  fired,     // the line was asserted; it stays masked until irq_unmask
  timeout,   // the time limit passed with the line quiet
  cancelled, // irq_cancel was called
  gone,      // the device is gone: this and every later wait ends at once
};

struct plx9056_bar_info {
  std::uint64_t size;    // bytes; 0 for a BAR the device does not implement
  std::uint64_t address; // bus address, the type bits removed
  std::uint32_t raw;     // the BAR register (the low half of a 64-bit BAR)
  bool io;               // I/O space: never mapped
  bool is64;             // 64-bit memory BAR: BAR n + 1 holds the top half
};

// bar_map flags.
constexpr unsigned PLX9056_MAP_DRIVER = 0x1; // the core's own mapping (the
                                             // handler's registers), not the
                                             // application's: a port that
                                             // records accesses leaves its
                                             // accesses out

// clang-format off
struct plx9056_port_ops {
  // 32-bit configuration read and write at an aligned offset 0..252 (the
  // core checks the offset). A write leaves the read-only bits as they are
  // and clears write-1-to-clear bits written as 1. PLX_STATUS_OK, or a
  // failure status (the core passes it on).
  PLX_STATUS (*config_read)(plx9056_port *port, std::uint16_t offset, std::uint32_t *value);
  PLX_STATUS (*config_write)(plx9056_port *port, std::uint16_t offset, std::uint32_t value);

  // BAR 0..5 (the core checks the number): PLX_STATUS_OK and the record,
  // size 0 for a BAR that is not implemented (and for the top half of a
  // 64-bit BAR).
  PLX_STATUS (*bar_info)(plx9056_port *port, int bar, plx9056_bar_info *info);

  // Maps a memory BAR with a size: PLX_STATUS_OK and a non-null address
  // that the access helpers reach the BAR's registers through. Each call
  // gives a mapping of its own (the core unmaps each one exactly once);
  // `flags` is a set of PLX9056_MAP_*.
  PLX_STATUS (*bar_map)(plx9056_port *port, int bar, unsigned flags, void **address);
  PLX_STATUS (*bar_unmap)(plx9056_port *port, int bar, void *address);

  // Blocks until the device's INTx line is asserted (fired), `timeout_ms`
  // milliseconds pass (0: only look; 0xFFFFFFFF and above: no limit), the
  // wait is cancelled or the device is gone. After fired the line stays
  // masked until irq_unmask: a level that is still asserted then fires
  // again. Called without the core's lock, by one thread of a port at a
  // time. A device without an interrupt line never fires.
  plx9056_wait (*irq_wait)(plx9056_port *port, std::uint64_t timeout_ms);

  // Ends the wait in progress with cancelled, or the next one if none is in
  // progress: a cancel is never lost, and one cancel ends one wait. Safe
  // from any thread, at any time while the port is open.
  void (*irq_cancel)(plx9056_port *port);

  // Unmasks the line after the core's handler ran.
  void (*irq_unmask)(plx9056_port *port);

  // Optional. For a port that can act at the moment its line asserts while
  // no thread waits on it (a modelled device): the core gives its interrupt
  // routine at open (null at close). The port then masks the line as a
  // fired wait would and calls `isr(context)` from the thread that made the
  // line assert, holding none of its own locks and never from a call the
  // core made; the core runs the handler as the PLX driver's interrupt
  // would, without waiting for the next wait. Without it (vfio-pci, where
  // the kernel keeps the interrupt for the next read) the next wait or
  // status read handles the interrupt.
  void (*irq_async)(plx9056_port *port, void (*isr)(void *context), void *context);

  // Optional. Whether the interrupt line can be used: PLX_STATUS_OK, or the
  // failure that setting it up met (reported by the port when it met it).
  // The core refuses interrupt enables and notification registrations with
  // it, while the device's registers stay reachable. Null: always usable.
  PLX_STATUS (*irq_ready)(plx9056_port *port);
};

struct plx9056_provider {
  // The device_number-th device (from 0) whose fields match the key; a key
  // field that is all ones matches anything. PLX_STATUS_OK and the key
  // filled (tag non-zero, bus, slot, function, ids, revision, the device's
  // number); PLX_STATUS_INVALID_OBJECT when there is no such match.
  PLX_STATUS (*find)(plx_device_key *key, std::uint16_t device_number);

  // Opens a port on the device at the key's bus, slot and function and
  // fills the rest of the key as find does. PLX_STATUS_OK with the port and
  // its table. The core opens a port when the library first opens the
  // device and closes it when the last device object goes; for a
  // configuration access to a device that is not open it opens one for
  // that access alone.
  PLX_STATUS (*open)(plx_device_key *key, plx9056_port **port, const plx9056_port_ops **ops);

  // Closes a port. The core has unmapped what it mapped and no call on the
  // port is in progress or can start.
  void (*close)(plx9056_port *port);
};
// clang-format on
