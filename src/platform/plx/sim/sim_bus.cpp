// The simulated bus: its devices, their configuration space and BARs, and
// the port members that reach them (find, open, close, configuration reads
// and writes, BAR information, map and unmap).
//
// Device i sits at bus 1 + i / 16, slot 4 + i % 16, function 0. Its memory
// BAR b lies at 0xE0000000 + i * 0x10000 + b * 0x2000, its I/O BAR at
// 0x4000 + i * 0x100, so no two devices share an address.
#include <cstring>
#include <new>

#include "platform/plx/sim/sim_internal.h"

namespace {

// Sizes must be powers of two, because sim_config_write builds its address mask from size - 1. A
// size of 0 means the BAR is not implemented: its register stays zero, writes to it are dropped
// and sim_bar_map refuses it.
constexpr sim_model QUILLBEAM_MODEL = {
    .bar_size = {512, 256, 256, 0, 0, 0},
    .bar_io = {false, true, false, false, false, false},
    .revision = 0xBA,
    .class_code = 0x068000, // bridge, other
    .command = 0x0007,      // I/O, memory, bus master
    .interrupt_pin = 1,     // INTA#
    .board = true,
};

constexpr sim_model PCI_MODEL = {
    .bar_size = {512, 256, 0, 0, 0, 0},
    .bar_io = {false, true, false, false, false, false},
    .revision = 0x01,
    .class_code = 0x058000, // memory controller, other
    .command = 0x0003,      // I/O, memory
    .interrupt_pin = 0,     // none
    .board = false,
};

constexpr std::uint8_t FIRST_BUS = 1;
constexpr std::uint8_t FIRST_SLOT = 4;
constexpr int SLOTS_PER_BUS = 16;
constexpr std::uint32_t MEM_BASE = 0xE0000000;
constexpr std::uint32_t MEM_STRIDE = 0x10000;
// Six BARs at this spacing end at 0xC000, inside the 0x10000 that each device gets.
constexpr std::uint32_t MEM_BAR_STRIDE = 0x2000;
constexpr std::uint32_t IO_BASE = 0x4000;
// Equal to the 256 bytes of a model's I/O BAR, so a device has room for one I/O BAR only. With 128
// devices the last one starts at 0xBF00, still within 16-bit I/O space.
constexpr std::uint32_t IO_STRIDE = 0x100;
constexpr std::uint16_t PCI_STATUS_VALUE = 0x0280; // fast back-to-back, medium DEVSEL
// Bits 0 to 2, 6, 8 and 10: I/O, memory, bus master, parity error response, SERR# enable and
// interrupt disable. The other command bits ignore writes.
constexpr std::uint16_t PCI_COMMAND_WRITABLE = 0x0547;
constexpr std::uint8_t CACHE_LINE_SIZE = 0x08;
constexpr std::uint8_t LATENCY_TIMER = 0x20;
constexpr std::uint8_t FIRST_IRQ_LINE = 10;
constexpr int IRQ_LINES = 6;
constexpr std::uint8_t NO_IRQ_LINE = 0xFF;
constexpr std::uint32_t KEY_TAG = 0x51B0F1D0; // "found" mark in a key
constexpr std::uint8_t ANY8 = 0xFF;
constexpr std::uint16_t ANY16 = 0xFFFF;

constexpr std::uint16_t STATUS_W1C = PCI_STATUS_ABORTS | 0xC000; // and SERR#, parity error
constexpr std::uint32_t STATUS_SHIFT = 16;

// Owns the current bus. Readers get a plain pointer with no reference count, so replacing or
// freeing the bus invalidates every sim_device pointer taken from it.
std::atomic<sim_bus *> bus{nullptr};

void put16(std::uint8_t *config, std::uint32_t offset, std::uint16_t value) {
  config[offset] = static_cast<std::uint8_t>(value);
  config[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

std::uint16_t get16(const std::uint8_t *config, std::uint32_t offset) {
  return static_cast<std::uint16_t>(config[offset] | config[offset + 1] << 8);
}

// Device 3, BAR 2 in memory gives 0xE0000000 + 0x30000 + 0x4000 = 0xE0034000. The I/O branch
// ignores `bar`, so device 3 gets 0x4300 whichever BAR is I/O.
std::uint32_t bar_base(int number, int bar, bool io) {
  if (io) return IO_BASE + static_cast<std::uint32_t>(number) * IO_STRIDE;
  return MEM_BASE + static_cast<std::uint32_t>(number) * MEM_STRIDE +
         static_cast<std::uint32_t>(bar) * MEM_BAR_STRIDE;
}

std::uint32_t bar_type_bits(const sim_model *model, int bar) {
  return model->bar_io[bar] ? PCI_BAR_IO : 0; // memory: 32-bit, not prefetchable
}

// Needs dev->number and dev->model set beforehand. It fills the space as firmware would leave it,
// with addresses assigned and the command register enabled.
void config_build(sim_device *dev, const sim_list_item &item) {
  std::uint8_t *c = dev->config;
  const sim_model *m = dev->model;
  std::memset(c, 0, SIM_CONFIG_SIZE);
  put16(c, PCI_CFG_VENDOR_ID, item.vendor_id);
  put16(c, PCI_CFG_DEVICE_ID, item.device_id);
  put16(c, PCI_CFG_COMMAND, m->command);
  put16(c, PCI_CFG_STATUS, PCI_STATUS_VALUE);
  // One dword holds both: the class code in the upper three bytes, the revision in the lowest. For
  // the board that is 0x068000BA.
  sim_put32(c, PCI_CFG_REVISION, m->class_code << 8 | m->revision);
  c[PCI_CFG_CACHE_LINE] = CACHE_LINE_SIZE;
  c[PCI_CFG_LATENCY] = LATENCY_TIMER;
  for (int bar = 0; bar < SIM_BAR_COUNT; ++bar)
    if (m->bar_size[bar])
      sim_put32(c, PCI_CFG_BAR0 + 4 * bar,
                bar_base(dev->number, bar, m->bar_io[bar]) | bar_type_bits(m, bar));
  put16(c, PCI_CFG_SUB_VENDOR_ID, item.sub_vendor_id);
  put16(c, PCI_CFG_SUB_ID, item.sub_device_id);
  c[PCI_CFG_INTERRUPT_LINE] =
      m->interrupt_pin ? FIRST_IRQ_LINE + dev->number % IRQ_LINES : NO_IRQ_LINE;
  // The byte after the interrupt line is the interrupt pin. sim_config_write never changes it.
  c[PCI_CFG_INTERRUPT_LINE + 1] = m->interrupt_pin;
}

// The memset leaves fields not assigned here, such as the domain, at zero. The location must stay
// the inverse of device_at, which turns bus and slot back into the device number.
void key_build(sim_device *dev, const sim_list_item &item) {
  plx_device_key &k = dev->key;
  std::memset(&k, 0, sizeof k);
  k.tag = KEY_TAG;
  k.bus = static_cast<std::uint8_t>(FIRST_BUS + dev->number / SLOTS_PER_BUS);
  k.slot = static_cast<std::uint8_t>(FIRST_SLOT + dev->number % SLOTS_PER_BUS);
  k.function = 0;
  k.vendor_id = item.vendor_id;
  k.device_id = item.device_id;
  k.sub_vendor_id = item.sub_vendor_id;
  k.sub_device_id = item.sub_device_id;
  k.revision = dev->model->revision;
  k.device_number = static_cast<std::uint32_t>(dev->number);
}

// The device at a PCI location, or null.
sim_device *device_at(std::uint8_t bus_number, std::uint8_t slot, std::uint8_t function) {
  // Both slot limits are needed because the number is computed linearly: bus 1, slot 20 would
  // otherwise become device 16, which lives at bus 2, slot 4. Too high a bus is left to
  // sim_device_get, which checks the number against the count.
  if (function != 0 || bus_number < FIRST_BUS || slot < FIRST_SLOT ||
      slot >= FIRST_SLOT + SLOTS_PER_BUS)
    return nullptr;
  return sim_device_get((bus_number - FIRST_BUS) * SLOTS_PER_BUS + (slot - FIRST_SLOT));
}

template <typename T> bool field_matches(T wanted, T any, T actual) {
  return wanted == any || wanted == actual;
}

// All-ones fields in `wanted` are wildcards. The tag and device_number take no part in the
// comparison.
bool key_matches(const plx_device_key &wanted, const plx_device_key &actual) {
  return field_matches<std::uint8_t>(wanted.domain, ANY8, actual.domain) &&
         field_matches<std::uint8_t>(wanted.bus, ANY8, actual.bus) &&
         field_matches<std::uint8_t>(wanted.slot, ANY8, actual.slot) &&
         field_matches<std::uint8_t>(wanted.function, ANY8, actual.function) &&
         field_matches<std::uint16_t>(wanted.vendor_id, ANY16, actual.vendor_id) &&
         field_matches<std::uint16_t>(wanted.device_id, ANY16, actual.device_id) &&
         field_matches<std::uint16_t>(wanted.sub_vendor_id, ANY16, actual.sub_vendor_id) &&
         field_matches<std::uint16_t>(wanted.sub_device_id, ANY16, actual.sub_device_id) &&
         field_matches<std::uint8_t>(wanted.revision, ANY8, actual.revision);
}

// Undoes the cast in sim_port_open, so it is valid only for a port that came from there and whose
// bus still exists.
sim_device *port_device(plx9056_port *port) {
  return reinterpret_cast<sim_device *>(port);
}

} // namespace

// Built byte by byte, so neither host byte order nor alignment matters. There is no range check:
// the caller must have four bytes at `offset`. The cast comes before the shift to keep a top byte
// of 0x80 or more out of the sign bit of an int.
std::uint32_t sim_get32(const std::uint8_t *bytes, std::uint32_t offset) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i)
    value |= static_cast<std::uint32_t>(bytes[offset + i]) << (8 * i);
  return value;
}

