// Mappings of simulated BARs and the accesses made through them.
//
// Every mapping is one slot of an arena, which is the software window of
// the register access helpers (plx_mmio.h) while the backend is attached:
// an address inside it names its slot, and the slot names the device and
// BAR. The arena is allocated when the backend first attaches, so a
// process that never uses the simulator carries none, and kept until the
// image goes: a pointer of an earlier attach still names an unmapped slot
// after the next attach, never another device's registers. Its
// memory is never touched; the helpers hand every access inside it to the
// handlers below, which run the device's register model under the device's
// lock and add the access to the device's record.
#include <cstring>
#include <new>

#include "platform/plx/plx_mmio.h"
#include "platform/plx/sim/sim_internal.h"
#include "quillbeam/sim.h"

namespace {

constexpr std::uintptr_t SLOT_SIZE = 4096; // larger than any simulated BAR
constexpr int SLOT_COUNT = 1024;
constexpr std::uint32_t SLOT_USED = 0x80000000;
constexpr std::uint32_t SLOT_DRIVER = 0x40000000; // the driver core's mapping: not recorded
constexpr int SLOT_BAR_SHIFT = 16;
constexpr std::uint32_t SLOT_DEVICE_MASK = 0xFFFF;
constexpr std::uint32_t ALL_ONES = 0xFFFFFFFF;

constexpr std::uintptr_t ARENA_SIZE = SLOT_SIZE * SLOT_COUNT;

// The allocation, and the arena inside it aligned to a slot as a mapping
// is aligned to a page. Changed by attach and by the image's end only.
// A plain pointer, freed by sim_arena_free alone: the image's end frees it
// from another unit's static destructor, which may run after this unit's
// statics are gone, so it must have no destructor of its own.
unsigned char *arena_memory = nullptr;
std::atomic<unsigned char *> arena_start{nullptr};

std::uintptr_t arena_base() {
  return reinterpret_cast<std::uintptr_t>(arena_start.load(std::memory_order_acquire));
}

// What each slot maps: SLOT_USED | SLOT_DRIVER? | bar << 16 | device, or 0.
// Written under arena_lock, read by the access handlers without it.
std::atomic<std::uint32_t> slot_map[SLOT_COUNT];
std::mutex arena_lock;

std::uint32_t slot_word(int device, int bar, bool driver) {
  return SLOT_USED | (driver ? SLOT_DRIVER : 0) |
         static_cast<std::uint32_t>(bar) << SLOT_BAR_SHIFT | static_cast<std::uint32_t>(device);
}

int slot_device(std::uint32_t word) {
  return static_cast<int>(word & SLOT_DEVICE_MASK);
}
int slot_bar(std::uint32_t word) {
  return static_cast<int>((word & ~(SLOT_USED | SLOT_DRIVER)) >> SLOT_BAR_SHIFT);
}

std::uint32_t width_mask(int width) {
  return width >= 4 ? ALL_ONES : (1u << (8 * width)) - 1;
}

// The device and BAR behind an address in the arena, with the offset.
struct mapped_access {
  sim_device *dev;
  int bar;
  std::uint32_t offset;
  bool recorded;
};

bool resolve(const volatile void *address, int width, mapped_access *out) {
  std::uintptr_t at = reinterpret_cast<std::uintptr_t>(address) - arena_base();
  std::uintptr_t slot = at / SLOT_SIZE;
  if (slot >= SLOT_COUNT) return false;
  std::uint32_t word = slot_map[slot].load(std::memory_order_acquire);
  if (!word) return false;
  sim_device *dev = sim_device_get(slot_device(word));
  std::uint32_t offset = static_cast<std::uint32_t>(at % SLOT_SIZE);
  if (!dev || !sim_bar_in_range(dev, slot_bar(word), offset, width)) return false;
  *out = {dev, slot_bar(word), offset, !(word & SLOT_DRIVER)};
  return true;
}

void trace_add(const mapped_access &a, bool write, int width, std::uint32_t value) {
  sim_device *dev = a.dev;
  if (!a.recorded || !dev->record_on) return;
  if (!dev->trace) {
    dev->trace.reset(new (std::nothrow) sim_trace_entry[SIM_TRACE_MAX]);
    if (!dev->trace) return;
  }
  dev->trace[dev->trace_next] = {value, static_cast<std::uint16_t>(a.offset),
                                 static_cast<std::uint8_t>(a.bar),
                                 static_cast<std::uint8_t>(width | (write ? SIM_TRACE_WRITE : 0))};
  dev->trace_next = (dev->trace_next + 1) % SIM_TRACE_MAX;
  if (dev->trace_count < SIM_TRACE_MAX) ++dev->trace_count;
}

// An access through an address that maps nothing (unmapped, or past the
// end of the BAR) reads all ones and writes nowhere, as an unclaimed PCI
// cycle does; it reaches no device and is not recorded.
std::uint32_t arena_read(const volatile void *address, int width) {
  mapped_access a;
  if (!resolve(address, width, &a)) return width_mask(width);
  std::lock_guard<std::mutex> hold(a.dev->lock);
  std::uint32_t value = sim_bar_read(a.dev, a.bar, a.offset, width);
  trace_add(a, false, width, value);
  return value;
}

void arena_write(volatile void *address, int width, std::uint32_t value) {
  mapped_access a;
  if (!resolve(address, width, &a)) return;
  value &= width_mask(width);
  std::unique_lock<std::mutex> hold(a.dev->lock);
  sim_bar_write(a.dev, a.bar, a.offset, width, value);
  trace_add(a, true, width, value);
  if (a.recorded) sim_bridge_interrupt(a.dev, hold); // the driver's own writes never
}

} // namespace

