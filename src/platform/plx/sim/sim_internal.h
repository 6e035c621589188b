// The simulated PCI bus: records and routines shared by the files of the
// `sim` backend. Nothing of the library outside src/platform/plx/sim
// includes this (the driver core's suite does, to wrap the port).
//
// The bus is a list of devices, each with its configuration space, its BAR
// register files (a register-level 9056 in BAR 0), its interrupt line and
// its access record. The backend is a port of the 9056 driver core
// (plx9056/plx9056_port.h): the core does the PLX driver's work, the bus
// plays the hardware. One mutex per device guards all of a device's state,
// so accesses to different boards never contend; a bus-wide lock guards
// only the mapping arena's slot table (taken after a device lock, never
// before).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/plx/pci_config.h"
#include "platform/plx/plx.h"
#include "platform/plx/plx9056/plx9056_port.h"
#include "platform/plx/plx9056/plx9056_regs.h"
#include "quillbeam/dil.h"

struct quillbeam_sim_access;

constexpr int SIM_MAX_DEVICES = 128; // devices in one LIST
constexpr int SIM_BAR_COUNT = PCI_BAR_COUNT;
constexpr int SIM_CONFIG_BAR = 6; // peek's number for configuration space
constexpr std::uint32_t SIM_CONFIG_SIZE = PCI_CFG_SIZE;
constexpr std::uint32_t SIM_BRIDGE_SIZE = PLX_BRIDGE_SIZE; // BAR0 register file
constexpr std::uint32_t SIM_TRACE_MAX = 65536;             // newest accesses kept per device

// ---- the device list (sim_list.cpp) ------------------------------------------

enum class sim_kind : std::uint8_t { quillbeam, pci };

struct sim_list_item {
  sim_kind kind;
  std::uint16_t vendor_id;
  std::uint16_t device_id;
  std::uint16_t sub_vendor_id;
  std::uint16_t sub_device_id;
};

struct sim_list {
  int count;
  sim_list_item devices[SIM_MAX_DEVICES];
};

// Parses a comma-separated LIST ("" = no devices). 0, or -22 with a reason
// in `why`; `out` is only complete after 0.
int sim_list_parse(const char *text, sim_list *out, char *why, std::size_t why_size);

// ---- devices and the bus (sim_bus.cpp) ----------------------------------------

// What a device kind looks like on the bus.
struct sim_model {
  std::uint32_t bar_size[SIM_BAR_COUNT]; // 0: not implemented
  bool bar_io[SIM_BAR_COUNT];
  std::uint8_t revision;
  std::uint32_t class_code; // base class, sub-class, programming interface
  std::uint16_t command;    // command register after the firmware set the device up
  std::uint8_t interrupt_pin;
  bool board; // QUILLBEAM register block in BAR 2, local interrupt line
};

// One recorded access, packed.
struct sim_trace_entry {
  std::uint32_t value;
  std::uint16_t offset;
  std::uint8_t bar;
  std::uint8_t width_write; // width in bytes, 0x80 for a write
};
static_assert(sizeof(sim_trace_entry) == 8);
constexpr std::uint8_t SIM_TRACE_WRITE = 0x80;

// The QUILLBEAM board's registers in BAR 2.
struct sim_board_regs {
  std::uint8_t ctrl;
  std::uint16_t input;
  std::uint16_t irq_status;
  std::uint16_t irq_enable;
  std::uint32_t word_0c;
  std::uint32_t word_14;
  std::uint32_t interval;
  std::uint32_t word_1c;
};

// Devices lie side by side in the bus's array, each driven from threads of
// its own: a device starts a cache line of its own, so one device's lock
// never shares a line with its neighbour's fields.
struct alignas(64) sim_device {
  std::mutex lock;
  std::condition_variable changed; // the line asserted, a cancel

  // Set when the bus is built, constant afterwards.
  int number;
  sim_kind kind;
  const sim_model *model;
  plx_device_key key; // as a find reports it

  // Everything below is guarded by `lock`.
  std::uint8_t config[SIM_CONFIG_SIZE];
  std::uint8_t bridge[SIM_BRIDGE_SIZE]; // storage; INTCSR's read/write bits
  sim_board_regs board;
  bool dma_irq[PLX_DMA_CHANNELS];  // a channel's done interrupt, until cleared
  bool dma_done[PLX_DMA_CHANNELS]; // DMACSR's done bit
  bool line_masked;                // the port reported the line; until unmasked
  bool cancel_pending;             // a cancel for the current or next line wait
  int line_waiters;                // threads inside the port's line wait
  void (*isr)(void *);             // the driver's interrupt routine, or null
  void *isr_context;
  bool record_on;
  std::unique_ptr<sim_trace_entry[]> trace; // allocated at the first access
  std::uint32_t trace_next;
  std::uint32_t trace_count;
};

struct sim_bus {
  int count;
  std::unique_ptr<sim_device[]> devices;
};