void sim_put32(std::uint8_t *bytes, std::uint32_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

sim_bus *sim_bus_current() {
  return bus.load(std::memory_order_acquire);
}

sim_device *sim_device_get(int number) {
  sim_bus *b = sim_bus_current();
  if (!b || number < 0 || number >= b->count) return nullptr;
  return &b->devices[number];
}

// The new bus is complete before it is published, so running out of memory returns with the old
// bus and its mappings untouched.
int sim_bus_install(const sim_list &list) {
  sim_bus *fresh = new (std::nothrow) sim_bus{};
  if (!fresh) return -QUILLBEAM_ENOMEM;
  // An empty list still installs a bus, with count 0 and no array; sim_device_get then rejects
  // every number.
  if (list.count) {
    // The trailing parentheses zero the fields, so flags start false and pointers null.
    fresh->devices.reset(new (std::nothrow) sim_device[list.count]());
    if (!fresh->devices) {
      delete fresh;
      return -QUILLBEAM_ENOMEM;
    }
  }
  fresh->count = list.count;
  for (int i = 0; i < list.count; ++i) {
    sim_device *dev = &fresh->devices[i];
    const sim_list_item &item = list.devices[i];
    dev->number = i;
    dev->kind = item.kind;
    dev->model = item.kind == sim_kind::quillbeam ? &QUILLBEAM_MODEL : &PCI_MODEL;
    // Both builders read the number and model assigned just above.
    key_build(dev, item);
    config_build(dev, item);
    sim_regs_reset(dev);
    dev->record_on = true;
  }
  // Mappings name a device by number only, so one left in place would reach the device of the same
  // number on the new bus.
  sim_map_drop_all();
  delete bus.exchange(fresh, std::memory_order_acq_rel);
  return 0;
}

void sim_bus_free() {
  sim_map_drop_all();
  delete bus.exchange(nullptr, std::memory_order_acq_rel);
}

// ---- the port ---------------------------------------------------------------

PLX_STATUS sim_port_find(plx_device_key *key, std::uint16_t device_number) {
  sim_bus *b = sim_bus_current();
  int matches = 0;
  for (int i = 0; b && i < b->count; ++i) {
    const plx_device_key &actual = b->devices[i].key;
    if (!key_matches(*key, actual)) continue;
    // Counts matches, not devices: device_number 1 skips the first match and takes the second.
    // Until then `key` is still the search pattern, and it stays unchanged when nothing is found.
    if (matches++ == device_number) {
      *key = actual;
      return PLX_STATUS_OK;
    }
  }
  return PLX_STATUS_INVALID_OBJECT;
}

// A port is the device itself: the core opens one per device at a time.
PLX_STATUS sim_port_open(plx_device_key *key, plx9056_port **port, const plx9056_port_ops **ops) {
  // Static because the caller keeps a pointer to the table after this call returns. All devices
  // share it.
  static constexpr plx9056_port_ops SIM_PORT_OPS = {
      .config_read = sim_config_read,
      .config_write = sim_config_write,
      .bar_info = sim_bar_info,
      .bar_map = sim_bar_map,
      .bar_unmap = sim_bar_unmap,
      .irq_wait = sim_irq_wait,
      .irq_cancel = sim_irq_cancel,
      .irq_unmask = sim_irq_unmask,
      .irq_async = sim_irq_async,
      .irq_ready = nullptr, // the simulated line is always there
  };
  // Only the location selects the device. The other key fields are not checked and are overwritten
  // with the device's own.
  sim_device *dev = device_at(key->bus, key->slot, key->function);
  if (!dev) return PLX_STATUS_INVALID_OBJECT;
  *key = dev->key;
  std::lock_guard<std::mutex> hold(dev->lock);
  // A pending cancel applies to the next wait, so one left from an earlier opening would end the
  // new owner's first wait.
  dev->cancel_pending = false;
  dev->line_masked = false; // as a freshly opened device's line is
  *port = reinterpret_cast<plx9056_port *>(dev);
  *ops = &SIM_PORT_OPS;
  return PLX_STATUS_OK;
}

// Nothing to release: opening allocates nothing, and the bus owns the device.
void sim_port_close(plx9056_port *) {}

PLX_STATUS sim_config_read(plx9056_port *port, std::uint16_t offset, std::uint32_t *value) {
  sim_device *dev = port_device(port);
  std::lock_guard<std::mutex> hold(dev->lock);
  *value = sim_get32(dev->config, offset);
  return PLX_STATUS_OK;
}

// Offsets are matched as dword starts. A write to a register not handled here is dropped yet
// reports success, which keeps the IDs, class code and revision read-only.
PLX_STATUS sim_config_write(plx9056_port *port, std::uint16_t offset, std::uint32_t value) {
  sim_device *dev = port_device(port);
  std::lock_guard<std::mutex> hold(dev->lock);
  std::uint8_t *c = dev->config;
  if (offset == PCI_CFG_COMMAND) {
    // Command bits are writable; the status half's error bits are cleared
    // by writing 1.
    std::uint16_t command = get16(c, PCI_CFG_COMMAND);
    command = static_cast<std::uint16_t>((command & ~PCI_COMMAND_WRITABLE) |
                                         (value & PCI_COMMAND_WRITABLE));
    put16(c, PCI_CFG_COMMAND, command);
    // Zeros in the upper half clear nothing, so a caller changing only command bits should write
    // zeros there to keep latched errors.
    std::uint16_t cleared = static_cast<std::uint16_t>((value >> STATUS_SHIFT) & STATUS_W1C);
    put16(c, PCI_CFG_STATUS, static_cast<std::uint16_t>(get16(c, PCI_CFG_STATUS) & ~cleared));
    sim_bridge_update(dev);
  } else if (offset == PCI_CFG_CACHE_LINE) {
    // Only the low two bytes of this dword are stored; the upper two keep their value.
    c[PCI_CFG_CACHE_LINE] = static_cast<std::uint8_t>(value);
    c[PCI_CFG_LATENCY] = static_cast<std::uint8_t>(value >> 8);
  } else if (offset >= PCI_CFG_BAR0 && offset < PCI_CFG_BAR0 + 4 * SIM_BAR_COUNT) {
    // A BAR keeps its type bits and the address bits its size allows, so
    // writing all ones reads back the size mask.
    int bar = static_cast<int>((offset - PCI_CFG_BAR0) / 4);
    std::uint32_t size = dev->model->bar_size[bar];
    if (size) {
      std::uint32_t flags = dev->model->bar_io[bar] ? PCI_BAR_IO_FLAGS : PCI_BAR_MEM_FLAGS;
      // All ones written to a 512-byte memory BAR read back as 0xFFFFFE00. Mappings go by device
      // and BAR number, so moving the address here does not disturb them.
      sim_put32(c, offset, (value & ~(size - 1) & ~flags) | bar_type_bits(dev->model, bar));
    }
  } else if (offset == PCI_CFG_INTERRUPT_LINE) {
    c[PCI_CFG_INTERRUPT_LINE] = static_cast<std::uint8_t>(value);
  }
  return PLX_STATUS_OK;
}

// An unimplemented BAR is not an error: it returns success with a zeroed `info`, so callers must
// test the size. `bar` must be 0 to 5.
PLX_STATUS sim_bar_info(plx9056_port *port, int bar, plx9056_bar_info *info) {
  sim_device *dev = port_device(port);
  std::lock_guard<std::mutex> hold(dev->lock);
  *info = {};
  std::uint32_t size = dev->model->bar_size[bar];
  if (!size) return PLX_STATUS_OK;
  bool io = dev->model->bar_io[bar];
  std::uint32_t raw = sim_get32(dev->config, PCI_CFG_BAR0 + 4 * static_cast<std::uint32_t>(bar));
  info->size = size;
  // The address comes from configuration space and follows later BAR writes, while the size comes
  // from the model.
  info->address = raw & ~(io ? PCI_BAR_IO_FLAGS : PCI_BAR_MEM_FLAGS);
  info->raw = raw;
  info->io = io;
  return PLX_STATUS_OK;
}

PLX_STATUS sim_bar_map(plx9056_port *port, int bar, unsigned flags, void **address) {
  sim_device *dev = port_device(port);
  // No device lock is needed, since number and model are constant once the bus is built.
  if (!dev->model->bar_size[bar]) return PLX_STATUS_INVALID_ADDR;
  if (dev->model->bar_io[bar]) return PLX_STATUS_INVALID_ACCESS;
  return sim_map_add(dev->number, bar, (flags & PLX9056_MAP_DRIVER) != 0, address);
}

PLX_STATUS sim_bar_unmap(plx9056_port *port, int, void *address) {
  // The address alone identifies the mapping, so the BAR number is ignored. An address that does
  // not start a mapping of this same device is refused.
  return sim_map_remove(port_device(port)->number, address) ? PLX_STATUS_OK
                                                            : PLX_STATUS_INVALID_ADDR;
}