bool sim_fork_try_lock() {
  return arena_lock.try_lock();
}

void sim_fork_unlock() {
  arena_lock.unlock();
}

// In the child, whose only thread holds none of them: a device's lock held
// at the fork by another thread of the parent is made anew. The bus changes
// only under the attach lock, held until the fork is over.
void sim_fork_renew() {
  sim_bus *bus = sim_bus_current();
  for (int i = 0; bus && i < bus->count; ++i) {
    new (&bus->devices[i].lock) std::mutex;
    new (&bus->devices[i].changed) std::condition_variable;
  }
}

int sim_arena_open() {
  if (!arena_start.load(std::memory_order_relaxed)) {
    arena_memory = new (std::nothrow) unsigned char[ARENA_SIZE + SLOT_SIZE];
    if (!arena_memory) return -QUILLBEAM_ENOMEM;
    std::uintptr_t start = reinterpret_cast<std::uintptr_t>(arena_memory);
    arena_start.store(arena_memory + (SLOT_SIZE - start % SLOT_SIZE) % SLOT_SIZE,
                      std::memory_order_release);
  }
  plx_mmio_window_set({arena_base(), ARENA_SIZE, arena_read, arena_write});
  return 0;
}

void sim_arena_close() {
  sim_map_drop_all();
  plx_mmio_window_clear();
}

void sim_arena_free() {
  sim_arena_close();
  arena_start.store(nullptr, std::memory_order_release);
  delete[] arena_memory;
  arena_memory = nullptr;
}

PLX_STATUS sim_map_add(int device, int bar, bool driver, void **address) {
  std::lock_guard<std::mutex> hold(arena_lock);
  unsigned char *arena = arena_start.load(std::memory_order_relaxed);
  if (!arena) return PLX_STATUS_INSUFFICIENT_RES;
  for (int slot = 0; slot < SLOT_COUNT; ++slot) {
    if (slot_map[slot].load(std::memory_order_relaxed)) continue;
    slot_map[slot].store(slot_word(device, bar, driver), std::memory_order_release);
    *address = arena + static_cast<std::uintptr_t>(slot) * SLOT_SIZE;
    return PLX_STATUS_OK;
  }
  return PLX_STATUS_INSUFFICIENT_RES;
}

bool sim_map_remove(int device, const void *address) {
  std::uintptr_t at = reinterpret_cast<std::uintptr_t>(address) - arena_base();
  if (at % SLOT_SIZE || at / SLOT_SIZE >= SLOT_COUNT) return false;
  std::uintptr_t slot = at / SLOT_SIZE;
  std::lock_guard<std::mutex> hold(arena_lock);
  std::uint32_t word = slot_map[slot].load(std::memory_order_relaxed);
  if (!word || slot_device(word) != device) return false;
  slot_map[slot].store(0, std::memory_order_release);
  return true;
}

void sim_map_drop_all() {
  std::lock_guard<std::mutex> hold(arena_lock);
  for (auto &slot : slot_map)
    slot.store(0, std::memory_order_release);
}

int sim_trace_take(sim_device *dev, quillbeam_sim_access *out, int max) {
  std::uint32_t count = dev->trace_count;
  std::uint32_t copied =
      count < static_cast<std::uint32_t>(max) ? count : static_cast<std::uint32_t>(max);
  std::uint32_t oldest = (dev->trace_next + SIM_TRACE_MAX - count) % SIM_TRACE_MAX;
  for (std::uint32_t i = 0; i < copied; ++i) {
    const sim_trace_entry &e = dev->trace[(oldest + i) % SIM_TRACE_MAX];
    out[i].write = (e.width_write & SIM_TRACE_WRITE) ? 1 : 0;
    out[i].bar = e.bar;
    out[i].width = e.width_write & ~SIM_TRACE_WRITE;
    out[i].offset = e.offset;
    out[i].value = e.value;
  }
  dev->trace_count = 0;
  dev->trace_next = 0;
  return static_cast<int>(copied);
}
