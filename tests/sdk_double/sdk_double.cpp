// A stand-in for the PLX SDK's API library, built from the simulated bus: the
// fifteen PlxPci_ calls under their plain names (cdecl), with the SDK's
// object sizes. The suites load it in place of the SDK (PlxApi720.dll on
// Windows, a shared library on Linux) and play the hardware side through the
// simulator's quillbeam_sim_* calls, which it exports too.
//
// Every device and notification object it is handed is filled whole, byte by
// byte, and checked whole at every later call: a binding that passes an
// object shorter than the SDK's, or lets it be overwritten, gets
// PLX_STATUS_INVALID_OBJECT and a line on stderr. An unmap takes the address
// of the caller's pointer to a mapping this library handed out, as the SDK
// does; anything else fails. Each such misuse is counted as a fault, which
// the suites read back (quillbeam_sdk_double_faults). A cancel wakes a waiter
// with success, as the SDK's Linux driver does.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/plx/plx_backend.h"
#include "platform/plx/plx_mmio.h"
#include "platform/plx/sim/sim_internal.h"
#include "quillbeam/dil.h"
#include "sdk_double/sdk_double.h"

namespace {

#if defined(_WIN32)
constexpr std::size_t DEVICE_OBJECT_SIZE = sizeof(void *) == 8 ? 336 : 332;
#else
constexpr std::size_t DEVICE_OBJECT_SIZE = 332;
#endif
constexpr std::size_t NOTIFY_OBJECT_SIZE = 20;
constexpr int MAX_OBJECTS = 256;
constexpr int MAX_MAPPINGS = 4 * MAX_OBJECTS;
constexpr char DEFAULT_LIST[] = "quillbeam";

// One object handed out: where it is, the pattern it was filled with, and
// the simulated bus's own object behind it.
struct handed_device {
  const unsigned char *object;
  std::uint32_t serial;
  plx_device_object sim;
};

struct handed_notify {
  const unsigned char *object;
  std::uint32_t serial;
  handed_device *owner;
  plx_notify_object sim;
  int users;       // calls under way
  bool cancelling; // a cancel has begun: a wait it ends answers success
  bool dropped;    // cancelled: free for reuse once no call is under way
};

// One mapping handed out, and the device it belongs to.
struct handed_mapping {
  const handed_device *owner;
  void *address;
};

std::mutex lock;
handed_device devices[MAX_OBJECTS];    // lock
handed_mapping mappings[MAX_MAPPINGS]; // lock
int faults = 0;                        // lock
// Waits under way in the stand-in, and those it ended with a time-out
// because they asked for more than its own longest wait (-1: none).
int waiting = 0;                     // lock
int timed_out = 0;                   // lock
long long longest_wait_ms = -1;      // lock
handed_notify notifies[MAX_OBJECTS]; // lock
std::uint32_t next_serial = 1;       // lock
std::uint32_t bar_size_high = 0;     // lock
// A broken driver: every device number finds a device, and every open of
// one fails (quillbeam_sdk_double_find_every).
bool find_every = false; // lock

unsigned char pattern(std::uint32_t serial, std::size_t at) {
  return static_cast<unsigned char>(serial * 131u + at * 7u + 0x5Au);
}

std::uint32_t fill(void *object, std::size_t size) {
  std::uint32_t serial = next_serial++;
  auto *bytes = static_cast<unsigned char *>(object);
  for (std::size_t at = 0; at < size; ++at)
    bytes[at] = pattern(serial, at);
  return serial;
}

// A call the SDK would refuse or misread: a line on stderr, and counted.
// lock held.
void fault(const char *format, ...) {
  ++faults;
  std::fputs("PLX SDK double: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

bool intact(const char *what, const unsigned char *object, std::uint32_t serial, std::size_t size) {
  for (std::size_t at = 0; at < size; ++at) {
    if (object[at] != pattern(serial, at)) {
      fault("%s object %p changed at byte %zu of %zu", what, static_cast<const void *>(object), at,
            size);
      return false;
    }
  }
  return true;
}

// The mapping handed out at `address` (of any device), or null. lock held.
handed_mapping *mapping_at(const void *address) {
  if (!address) return nullptr;
  for (handed_mapping &m : mappings)
    if (m.owner && m.address == address) return &m;
  return nullptr;
}

// The handed-out device behind an object, checked; null if none. lock held.
handed_device *device_at(const void *object) {
  if (!object) return nullptr;
  for (handed_device &d : devices)
    if (d.object == object)
      return intact("device", d.object, d.serial, DEVICE_OBJECT_SIZE) ? &d : nullptr;
  return nullptr;
}

handed_notify *notify_at(const void *object) {
  if (!object) return nullptr;
  for (handed_notify &n : notifies)
    if (n.object == object && !n.dropped)
      return intact("notification", n.object, n.serial, NOTIFY_OBJECT_SIZE) ? &n : nullptr;
  return nullptr;
}

// The bus the suites configured, or one QUILLBEAM board (QB_SDK_DOUBLE_LIST
// names others) when none was.
bool bus_ready() {
  if (sim_bus_current()) return true;
  static sim_list list;
  const char *text = std::getenv("QB_SDK_DOUBLE_LIST");
  char why[160];
  if (sim_list_parse(text ? text : DEFAULT_LIST, &list, why, sizeof why) != 0) {
    std::fprintf(stderr, "PLX SDK double: QB_SDK_DOUBLE_LIST: %s\n", why);
    return false;
  }
  if (sim_bus_install(list) != 0) return false;
  sim_mark_configured();
  return true;
}

// The simulated driver is attached while a call needs it and while objects
// are handed out: the bus then outlives the process's exit handlers, for the
// library's unload that still comes after them, and between loads it is
// detached again, so that the suites can configure it. lock held.
int driver_holds = 0;

void driver_hold() {
  if (driver_holds++ == 0) plx_driver_attach();
}

// A waiter still inside the stand-in (a thread that a process exit ended
// there) keeps it attached: the detach would wait for it without end.
void driver_release() {
  if (--driver_holds > 0) return;
  for (const handed_notify &n : notifies)
    if (n.object && n.users > 0) return;
  plx_driver_detach();
}

// Runs `call` on a checked device, without the lock (the device's simulated
// object stays where it is while the device is open).
template <typename Call> PLX_STATUS on_device(void *object, Call call) {
  plx_device_object *sim;
  {
    std::lock_guard<std::mutex> hold(lock);
    handed_device *d = device_at(object);
    if (!d) return PLX_STATUS_INVALID_OBJECT;
    sim = &d->sim;
  }
  return call(sim);
}

// Runs `call` on a checked registration, which stays in place meanwhile.
template <typename Call> PLX_STATUS on_notify(void *device, void *event, Call call) {
  handed_notify *n;
  {
    std::lock_guard<std::mutex> hold(lock);
    handed_device *d = device_at(device);
    n = notify_at(event);
    if (!d || !n || n->owner != d) return PLX_STATUS_INVALID_OBJECT;
    ++n->users;
  }
  PLX_STATUS status = call(n);
  std::lock_guard<std::mutex> hold(lock);
  if (--n->users == 0 && n->dropped) n->object = nullptr;
  return status;
}

} // namespace

// ---- the SDK's calls -------------------------------------------------------------

int sdk_double::PlxPci_ApiVersion(std::uint8_t *major, std::uint8_t *minor,
                                  std::uint8_t *revision) {
  return plx_backend_sim.api_version(major, minor, revision);
}

int sdk_double::PlxPci_DeviceFind(void *key_bytes, std::uint16_t device_number) {
  std::lock_guard<std::mutex> hold(lock);
  if (find_every) {
    auto *key = static_cast<plx_device_key *>(key_bytes);
    *key = plx_device_key{};
    key->bus = static_cast<std::uint8_t>(1 + device_number / 32);
    key->slot = static_cast<std::uint8_t>(device_number % 32);
    key->vendor_id = 0x10B5;
    key->device_id = 0x9056;
    key->device_number = device_number;
    return PLX_STATUS_OK;
  }
  if (!bus_ready()) return PLX_STATUS_NO_DRIVER;
  driver_hold();
  PLX_STATUS status =
      plx_backend_sim.device_find(static_cast<plx_device_key *>(key_bytes), device_number);
  driver_release();
  return status;
}

int sdk_double::PlxPci_DeviceOpen(void *key_bytes, void *object) {
  auto *key = static_cast<plx_device_key *>(key_bytes);
  if (!key || !object) return PLX_STATUS_NULL_PARAM;
  std::lock_guard<std::mutex> hold(lock);
  if (find_every) return PLX_STATUS_FAILED;
  for (handed_device &d : devices) {
    if (d.object) continue;
    d.sim = {};
    driver_hold();
    PLX_STATUS status = plx_backend_sim.device_open(key, &d.sim);
    if (status != PLX_STATUS_OK) {
      driver_release();
      return status;
    }
    d.serial = fill(object, DEVICE_OBJECT_SIZE);
    d.object = static_cast<const unsigned char *>(object);
    return PLX_STATUS_OK;
  }
  return PLX_STATUS_INSUFFICIENT_RES;
}

int sdk_double::PlxPci_DeviceClose(void *object) {
  std::lock_guard<std::mutex> hold(lock);
  handed_device *d = device_at(object);
  if (!d) return PLX_STATUS_INVALID_OBJECT;
  PLX_STATUS status = plx_backend_sim.device_close(&d->sim);
  if (status != PLX_STATUS_OK) return status;
  for (handed_notify &n : notifies) {
    if (n.owner != d || !n.object) continue;
    n.dropped = true;
    if (n.users == 0) n.object = nullptr;
  }
  // What the device still had mapped went with it.
  for (handed_mapping &m : mappings)
    if (m.owner == d) m = {};
  d->object = nullptr;
  driver_release();
  return PLX_STATUS_OK;
}

// The SDK's record is the library's: 64-bit value, address and size, then
// the flags.
int sdk_double::PlxPci_PciBarProperties(void *object, std::uint8_t bar, void *record) {
  if (!record) return PLX_STATUS_NULL_PARAM;
  std::uint32_t high;
  {
    std::lock_guard<std::mutex> hold(lock);
    high = bar_size_high;
  }
  return on_device(object, [bar, record, high](plx_device_object *sim) {
    plx_bar_prop prop{};
    PLX_STATUS status = plx_backend_sim.bar_properties(sim, bar, &prop);
    if (status != PLX_STATUS_OK) return static_cast<int>(status);
    if (prop.size) prop.size |= static_cast<std::uint64_t>(high) << 32;
    std::memcpy(record, &prop, sizeof prop);
    return static_cast<int>(PLX_STATUS_OK);
  });
}

int sdk_double::PlxPci_PciBarMap(void *object, std::uint8_t bar, void **address) {
  if (!address) return PLX_STATUS_NULL_PARAM;
  std::lock_guard<std::mutex> hold(lock);
  handed_device *d = device_at(object);
  if (!d) return PLX_STATUS_INVALID_OBJECT;
  for (handed_mapping &m : mappings) {
    if (m.owner) continue;
    PLX_STATUS status = plx_backend_sim.bar_map(&d->sim, bar, address);
    if (status == PLX_STATUS_OK) m = {d, *address};
    return status;
  }
  return PLX_STATUS_INSUFFICIENT_RES;
}

// `address` is where the caller keeps its pointer to the mapping; a good
// unmap clears that pointer.
int sdk_double::PlxPci_PciBarUnmap(void *object, void **address) {
  std::lock_guard<std::mutex> hold(lock);
  handed_device *d = device_at(object);
  if (!d) return PLX_STATUS_INVALID_OBJECT;
  if (!address) {
    fault("PlxPci_PciBarUnmap given no pointer to a mapping");
    return PLX_STATUS_NULL_PARAM;
  }
  // Looked at before it is read through: the mapping itself, passed in place
  // of the pointer to it, is the likeliest slip.
  if (mapping_at(address)) {
    fault("PlxPci_PciBarUnmap given the mapping %p itself, not the address of a pointer to it",
          static_cast<void *>(address));
    return PLX_STATUS_INVALID_ADDR;
  }
  handed_mapping *m = mapping_at(*address);
  if (!m || m->owner != d) {
    fault("PlxPci_PciBarUnmap given a pointer to %p, no mapping of this device", *address);
    return PLX_STATUS_INVALID_ADDR;
  }
  PLX_STATUS status = plx_backend_sim.bar_unmap(&d->sim, *address);
  if (status != PLX_STATUS_OK) return status;
  *m = {};
  *address = nullptr;
  return PLX_STATUS_OK;
}

std::uint32_t sdk_double::PlxPci_PciRegisterRead(std::uint8_t bus, std::uint8_t slot,
                                                 std::uint8_t function, std::uint16_t offset,
                                                 int *status) {
  return plx_backend_sim.pci_read(bus, slot, function, offset, status);
}

int sdk_double::PlxPci_PciRegisterWrite(std::uint8_t bus, std::uint8_t slot, std::uint8_t function,
                                        std::uint16_t offset, std::uint32_t value) {
  return plx_backend_sim.pci_write(bus, slot, function, offset, value);
}

int sdk_double::PlxPci_InterruptEnable(void *object, const void *source_bytes) {
  auto *sources = static_cast<const plx_interrupt *>(source_bytes);
  return on_device(object, [sources](plx_device_object *sim) {
    return plx_backend_sim.interrupt_enable(sim, sources);
  });
}

int sdk_double::PlxPci_InterruptDisable(void *object, const void *source_bytes) {
  auto *sources = static_cast<const plx_interrupt *>(source_bytes);
  return on_device(object, [sources](plx_device_object *sim) {
    return plx_backend_sim.interrupt_disable(sim, sources);
  });
}

int sdk_double::PlxPci_NotificationRegisterFor(void *object, const void *source_bytes,
                                               void *event) {
  auto *sources = static_cast<const plx_interrupt *>(source_bytes);
  if (!event) return PLX_STATUS_NULL_PARAM;
  std::lock_guard<std::mutex> hold(lock);
  handed_device *d = device_at(object);
  if (!d) return PLX_STATUS_INVALID_OBJECT;
  for (handed_notify &n : notifies) {
    if (n.object) continue;
    n.sim = {};
    PLX_STATUS status = plx_backend_sim.notify_register(&d->sim, sources, &n.sim);
    if (status != PLX_STATUS_OK) return status;
    n.serial = fill(event, NOTIFY_OBJECT_SIZE);
    n.object = static_cast<const unsigned char *>(event);
    n.owner = d;
    n.users = 0;
    n.cancelling = false;
    n.dropped = false;
    return PLX_STATUS_OK;
  }
  return PLX_STATUS_INSUFFICIENT_RES;
}

// A limit past the stand-in's longest wait is cut to it, as where an SDK's
// own "no limit" is another value than the one asked for. A wait that a
// cancel ends answers success, whether the cancel came before the simulated
// driver's wait began or during it.
int sdk_double::PlxPci_NotificationWait(void *object, void *event, std::uint64_t timeout_ms) {
  bool cut = false;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (longest_wait_ms >= 0 && timeout_ms > static_cast<std::uint64_t>(longest_wait_ms)) {
      timeout_ms = static_cast<std::uint64_t>(longest_wait_ms);
      cut = true;
    }
  }
  return on_notify(object, event, [timeout_ms, cut](handed_notify *n) {
    {
      std::lock_guard<std::mutex> hold(lock);
      ++waiting;
    }
    PLX_STATUS status = plx_backend_sim.notify_wait(&n->owner->sim, &n->sim, timeout_ms);
    std::lock_guard<std::mutex> hold(lock);
    --waiting;
    if (cut && status == PLX_STATUS_TIMEOUT) ++timed_out;
    if (status == PLX_STATUS_CANCELED || (n->cancelling && status == PLX_STATUS_INVALID_OBJECT))
      status = PLX_STATUS_OK;
    return status;
  });
}

int sdk_double::PlxPci_NotificationStatus(void *object, void *event, void *fired_bytes) {
  auto *fired = static_cast<plx_interrupt *>(fired_bytes);
  return on_notify(object, event, [fired](handed_notify *n) {
    return plx_backend_sim.notify_status(&n->owner->sim, &n->sim, fired);
  });
}

int sdk_double::PlxPci_NotificationCancel(void *object, void *event) {
  PLX_STATUS status = on_notify(object, event, [](handed_notify *n) {
    {
      std::lock_guard<std::mutex> hold(lock);
      n->cancelling = true;
    }
    PLX_STATUS cancelled = plx_backend_sim.notify_cancel(&n->owner->sim, &n->sim);
    std::lock_guard<std::mutex> hold(lock);
    if (cancelled != PLX_STATUS_OK) n->cancelling = false;
    return cancelled;
  });
  if (status != PLX_STATUS_OK) return status;
  std::lock_guard<std::mutex> hold(lock);
  for (handed_notify &n : notifies) {
    if (n.object != event || n.dropped) continue;
    n.dropped = true;
    if (n.users == 0) n.object = nullptr;
  }
  return PLX_STATUS_OK;
}

// ---- what only this stand-in offers ---------------------------------------------

// The window of the simulated mappings, so that the library hands its
// register accesses inside it to this bus.
void sdk_double::quillbeam_soft_mmio_window(plx_mmio_window *window) {
  *window = {};
  if (sim_arena_open() != 0) return;
  *window = {plx_mmio_soft_window.base.load(), plx_mmio_soft_window.size.load(),
             plx_mmio_soft_window.read.load(), plx_mmio_soft_window.write.load()};
}

// The faults counted since the stand-in was loaded.
int sdk_double::quillbeam_sdk_double_faults() {
  std::lock_guard<std::mutex> hold(lock);
  return faults;
}

// The longest a notification wait lasts from now on (-1: as long as asked).
void sdk_double::quillbeam_sdk_double_longest_wait(long long ms) {
  std::lock_guard<std::mutex> hold(lock);
  longest_wait_ms = ms;
}

// Notification waits under way in the stand-in now, and how many waits it
// has ended with a time-out for the longest wait.
void sdk_double::quillbeam_sdk_double_waits(int *now, int *cut_short) {
  std::lock_guard<std::mutex> hold(lock);
  if (now) *now = waiting;
  if (cut_short) *cut_short = timed_out;
}

// From now on (on: non-zero) every device number finds a device and every
// open fails; 0 gives the bus back.
void sdk_double::quillbeam_sdk_double_find_every(int on) {
  std::lock_guard<std::mutex> hold(lock);
  find_every = on != 0;
}

// The high half of every implemented BAR's size from now on (0: none).
void sdk_double::quillbeam_sdk_double_bar_high(unsigned high) {
  std::lock_guard<std::mutex> hold(lock);
  bar_size_high = high;
}
