// The `vfio` backend: boards bound to the kernel's vfio-pci driver, under
// the 9056 driver core. This file is the core's provider and port over the
// generic half (vfio_port.h), the software window for regions the kernel
// will not map, and the backend's table.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <linux/vfio.h>
#include <sys/mman.h>

#include "platform/plx/pci_config.h"
#include "platform/plx/plx9056/plx9056_core.h"
#include "platform/plx/plx_mmio.h"
#include "platform/plx/vfio/vfio_port.h"
#include "platform/plx/vfio/vfio_sys.h"

namespace {

constexpr std::uint16_t PLX_VENDOR_ID = 0x10B5;
constexpr std::uint32_t KEY_TAG = 0x56464930; // "VFI0"
// Timeouts at or above this mean no limit: port_irq_wait turns them into -1, which vfio_irq_wait
// takes as having no deadline.
constexpr std::uint64_t NO_LIMIT = 0xFFFFFFFF;
constexpr int MAX_MAPS = 16; // mappings of one port at a time

// ---- the software window ----------------------------------------------------
// A reserved, inaccessible address range: each slot stands for one mapping
// of a region that the kernel cannot map (a BAR smaller than a page that
// does not start on a page boundary). The access helpers hand every access
// inside it to window_read/window_write, which carry it out with a read or
// write at the region's file offset.
constexpr std::uintptr_t SLOT_SIZE = 64 * 1024; // the largest region served this way
// 1024 slots of 64 KiB reserve 64 MiB of address space, with no memory behind it.
constexpr int SLOT_COUNT = 1024;

// The device pointer doubles as the slot's publication flag. bar and size are plain fields, so
// they are written before the release store of device and read after an acquire load of it.
struct window_slot {
  std::atomic<vfio_device *> device; // null: free
  int bar;
  // The region's real size, at most SLOT_SIZE. Accesses are checked against this and not against
  // the slot's 64 KiB.
  std::uint64_t size;
};

// Both pointers are null while the window is closed, and window_resolve and window_give_back test
// slots to detect that.
struct window_state {
  unsigned char *base;
  window_slot *slots;
};
window_state window{};
// Serializes window_take and window_give_back. Register accesses do not take it; they rely on the
// acquire load in window_resolve.
std::mutex window_lock; // slot allocation

// Turns an address into a device, BAR and offset by plain division. Base + 0x20010 is slot 2,
// offset 0x10; with a region of 0x20 bytes a 4-byte access there ends at 0x14 and passes, while
// one at offset 0x1E would end at 0x22 and is refused. On false the outputs must not be used.
bool window_resolve(const volatile void *address, int width, vfio_device **device, int *bar,
                    std::uint64_t *offset) {
  std::uintptr_t at =
      reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(window.base);
  std::uintptr_t slot = at / SLOT_SIZE;
  // The subtraction above is unsigned, so an address below the base wraps to a huge value and
  // fails this range test too.
  if (!window.slots || slot >= SLOT_COUNT) return false;
  window_slot &s = window.slots[slot];
  vfio_device *d = s.device.load(std::memory_order_acquire);
  *offset = at % SLOT_SIZE;
  if (!d || *offset + static_cast<std::uint64_t>(width) > s.size) return false;
  *device = d;
  *bar = s.bar;
  return true;
}

// An access that resolves to no region yields all ones in its width (0xFF, 0xFFFF or 0xFFFFFFFF),
// as a PCI read does when no device answers. Width 4 has its own case because shifting a 32-bit
// value by 32 is undefined.
std::uint32_t window_read(const volatile void *address, int width) {
  vfio_device *device;
  int bar;
  std::uint64_t offset;
  if (!window_resolve(address, width, &device, &bar, &offset))
    return width >= 4 ? 0xFFFFFFFF : (1u << (8 * width)) - 1;
  return vfio_region_read(device, bar, offset, width);
}

// A write that resolves to no region is dropped without a report, since the access helpers have no
// status to return.
void window_write(volatile void *address, int width, std::uint32_t value) {
  vfio_device *device;
  int bar;
  std::uint64_t offset;
  if (window_resolve(address, width, &device, &bar, &offset))
    vfio_region_write(device, bar, offset, width, value);
}

// Either sets up the whole window or leaves it closed: the range is released again if the slot
// table cannot be allocated.
bool window_open() {
  // PROT_NONE makes a direct dereference fault instead of quietly reading zeros, so a pointer into
  // the window works only through the access helpers.
  void *base = vfio_sys->mmap(nullptr, SLOT_SIZE * SLOT_COUNT, PROT_NONE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return false;
  // The trailing () value-initializes the table, so each slot starts with a null device, which
  // means free.
  window.slots = new (std::nothrow) window_slot[SLOT_COUNT]();
  if (!window.slots) {
    vfio_sys->munmap(base, SLOT_SIZE * SLOT_COUNT);
    return false;
  }
  window.base = static_cast<unsigned char *>(base);
  // Registered last, because window_read and window_write need both window.base and window.slots
  // in place.
  plx_mmio_window_set(
      {reinterpret_cast<std::uintptr_t>(base), SLOT_SIZE * SLOT_COUNT, window_read, window_write});
  return true;
}

// The handlers are unregistered before the range and the table go away. Also copes with a window
// that is not open: the munmap is skipped and deleting a null table does nothing.
void window_close() {
  plx_mmio_window_clear();
  if (window.base) vfio_sys->munmap(window.base, SLOT_SIZE * SLOT_COUNT);
  delete[] window.slots;
  window = {};
}

// Claims the first free slot and returns its start address, or null when the region exceeds 64 KiB
// or no slot is free. The window must be open, as the table is used without a check.
void *window_take(vfio_device *device, int bar, std::uint64_t size) {
  if (size > SLOT_SIZE) return nullptr;
  std::lock_guard<std::mutex> hold(window_lock);
  for (int s = 0; s < SLOT_COUNT; ++s) {
    // Relaxed is enough here: the other writers of this field hold the same lock.
    if (window.slots[s].device.load(std::memory_order_relaxed)) continue;
    window.slots[s].bar = bar;
    window.slots[s].size = size;
    // Stored last, with release, so a reader that sees the device also sees the bar and size that
    // belong to it.
    window.slots[s].device.store(device, std::memory_order_release);
    return window.base + static_cast<std::uintptr_t>(s) * SLOT_SIZE;
  }
  return nullptr;
}

// Accepts just the address window_take returned, for the same device. Base + 0x20000 is slot 2,
// but base + 0x20010 leaves a remainder of 0x10 and is refused, as is a slot held by another
// device.
bool window_give_back(vfio_device *device, void *address) {
  std::uintptr_t at =
      reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(window.base);
  if (!window.slots || at % SLOT_SIZE || at / SLOT_SIZE >= SLOT_COUNT) return false;
  std::lock_guard<std::mutex> hold(window_lock);
  window_slot &s = window.slots[at / SLOT_SIZE];
  if (s.device.load(std::memory_order_relaxed) != device) return false;
  s.device.store(nullptr, std::memory_order_release);
  return true;
}

// ---- the port ---------------------------------------------------------------------

struct mapping {
  // Null marks a free entry in the port's table.
  void *address;
  std::size_t length; // 0: a window slot
};

struct vfio_port_rec {
  vfio_device device;
  mapping maps[MAX_MAPS];
  std::mutex maps_lock;
  PLX_STATUS irq_setup; // how setting the INTx line up ended at open
};

vfio_port_rec *rec_of(plx9056_port *port) {
  return reinterpret_cast<vfio_port_rec *>(port);
}

// The kernel asked for the device back: every mapping of the device fd is
// replaced by memory that reads all ones, as a device that is gone reads,
// and the device fd and group go, so that the removal completes while the
// application still holds its handles and pointers.
void port_let_go(vfio_port_rec *rec) {
  {
    std::lock_guard<std::mutex> hold(rec->maps_lock);
    rec->device.gone.store(true, std::memory_order_release);
    for (mapping &m : rec->maps) {
      if (!m.address || !m.length) continue; // a window slot reads all ones once gone
      void *stand_in = vfio_sys->mmap(m.address, m.length, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      if (stand_in == m.address)
        std::memset(m.address, 0xFF, m.length);
      else
        vfio_sys->munmap(m.address, m.length); // a later access faults, but the device goes
    }
  }
  vfio_device_release(&rec->device);
  vfio_report("vfio: %04x:%02x:%02x.%x was removed: its handles now fail", rec->device.where.domain,
              rec->device.where.bus, rec->device.where.slot, rec->device.where.function);
}

// A port call that finds the kernel's request waiting lets the device go
// first.
bool port_gone(vfio_port_rec *rec) {
  if (!vfio_removal_asked(&rec->device)) return false;
  if (rec->device.fd >= 0) port_let_go(rec);
  return true;
}

PLX_STATUS port_config_read(plx9056_port *port, std::uint16_t offset, std::uint32_t *value) {
  if (port_gone(rec_of(port))) return PLX_STATUS_INVALID_OBJECT;
  return vfio_config_read(&rec_of(port)->device, offset, value, sizeof *value);
}

PLX_STATUS port_config_write(plx9056_port *port, std::uint16_t offset, std::uint32_t value) {
  if (port_gone(rec_of(port))) return PLX_STATUS_INVALID_OBJECT;
  return vfio_config_write(&rec_of(port)->device, offset, &value, sizeof value);
}

PLX_STATUS port_bar_info(plx9056_port *port, int bar, plx9056_bar_info *info) {
  vfio_device *device = &rec_of(port)->device;
  *info = {};
  if (port_gone(rec_of(port))) return PLX_STATUS_INVALID_OBJECT;
  std::uint32_t raw = 0;
  PLX_STATUS status =
      vfio_config_read(device, PCI_CFG_BAR0 + 4 * static_cast<std::uint32_t>(bar), &raw, 4);
  if (status != PLX_STATUS_OK) return status;
  info->size = device->regions[bar].size;
  if (info->size == 0) return PLX_STATUS_OK;
  info->raw = raw;
  info->io = (raw & PCI_BAR_IO) != 0;
  info->is64 = !info->io && (raw & PCI_BAR_MEM_TYPE_MASK) == PCI_BAR_MEM_TYPE_64;
  info->address = raw & ~(info->io ? PCI_BAR_IO_FLAGS : PCI_BAR_MEM_FLAGS);
  std::uint32_t high = 0;
  if (info->is64 && bar + 1 < VFIO_BARS &&
      vfio_config_read(device, PCI_CFG_BAR0 + 4 * static_cast<std::uint32_t>(bar + 1), &high, 4) ==
          PLX_STATUS_OK)
    info->address |= static_cast<std::uint64_t>(high) << 32;
  return PLX_STATUS_OK;
}

PLX_STATUS port_bar_map(plx9056_port *port, int bar, unsigned, void **address) {
  vfio_port_rec *rec = rec_of(port);
  vfio_device *device = &rec->device;
  const vfio_region &region = device->regions[bar];
  if (region.size == 0) return PLX_STATUS_INVALID_ADDR;
  if (port_gone(rec)) return PLX_STATUS_INVALID_OBJECT;
  std::lock_guard<std::mutex> hold(rec->maps_lock);
  mapping *free_map = nullptr;
  for (mapping &m : rec->maps)
    if (!m.address) {
      free_map = &m;
      break;
    }
  if (!free_map) return PLX_STATUS_INSUFFICIENT_RES;
  std::size_t length = 0;
  void *mapped = vfio_region_mmap(device, bar, &length);
  if (!mapped) {
    mapped = window_take(device, bar, region.size);
    length = 0;
  }
  if (!mapped) {
    vfio_report("vfio: %04x:%02x:%02x.%x BAR %d (%llu bytes) cannot be mapped, and is too large "
                "to be reached through reads and writes",
                device->where.domain, device->where.bus, device->where.slot, device->where.function,
                bar, static_cast<unsigned long long>(region.size));
    return PLX_STATUS_INSUFFICIENT_RES;
  }
  *free_map = {mapped, length};
  *address = mapped;
  return PLX_STATUS_OK;
}

// Finds the mapping by its exact address; the BAR number is ignored. The entry is cleared
// afterwards, which frees it for reuse.
PLX_STATUS port_bar_unmap(plx9056_port *port, int, void *address) {
  vfio_port_rec *rec = rec_of(port);
  std::lock_guard<std::mutex> hold(rec->maps_lock);
  for (mapping &m : rec->maps) {
    if (m.address != address) continue;
    if (m.length)
      vfio_region_munmap(m.address, m.length);
    else
      window_give_back(&rec->device, m.address);
    m = {};
    return PLX_STATUS_OK;
  }
  return PLX_STATUS_INVALID_ADDR;
}

plx9056_wait port_irq_wait(plx9056_port *port, std::uint64_t timeout_ms) {
  int limit =
      timeout_ms >= NO_LIMIT ? -1 : static_cast<int>(std::min<std::uint64_t>(timeout_ms, INT_MAX));
  vfio_port_rec *rec = rec_of(port);
  if (port_gone(rec)) return plx9056_wait::gone;
  switch (vfio_irq_wait(&rec->device, limit)) {
  case vfio_wake::fired:
    return plx9056_wait::fired;
  case vfio_wake::cancelled:
    return plx9056_wait::cancelled;
  case vfio_wake::timeout:
    return plx9056_wait::timeout;
  case vfio_wake::gone:
    break;
  }
  if (rec->device.fd >= 0) port_let_go(rec);
  return plx9056_wait::gone;
}

// The wake is counted in an eventfd, so a cancel sent just before a wait begins still ends that
// wait.
void port_irq_cancel(plx9056_port *port) {
  vfio_irq_wake(&rec_of(port)->device);
}

// The kernel leaves the line masked after it fires, so no further interrupt arrives until this
// runs. The status is dropped, but a device found gone here is marked so, and the next wait
// reports it.
void port_irq_unmask(plx9056_port *port) {
  vfio_irq_unmask(&rec_of(port)->device);
}

PLX_STATUS port_irq_ready(plx9056_port *port) {
  vfio_port_rec *rec = rec_of(port);
  if (port_gone(rec)) return PLX_STATUS_INVALID_OBJECT;
  return rec->irq_setup;
}

constexpr plx9056_port_ops port_ops = {
    .config_read = port_config_read,
    .config_write = port_config_write,
    .bar_info = port_bar_info,
    .bar_map = port_bar_map,
    .bar_unmap = port_bar_unmap,
    .irq_wait = port_irq_wait,
    .irq_cancel = port_irq_cancel,
    .irq_unmask = port_irq_unmask,
    .irq_async = nullptr, // the kernel keeps an interrupt for the next wait
    .irq_ready = port_irq_ready,
};

// ---- the provider --------------------------------------------------------------

bool key_matches(const plx_device_key *key, const vfio_found &f) {
  // All ones in a key field is a wildcard. A key with device_id 0x9056 and all ones elsewhere
  // matches each 9056 in the list, whatever its address. The domain is not compared, because
  // vfio_find lists domain 0 alone.
  auto any8 = [](std::uint8_t v) { return v == 0xFF; };
  auto any16 = [](std::uint16_t v) { return v == 0xFFFF; };
  return (any8(key->bus) || key->bus == f.bus) && (any8(key->slot) || key->slot == f.slot) &&
         (any8(key->function) || key->function == f.function) &&
         (any16(key->vendor_id) || key->vendor_id == f.vendor_id) &&
         (any16(key->device_id) || key->device_id == f.device_id) &&
         (any16(key->sub_vendor_id) || key->sub_vendor_id == f.sub_vendor_id) &&
         (any16(key->sub_device_id) || key->sub_device_id == f.sub_device_id) &&
         (any8(key->revision) || key->revision == f.revision);
}

// Replaces the whole key, wildcards included, so a caller that searches again must set its pattern
// anew. number is the index in the list sorted by bus, slot and function.
void key_fill(plx_device_key *key, const vfio_found &f, int number) {
  std::memset(key, 0, sizeof *key);
  key->tag = KEY_TAG;
  key->domain = 0;
  key->bus = f.bus;
  key->slot = f.slot;
  key->function = f.function;
  key->vendor_id = f.vendor_id;
  key->device_id = f.device_id;
  key->sub_vendor_id = f.sub_vendor_id;
  key->sub_device_id = f.sub_device_id;
  key->revision = f.revision;
  key->device_number = static_cast<std::uint32_t>(number);
}

// The vendor a search lists: PLX's unless the settings said otherwise.
// Written by attach only.
std::uint16_t vendor_wanted = PLX_VENDOR_ID;

// found must have room for VFIO_MAX_FOUND entries. A failed search is reported and then looks like
// an empty list to the callers.
int find_all(vfio_found *found) {
  char why[200];
  int count = vfio_find(vendor_wanted, found, VFIO_MAX_FOUND, why, sizeof why);
  if (count < 0) vfio_report("%s", why);
  return count < 0 ? 0 : count;
}

// device_number counts matches, while the number written to the key counts listed devices. If
// entries 1 and 2 of three match, asking for match 1 returns entry 2 and the key says 2.
PLX_STATUS provider_find(plx_device_key *key, std::uint16_t device_number) {
  vfio_found found[VFIO_MAX_FOUND];
  int count = find_all(found);
  int seen = 0;
  for (int i = 0; i < count; ++i) {
    if (!key_matches(key, found[i])) continue;
    if (seen++ != device_number) continue;
    key_fill(key, found[i], i);
    return PLX_STATUS_OK;
  }
  return PLX_STATUS_INVALID_OBJECT;
}

PLX_STATUS provider_open(plx_device_key *key, plx9056_port **port, const plx9056_port_ops **ops) {
  vfio_found found[VFIO_MAX_FOUND];
  int count = find_all(found);
  for (int i = 0; i < count; ++i) {
    if (found[i].bus != key->bus || found[i].slot != key->slot ||
        found[i].function != key->function)
      continue;
    auto *rec = new (std::nothrow) vfio_port_rec{};
    if (!rec) return PLX_STATUS_INSUFFICIENT_RES;
    PLX_STATUS status = vfio_device_open(&found[i], &rec->device);
    // A line that cannot be set up leaves the device open: its registers
    // work, and the interrupt operations fail with the reason reported.
    rec->irq_setup = PLX_STATUS_OK; // no line at all: waits never fire
    if (status == PLX_STATUS_OK && rec->device.irq_count > 0)
      rec->irq_setup = vfio_irq_enable(&rec->device);
    if (status != PLX_STATUS_OK) {
      delete rec;
      return status;
    }
    key_fill(key, found[i], i);
    *port = reinterpret_cast<plx9056_port *>(rec);
    *ops = &port_ops;
    return PLX_STATUS_OK;
  }
  return PLX_STATUS_INVALID_OBJECT;
}

// Mappings are released first, since giving back a slot or a region needs the device record.
// maps_lock is not held here: port_bar_unmap takes it, and std::mutex cannot be locked twice by
// one thread.
void provider_close(plx9056_port *port) {
  vfio_port_rec *rec = rec_of(port);
  for (mapping &m : rec->maps)
    if (m.address) port_bar_unmap(port, 0, m.address);
  vfio_device_close(&rec->device);
  delete rec;
}

constexpr plx9056_provider provider = {
    .find = provider_find,
    .open = provider_open,
    .close = provider_close,
};

// ---- the backend ------------------------------------------------------------------

constexpr std::uint8_t SDK_MAJOR = 7;
constexpr std::uint8_t SDK_MINOR = 2;
constexpr std::uint8_t SDK_REVISION = 5;

PLX_STATUS vfio_api_version(std::uint8_t *major, std::uint8_t *minor, std::uint8_t *revision) {
  if (!major || !minor || !revision) return PLX_STATUS_NULL_PARAM;
  *major = SDK_MAJOR;
  *minor = SDK_MINOR;
  *revision = SDK_REVISION;
  return PLX_STATUS_OK;
}

void report_to_library(const char *line) {
  // The line goes through "%s" because it is already formatted, and a percent sign in it must not
  // be read as a directive.
  plx_report("%s", line);
}

// Settings: "" for PLX's devices, "VVVV" for another vendor's (a board
// whose configuration EEPROM gives another id), "any" for every device
// bound to vfio-pci.
bool parse_settings(const char *settings, std::uint16_t *vendor) {
  if (!settings || !*settings) {
    *vendor = PLX_VENDOR_ID;
    return true;
  }
  if (std::strcmp(settings, "any") == 0) {
    *vendor = 0xFFFF;
    return true;
  }
  // Digits only: a number parser would also take a sign ("-001" is every
  // vendor), blanks and a 0x.
  unsigned value = 0;
  for (int at = 0; at < 4; ++at) {
    const auto c = static_cast<unsigned char>(settings[at]);
    if (!std::isxdigit(c)) return false;
    value =
        value * 16 + static_cast<unsigned>(std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10);
  }
  if (settings[4] != '\0' || value == 0xFFFF) return false;
  *vendor = static_cast<std::uint16_t>(value);
  return true;
}

// Returns 0, or a negative number with the reason in why. The window is the last step that can
// fail, so no error path has to undo an earlier one, and vendor_wanted is set before the core can
// start a search.
int vfio_attach(const char *settings, char *why, std::size_t why_size) {
  vfio_report_sink = report_to_library;
  if (!parse_settings(settings, &vendor_wanted)) {
    std::snprintf(why, why_size, "vfio settings \"%s\": use vfio, vfio:VVVV or vfio:any", settings);
    return -22;
  }
  if (!vfio_container_present()) {
    std::snprintf(why, why_size,
                  "%s cannot be opened (%s): vfio is not loaded (modprobe vfio-pci) or the "
                  "node is not accessible",
                  VFIO_CONTAINER_PATH, std::strerror(errno));
    return -19;
  }
  if (!window_open()) {
    std::snprintf(why, why_size, "no address space for the register window");
    return -12;
  }
  plx9056_attach(&provider);
  return 0;
}

void vfio_detach() {
  // The core goes first, so that the window still exists while it detaches.
  plx9056_detach();
  window_close();
}

} // namespace

// QUILLBEAM_PLX unset: vfio is this machine's driver when its container
// node opens. Without a PLX device bound to vfio-pci the port is used all
// the same, and finds no board; the log says why.
bool plx_vfio_detect(char *why, std::size_t why_size) {
  // Detection can run before any attach, so it sets the sink itself; otherwise reports from the
  // search would go to stderr.
  vfio_report_sink = report_to_library;
  if (!vfio_container_present()) {
    std::snprintf(why, why_size,
                  "%s cannot be opened (%s): vfio-pci is not loaded (modprobe vfio-pci) or the "
                  "node is not accessible",
                  VFIO_CONTAINER_PATH, std::strerror(errno));
    return false;
  }
  vfio_found found[VFIO_MAX_FOUND];
  char reason[200];
  int count = vfio_find(PLX_VENDOR_ID, found, VFIO_MAX_FOUND, reason, sizeof reason);
  if (count < 0) {
    std::snprintf(why, why_size, "%s", reason);
    return false;
  }
  // The result is still true here, so why can hold a message on success; with a board found it is
  // left untouched.
  if (count == 0)
    std::snprintf(why, why_size,
                  "no device of vendor 10b5 is bound to vfio-pci; bind the board to it "
                  "(docs/real-boards.md)");
  return true;
}

const plx_backend plx_backend_vfio =
    plx9056_backend("vfio", "", nullptr, vfio_attach, vfio_detach, vfio_api_version);

// The groups' table first: a window slot is taken with a group opened.
bool vfio_fork_try_lock() {
  if (!vfio_groups_fork_try_lock()) return false;
  if (window_lock.try_lock()) return true;
  vfio_groups_fork_unlock();
  return false;
}

void vfio_fork_unlock() {
  window_lock.unlock();
  vfio_groups_fork_unlock();
}
