// The simulated PCI bus: records and routines shared by the files of the
// `sim` backend. Nothing outside src/platform/plx/sim includes this.
//
// The bus is a list of devices, each with its configuration space, its BAR
// register files, the bridge's interrupt state, its open device objects,
// its notification registrations and its access record. One mutex per
// device guards all of that, so accesses to different boards never contend;
// a bus-wide lock guards only the mapping arena's slot table (taken after a
// device lock, never before).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/plx/plx.h"
#include "quillbeam/dil.h"

struct quillbeam_sim_access;

constexpr int SIM_MAX_DEVICES = 128; // devices in one LIST
constexpr int SIM_BAR_COUNT = 6;
constexpr int SIM_CONFIG_BAR = 6;  // peek's number for configuration space
constexpr int SIM_MAX_OPENS = 16;  // open device objects per device
constexpr int SIM_MAX_NOTIFY = 16; // notification registrations per device
constexpr std::uint32_t SIM_CONFIG_SIZE = 256;
constexpr std::uint32_t SIM_BRIDGE_SIZE = 512; // BAR0 register file
constexpr std::uint32_t SIM_TRACE_MAX = 65536; // newest accesses kept per device

// The bridge's sources this model knows, in the flag-byte layout.
constexpr std::uint8_t SIM_SOURCES =
    PLX_IRQ_PCI_MAIN | PLX_IRQ_PCI_ABORT | PLX_IRQ_LOCAL_1 | PLX_IRQ_DMA_0 | PLX_IRQ_DMA_1;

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

struct sim_notify_slot {
  std::uint32_t id;    // 0: free
  std::uint32_t owner; // id of the device object that registered it
  std::uint8_t sources;
  std::uint8_t pending; // events not yet reported by a status read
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

struct sim_device {
  std::mutex lock;
  std::condition_variable changed; // events, cancels, waiters leaving

  // Set when the bus is built, constant afterwards.
  int number;
  sim_kind kind;
  const sim_model *model;
  plx_device_key key; // as a find reports it

  // Everything below is guarded by `lock`.
  std::uint8_t config[SIM_CONFIG_SIZE];
  std::uint8_t bridge[SIM_BRIDGE_SIZE];
  sim_board_regs board;
  std::uint8_t enabled;               // bridge sources enabled, flag-byte layout
  bool abort_latched;                 // a PCI abort not yet delivered
  std::uint32_t opens[SIM_MAX_OPENS]; // ids of open device objects, 0 free
  sim_notify_slot notify[SIM_MAX_NOTIFY];
  int waiters; // threads inside a notification wait
  bool record_on;
  std::unique_ptr<sim_trace_entry[]> trace; // allocated at the first access
  std::uint32_t trace_next;
  std::uint32_t trace_count;
};

struct sim_bus {
  std::uint32_t generation; // tells device objects of an older bus apart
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
// The process lets go of the driver: closes every device object, mapping
// and registration, waking and waiting out any notification waiter.
void sim_bus_release_all();

// The open device behind a device object, locked into `hold`; null (and
// nothing locked) when the object is not open on the current bus.
sim_device *sim_object_device(const plx_device_object *object, std::unique_lock<std::mutex> &hold);

PLX_STATUS sim_device_find(plx_device_key *key, std::uint16_t device_number);
PLX_STATUS sim_device_open(plx_device_key *key, plx_device_object *object);
PLX_STATUS sim_device_close(plx_device_object *object);
PLX_STATUS sim_bar_properties(plx_device_object *object, std::uint8_t bar, plx_bar_prop *prop);
PLX_STATUS sim_bar_map(plx_device_object *object, std::uint8_t bar, void **address);
PLX_STATUS sim_bar_unmap(plx_device_object *object, void *address);
std::uint32_t sim_pci_read(std::uint8_t bus, std::uint8_t slot, std::uint8_t function,
                           std::uint16_t offset, PLX_STATUS *status);
PLX_STATUS sim_pci_write(std::uint8_t bus, std::uint8_t slot, std::uint8_t function,
                         std::uint16_t offset, std::uint32_t value);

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

// ---- bridge interrupts and notifications (sim_bridge.cpp) -----------------

// Delivers what the enabled sources and the line make active, `lock` held.
void sim_bridge_update(sim_device *dev);
// Records events in every registration whose sources include them and wakes
// the waiters, `lock` held.
void sim_bridge_deliver(sim_device *dev, std::uint8_t events);
// Drops the registrations of one device object (owner 0: all), waking their
// waiters, `lock` held.
void sim_notify_drop(sim_device *dev, std::uint32_t owner);

PLX_STATUS sim_interrupt_enable(plx_device_object *object, const plx_interrupt *sources);
PLX_STATUS sim_interrupt_disable(plx_device_object *object, const plx_interrupt *sources);
PLX_STATUS sim_notify_register(plx_device_object *object, const plx_interrupt *sources,
                               plx_notify_object *event);
PLX_STATUS sim_notify_wait(plx_device_object *object, plx_notify_object *event,
                           std::uint64_t timeout_ms);
PLX_STATUS sim_notify_status(plx_device_object *object, plx_notify_object *event,
                             plx_interrupt *fired);
PLX_STATUS sim_notify_cancel(plx_device_object *object, plx_notify_object *event);

// ---- mappings and the access record (sim_mmio.cpp) ------------------------

// Makes the mapping arena the software window of the access helpers,
// allocating it at the first call (attach); 0 or -12. sim_arena_close()
// drops every mapping and clears the window (detach); sim_arena_free() also
// frees the arena (the image's end, nothing attached).
int sim_arena_open();
void sim_arena_close();
void sim_arena_free();

// Maps BAR `bar` of the device for the device object `owner`; 512, or
// PLX_STATUS_INSUFFICIENT_RES when the arena is full. Device lock held.
PLX_STATUS sim_map_add(int device, int bar, std::uint32_t owner, void **address);
// Unmaps `address` if it starts a mapping of the device. Device lock held.
bool sim_map_remove(int device, const void *address);
// Unmaps what `owner` still has mapped on the device (owner 0: everything of
// the device). Device lock held.
void sim_map_drop(int device, std::uint32_t owner);
// Unmaps everything on every device.
void sim_map_drop_all();

// Copies out (oldest first) and clears a device's access record; `lock` held.
int sim_trace_take(sim_device *dev, quillbeam_sim_access *out, int max);

// ---- the driver's settings (sim_backend.cpp) ----------------------------------

// The SDK version the simulated driver reports.
void sim_api_version_set(int major, int minor, int revision);
// Marks the bus as configured within the process (attach keeps it as is).
void sim_mark_configured();