// The bus the driver and the controls act on, or null.
sim_bus *sim_bus_current();
// Device `number` of the current bus, or null.
sim_device *sim_device_get(int number);
// Builds a bus from the list and makes it current (the old one is freed:
// call only while no driver is attached). 0 or -12.
int sim_bus_install(const sim_list &list);
// Frees the current bus (none afterwards).
void sim_bus_free();

// The port's side of the bus: the provider (find, open, close) and the
// configuration and BAR members of the port table. A port is a device.
PLX_STATUS sim_port_find(plx_device_key *key, std::uint16_t device_number);
PLX_STATUS sim_port_open(plx_device_key *key, plx9056_port **port, const plx9056_port_ops **ops);
void sim_port_close(plx9056_port *port);
PLX_STATUS sim_config_read(plx9056_port *port, std::uint16_t offset, std::uint32_t *value);
PLX_STATUS sim_config_write(plx9056_port *port, std::uint16_t offset, std::uint32_t value);
PLX_STATUS sim_bar_info(plx9056_port *port, int bar, plx9056_bar_info *info);
PLX_STATUS sim_bar_map(plx9056_port *port, int bar, unsigned flags, void **address);
PLX_STATUS sim_bar_unmap(plx9056_port *port, int bar, void *address);

// ---- register files (sim_quillbeam.cpp) ---------------------------------------

// Puts a new device's registers into their power-on state.
void sim_regs_reset(sim_device *dev);
// True when an access of `width` bytes at `offset` lies inside the BAR.
bool sim_bar_in_range(const sim_device *dev, int bar, std::uint32_t offset, int width);
// Hardware-side register access, `lock` held, range checked by the caller.
// A write re-evaluates the interrupt line.
std::uint32_t sim_bar_read(const sim_device *dev, int bar, std::uint32_t offset, int width);
void sim_bar_write(sim_device *dev, int bar, std::uint32_t offset, int width, std::uint32_t value);
// The board's local interrupt line, `lock` held.
bool sim_local_line(const sim_device *dev);

// ---- the 9056 and its interrupt line (sim_bridge.cpp) ----------------------

// One 32-bit slot of BAR 0, `lock` held: what a read shows, and a write of
// the byte lanes in `mask`.
std::uint32_t sim_bridge_read(const sim_device *dev, std::uint32_t slot);
void sim_bridge_write(sim_device *dev, std::uint32_t slot, std::uint32_t data, std::uint32_t mask);
// Wakes the port's line waiter if the line is asserted now, `lock` held.
// Called after every change of what drives the line.
void sim_bridge_update(sim_device *dev);
// After a change made from the hardware side or through the application's
// mappings, `lock` held in `hold`: if the line asserted while nobody waits
// on it, masks it and runs the driver's interrupt routine (the lock is
// released first and stays released).
void sim_bridge_interrupt(sim_device *dev, std::unique_lock<std::mutex> &hold);
// The hardware side, `lock` held: a DMA channel's transfer completed with
// its done interrupt enabled; a PCI abort was latched in configuration
// status.
void sim_bridge_dma_done(sim_device *dev, int channel);
void sim_bridge_abort(sim_device *dev);
// INTCSR's enables in the flag-byte layout of the interrupt-source record.
unsigned sim_bridge_sources(const sim_device *dev);

// The interrupt members of the port table.
plx9056_wait sim_irq_wait(plx9056_port *port, std::uint64_t timeout_ms);
void sim_irq_cancel(plx9056_port *port);
void sim_irq_unmask(plx9056_port *port);
void sim_irq_async(plx9056_port *port, void (*isr)(void *), void *context);

// Little-endian access to a register file or configuration space.
std::uint32_t sim_get32(const std::uint8_t *bytes, std::uint32_t offset);
void sim_put32(std::uint8_t *bytes, std::uint32_t offset, std::uint32_t value);

// ---- mappings and the access record (sim_mmio.cpp) ------------------------

// Makes the mapping arena the software window of the access helpers,
// allocating it at the first call (attach); 0 or -12. sim_arena_close()
// drops every mapping and clears the window (detach); sim_arena_free() also
// frees the arena (the image's end, nothing attached).
int sim_arena_open();
void sim_arena_close();
void sim_arena_free();

// Maps BAR `bar` of the device; `driver` for the driver core's own mapping,
// whose accesses are not recorded. 512, or PLX_STATUS_INSUFFICIENT_RES when
// the arena is full.
PLX_STATUS sim_map_add(int device, int bar, bool driver, void **address);
// Unmaps `address` if it starts a mapping of the device.
bool sim_map_remove(int device, const void *address);
// Unmaps everything on every device.
void sim_map_drop_all();

// Copies out (oldest first) and clears a device's access record; `lock` held.
int sim_trace_take(sim_device *dev, quillbeam_sim_access *out, int max);

// ---- the driver's settings (sim_backend.cpp) ----------------------------------

// The SDK version the simulated driver reports.
void sim_api_version_set(int major, int minor, int revision);
// Marks the bus as configured within the process (attach keeps it as is).
void sim_mark_configured();
