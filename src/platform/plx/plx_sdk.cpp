// The `sdk` backend: the PLX SDK's own API library, loaded at run time, with
// the PLX kernel driver behind it.
//
// The SDK's key, interrupt-source record and BAR properties have the
// library's layout at the offsets the library uses, so they pass through as
// they are. Its device and notification objects are larger than the
// library's: each open device and each registration gets an SDK-sized object
// of its own, allocated at open or registration and freed at close or after
// the cancel, and the library's object refers to it.
//
// A registration's object stays alive while any call on it is under way, so
// a cancel can wake a waiter in the SDK without pulling its object from under
// it. After a cancel the binding answers waits and status reads itself: the
// SDK may wake a cancelled waiter with success, even before the cancel's own
// call has returned, and the status read that follows must then fail for
// the notification thread to see its stop.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/plx/plx_backend.h"
#include "platform/plx/plx_loader.h"
#include "platform/plx/plx_mmio.h"

namespace {

// The SDK's calls as its library exports them: cdecl, under their own names.
struct sdk_calls {
  PLX_STATUS (*api_version)(std::uint8_t *, std::uint8_t *, std::uint8_t *);
  PLX_STATUS (*device_find)(plx_device_key *, std::uint16_t);
  PLX_STATUS (*device_open)(plx_device_key *, void *);
  PLX_STATUS (*device_close)(void *);
  PLX_STATUS (*bar_properties)(void *, std::uint8_t, void *);
  PLX_STATUS (*bar_map)(void *, std::uint8_t, void **);
  PLX_STATUS (*bar_unmap)(void *, void **);
  std::uint32_t (*pci_read)(std::uint8_t, std::uint8_t, std::uint8_t, std::uint16_t, PLX_STATUS *);
  PLX_STATUS (*pci_write)(std::uint8_t, std::uint8_t, std::uint8_t, std::uint16_t, std::uint32_t);
  PLX_STATUS (*interrupt_enable)(void *, const plx_interrupt *);
  PLX_STATUS (*interrupt_disable)(void *, const plx_interrupt *);
  PLX_STATUS (*notify_register)(void *, const plx_interrupt *, void *);
  PLX_STATUS (*notify_wait)(void *, void *, std::uint64_t);
  PLX_STATUS (*notify_status)(void *, void *, plx_interrupt *);
  PLX_STATUS (*notify_cancel)(void *, void *);
};

// Where each call is found: its export's name and its member.
struct sdk_export {
  const char *name;
  void **slot;
};

sdk_calls sdk{}; // written by attach only, before any operation reaches here

template <typename F> void **slot_of(F &member) {
  return reinterpret_cast<void **>(&member);
}

// The SDK exports each operation under its own name (plx_operations.h);
// sdk_calls keeps them in the list's order, with the SDK's own types.
const std::array<sdk_export, 15> exports = {{
#define SDK_EXPORT(result, name, member, parameters, arguments)                                    \
  {"PlxPci_" #name, slot_of(sdk.member)},
    PLX_OPERATIONS(SDK_EXPORT)
#undef SDK_EXPORT
}};
static_assert(sizeof(sdk_calls) == exports.size() * sizeof(void *));

// The optional export of an API library that models its devices in software
// (the suites' stand-in for the SDK): the window of its mappings and its
// register handlers. The SDK itself has none.
using soft_window_fn = void (*)(plx_mmio_window *window);
constexpr char SOFT_WINDOW_EXPORT[] = "quillbeam_soft_mmio_window";

constexpr std::size_t SDK_NOTIFY_OBJECT_SIZE = 20;
// The SDK's BAR record is the library's (28 bytes, its 64-bit fields on
// 4-byte boundaries); the SDK is handed room for one padded to 8 bytes too.
constexpr std::size_t SDK_BAR_PROP_ROOM = 32;
static_assert(sizeof(plx_bar_prop) <= SDK_BAR_PROP_ROOM);

constexpr int MAX_DEVICES = 256; // open device objects at a time
constexpr int MAX_NOTIFY = 4;    // registrations of one device at a time
constexpr std::uint32_t OPEN_TAG = 0x53444B31;
constexpr auto DETACH_WAIT = std::chrono::seconds(5);

// One registration: the SDK's notification object and who is using it.
struct sdk_notify {
  alignas(8) unsigned char object[SDK_NOTIFY_OBJECT_SIZE];
  std::uint32_t id;
  int users;      // calls under way on the object, plus one while registered
  bool cancelled; // waits and status reads fail from now on
  // A cancel is under way: the SDK may wake a waiter before the cancel's
  // own call returns, and that waiter's success is the cancel's too.
  int cancelling;
};

// One open device: the SDK's device object and the device's registrations.
struct sdk_device {
  void *object; // plx_loader_device_object_size bytes
  std::mutex lock;
  std::condition_variable idle; // a call on a registration ended
  sdk_notify *notify[MAX_NOTIFY];
};

void *library = nullptr;     // the loaded API library; attach and detach only
char library_name[128] = ""; // the name it was loaded by
bool soft_window = false;    // the library named a software window

std::mutex table_lock;
std::array<sdk_device *, MAX_DEVICES> devices{}; // table_lock
std::uint32_t next_notify_id = 1;                // table_lock

sdk_device *device_of(const plx_device_object *device) {
  if (!device || device->tag != OPEN_TAG) return nullptr;
  // The private area holds the address that the open put there, nothing else.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  return reinterpret_cast<sdk_device *>(device->backend_private[0]);
}

sdk_notify **notify_slot(sdk_device *dev, const plx_notify_object *event) {
  for (sdk_notify *&slot : dev->notify)
    if (slot && slot->id == event->id) return &slot;
  return nullptr;
}

// A registration's last user frees it. Device lock held.
void notify_release(sdk_device *dev, sdk_notify **slot) {
  if (--(*slot)->users > 0) {
    dev->idle.notify_all();
    return;
  }
  std::free(*slot);
  *slot = nullptr;
  dev->idle.notify_all();
}

// Runs `call` on a live registration, holding it for the call's length.
template <typename Call>
PLX_STATUS on_registration(plx_device_object *device, plx_notify_object *event, Call call) {
  sdk_device *dev = device_of(device);
  if (!dev || !event) return PLX_STATUS_NULL_PARAM;
  std::unique_lock<std::mutex> hold(dev->lock);
  sdk_notify **slot = notify_slot(dev, event);
  if (!slot) return PLX_STATUS_INVALID_OBJECT;
  if ((*slot)->cancelled) return PLX_STATUS_CANCELED;
  sdk_notify *reg = *slot;
  ++reg->users;
  hold.unlock();
  PLX_STATUS status = call(dev, reg);
  hold.lock();
  if (status == PLX_STATUS_OK && (reg->cancelled || reg->cancelling > 0))
    status = PLX_STATUS_CANCELED;
  notify_release(dev, notify_slot(dev, event));
  return status;
}

void device_free(sdk_device *dev) {
  for (sdk_notify *&slot : dev->notify) {
    std::free(slot);
    slot = nullptr;
  }
  std::free(dev->object);
  delete dev;
}

// ---- attach and detach ------------------------------------------------------

bool resolve_all(void *lib, const char *name, char *why, std::size_t why_size) {
  for (const sdk_export &e : exports) {
    *e.slot = plx_loader_symbol(lib, e.name);
    if (!*e.slot) {
      char reason[64];
      std::snprintf(reason, sizeof reason, "no %s in it", e.name);
      plx_name_with_reason(why, why_size, name, reason);
      return false;
    }
  }
  return true;
}

// A library loaded by an earlier attach under the same name is used again.
int try_library(const char *name, char *why, std::size_t why_size) {
  if (library && std::strcmp(library_name, name) == 0) return 0;
  char reason[160];
  void *lib = plx_loader_open(name, reason, sizeof reason);
  if (!lib) {
    plx_name_with_reason(why, why_size, name, reason);
    return -1;
  }
  sdk_calls previous = sdk;
  if (!resolve_all(lib, name, why, why_size)) {
    sdk = previous;
    plx_loader_close(lib);
    return -1;
  }
  library = lib;
  std::snprintf(library_name, sizeof library_name, "%s", name);
  return 0;
}

int sdk_attach(const char *settings, char *why, std::size_t why_size) {
  if (settings && *settings) {
    if (try_library(settings, why, why_size) != 0) return -1;
  } else {
    // Each name that fails adds its reason: the line names every one tried.
    int result = -1;
    std::size_t used = 0;
    for (const char *const *name = plx_loader_default_names; *name && result != 0; ++name) {
      result = try_library(*name, why + used, why_size - used);
      if (result != 0 && name[1]) {
        used = std::strlen(why);
        if (used + 2 < why_size) {
          std::memcpy(why + used, "; ", 3);
          used += 2;
        }
      }
    }
    if (result != 0) return -1;
  }
  if (auto soft =
          reinterpret_cast<soft_window_fn>(plx_loader_symbol(library, SOFT_WINDOW_EXPORT))) {
    plx_mmio_window window{};
    soft(&window);
    plx_mmio_window_set(window);
    soft_window = true;
  }
  std::snprintf(why, why_size, "%s", library_name);
  return 0;
}

// Cancels what is registered and waits, a bounded time, for the calls still
// under way; a registration that stays busy is left in place, not freed.
bool detach_device(sdk_device *dev) {
  std::unique_lock<std::mutex> hold(dev->lock);
  for (sdk_notify *&slot : dev->notify) {
    if (!slot || slot->cancelled) continue;
    sdk_notify *reg = slot;
    ++reg->users;
    ++reg->cancelling;
    hold.unlock();
    PLX_STATUS status = sdk.notify_cancel(dev->object, reg->object);
    hold.lock();
    --reg->cancelling;
    if (status == PLX_STATUS_OK) {
      reg->cancelled = true;
      --reg->users; // the registration's own hold
    }
    --reg->users;
  }
  bool quiet = dev->idle.wait_for(hold, DETACH_WAIT, [dev] {
    for (sdk_notify *slot : dev->notify)
      if (slot && slot->users > 0) return false;
    return true;
  });
  hold.unlock();
  if (!quiet) return false;
  sdk.device_close(dev->object);
  return true;
}

// The SDK's library stays loaded: on Windows this runs inside the loader's
// notification, where a library must not be freed, and a later attach finds
// it again.
void sdk_detach() {
  std::lock_guard<std::mutex> hold(table_lock);
  for (sdk_device *&dev : devices) {
    if (!dev) continue;
    if (detach_device(dev)) device_free(dev);
    dev = nullptr;
  }
  if (soft_window) plx_mmio_window_clear();
  soft_window = false;
}

// ---- the operations -----------------------------------------------------------

PLX_STATUS sdk_api_version(std::uint8_t *major, std::uint8_t *minor, std::uint8_t *revision) {
  return sdk.api_version(major, minor, revision);
}

PLX_STATUS sdk_device_find(plx_device_key *key, std::uint16_t device_number) {
  return sdk.device_find(key, device_number);
}

PLX_STATUS sdk_device_open(plx_device_key *key, plx_device_object *device) {
  if (!key || !device) return PLX_STATUS_NULL_PARAM;
  sdk_device *dev = new (std::nothrow) sdk_device{};
  if (!dev) return PLX_STATUS_INSUFFICIENT_RES;
  dev->object = std::calloc(1, plx_loader_device_object_size);
  std::unique_lock<std::mutex> hold(table_lock);
  sdk_device **slot = nullptr;
  for (sdk_device *&candidate : devices)
    if (!candidate) {
      slot = &candidate;
      break;
    }
  if (!dev->object || !slot) {
    hold.unlock();
    device_free(dev);
    return PLX_STATUS_INSUFFICIENT_RES;
  }
  *slot = dev;
  hold.unlock();
  PLX_STATUS status = sdk.device_open(key, dev->object);
  if (status != PLX_STATUS_OK) {
    hold.lock();
    *slot = nullptr;
    hold.unlock();
    device_free(dev);
    return status;
  }
  device->tag = OPEN_TAG;
  device->key = *key;
  device->backend_private[0] = reinterpret_cast<std::uintptr_t>(dev);
  return PLX_STATUS_OK;
}

// A device the SDK would not close keeps its object: the SDK may still use it.
PLX_STATUS sdk_device_close(plx_device_object *device) {
  sdk_device *dev = device_of(device);
  if (!dev) return PLX_STATUS_INVALID_OBJECT;
  PLX_STATUS status = sdk.device_close(dev->object);
  if (status != PLX_STATUS_OK) return status;
  {
    std::lock_guard<std::mutex> hold(table_lock);
    for (sdk_device *&slot : devices)
      if (slot == dev) slot = nullptr;
  }
  device->tag = 0;
  device->backend_private[0] = 0;
  device_free(dev);
  return PLX_STATUS_OK;
}

// The library maps regions below 4 GiB only, so a larger one is refused
// rather than cut short.
PLX_STATUS sdk_bar_properties(plx_device_object *device, std::uint8_t bar,
                              plx_bar_prop *properties) {
  sdk_device *dev = device_of(device);
  if (!dev || !properties) return PLX_STATUS_NULL_PARAM;
  alignas(8) unsigned char record[SDK_BAR_PROP_ROOM] = {};
  PLX_STATUS status = sdk.bar_properties(dev->object, bar, record);
  if (status != PLX_STATUS_OK) return status;
  plx_bar_prop found;
  std::memcpy(&found, record, sizeof found);
  if (found.size > 0xFFFFFFFFu) {
    std::fprintf(stderr,
                 "quillbeam: PLX SDK: BAR %u of PCI %02x:%02x.%x is 0x%llx bytes, larger than "
                 "the 4 GiB this library maps; refused\n",
                 bar, device->key.bus, device->key.slot, device->key.function,
                 static_cast<unsigned long long>(found.size));
    return PLX_STATUS_INVALID_SIZE;
  }
  *properties = found;
  return PLX_STATUS_OK;
}

PLX_STATUS sdk_bar_map(plx_device_object *device, std::uint8_t bar, void **address) {
  sdk_device *dev = device_of(device);
  if (!dev) return PLX_STATUS_INVALID_OBJECT;
  return sdk.bar_map(dev->object, bar, address);
}

// The SDK takes the address of the caller's pointer to the mapping, as every
// program that unmaps through it passes it, and may clear that pointer; the
// library's own pointer stays as it was, for the caller to clear.
PLX_STATUS sdk_bar_unmap(plx_device_object *device, void *address) {
  sdk_device *dev = device_of(device);
  if (!dev) return PLX_STATUS_INVALID_OBJECT;
  void *mapping = address;
  return sdk.bar_unmap(dev->object, &mapping);
}

std::uint32_t sdk_pci_read(std::uint8_t bus, std::uint8_t slot, std::uint8_t function,
                           std::uint16_t offset, PLX_STATUS *status) {
  PLX_STATUS local = PLX_STATUS_FAILED;
  std::uint32_t value = sdk.pci_read(bus, slot, function, offset, &local);
  if (status) *status = local;
  return local == PLX_STATUS_OK ? value : PLX_READ_FAILED;
}

PLX_STATUS sdk_pci_write(std::uint8_t bus, std::uint8_t slot, std::uint8_t function,
                         std::uint16_t offset, std::uint32_t value) {
  return sdk.pci_write(bus, slot, function, offset, value);
}

PLX_STATUS sdk_interrupt_enable(plx_device_object *device, const plx_interrupt *sources) {
  sdk_device *dev = device_of(device);
  if (!dev) return PLX_STATUS_INVALID_OBJECT;
  return sdk.interrupt_enable(dev->object, sources);
}

PLX_STATUS sdk_interrupt_disable(plx_device_object *device, const plx_interrupt *sources) {
  sdk_device *dev = device_of(device);
  if (!dev) return PLX_STATUS_INVALID_OBJECT;
  return sdk.interrupt_disable(dev->object, sources);
}

PLX_STATUS sdk_notify_register(plx_device_object *device, const plx_interrupt *sources,
                               plx_notify_object *event) {
  sdk_device *dev = device_of(device);
  if (!dev || !event) return PLX_STATUS_NULL_PARAM;
  auto *reg = static_cast<sdk_notify *>(std::calloc(1, sizeof(sdk_notify)));
  if (!reg) return PLX_STATUS_INSUFFICIENT_RES;
  PLX_STATUS status = sdk.notify_register(dev->object, sources, reg->object);
  if (status != PLX_STATUS_OK) {
    std::free(reg);
    return status;
  }
  {
    std::lock_guard<std::mutex> ids(table_lock);
    reg->id = next_notify_id++;
    if (next_notify_id == 0) next_notify_id = 1;
  }
  reg->users = 1;
  std::lock_guard<std::mutex> hold(dev->lock);
  for (sdk_notify *&slot : dev->notify) {
    if (slot) continue;
    slot = reg;
    event->tag = OPEN_TAG;
    event->id = reg->id;
    event->backend_private[0] = reinterpret_cast<std::uintptr_t>(reg);
    return PLX_STATUS_OK;
  }
  sdk.notify_cancel(dev->object, reg->object);
  std::free(reg);
  return PLX_STATUS_INSUFFICIENT_RES;
}

PLX_STATUS sdk_notify_wait(plx_device_object *device, plx_notify_object *event,
                           std::uint64_t timeout_ms) {
  return on_registration(device, event, [timeout_ms](sdk_device *dev, sdk_notify *reg) {
    return sdk.notify_wait(dev->object, reg->object, timeout_ms);
  });
}

PLX_STATUS sdk_notify_status(plx_device_object *device, plx_notify_object *event,
                             plx_interrupt *fired) {
  return on_registration(device, event, [fired](sdk_device *dev, sdk_notify *reg) {
    return sdk.notify_status(dev->object, reg->object, fired);
  });
}

// A successful cancel ends the registration; its object goes with the last
// call still under way on it.
PLX_STATUS sdk_notify_cancel(plx_device_object *device, plx_notify_object *event) {
  sdk_device *dev = device_of(device);
  if (!dev || !event) return PLX_STATUS_NULL_PARAM;
  std::unique_lock<std::mutex> hold(dev->lock);
  sdk_notify **slot = notify_slot(dev, event);
  if (!slot || (*slot)->cancelled) return PLX_STATUS_INVALID_OBJECT;
  sdk_notify *reg = *slot;
  ++reg->users;
  ++reg->cancelling;
  hold.unlock();
  PLX_STATUS status = sdk.notify_cancel(dev->object, reg->object);
  hold.lock();
  --reg->cancelling;
  slot = notify_slot(dev, event);
  if (status == PLX_STATUS_OK) {
    reg->cancelled = true;
    --reg->users; // the registration's own hold
  }
  notify_release(dev, slot);
  return status;
}

} // namespace

// Each operation is sdk_ and its member.
const plx_backend plx_backend_sdk = {.name = "sdk",
                                     .default_settings = "",
                                     .preset = nullptr,
                                     .attach = sdk_attach,
                                     .detach = sdk_detach,
#define SDK_MEMBER(result, name, member, parameters, arguments) .member = sdk_##member,
                                     PLX_OPERATIONS(SDK_MEMBER)
#undef SDK_MEMBER
};

bool sdk_fork_try_lock() {
  return table_lock.try_lock();
}

void sdk_fork_unlock() {
  table_lock.unlock();
}

// In the child, whose only thread holds none of them: a device's lock held
// at the fork by another thread of the parent is made anew.
void sdk_fork_renew() {
  for (sdk_device *dev : devices) {
    if (!dev) continue;
    new (&dev->lock) std::mutex;
    new (&dev->idle) std::condition_variable;
  }
}
