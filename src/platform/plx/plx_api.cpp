// The PlxPci_ entry points: count the call, apply an armed fault plan, and
// hand the call to the backend chosen when the library attached to the
// driver. Also the choice itself, from a simulator configuration made in
// this process or from QUILLBEAM_PLX.
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/plx/plx.h"
#include "platform/plx/plx_backend.h"

namespace {

enum plx_op : int {
  OP_API_VERSION,
  OP_DEVICE_FIND,
  OP_DEVICE_OPEN,
  OP_DEVICE_CLOSE,
  OP_BAR_PROPERTIES,
  OP_BAR_MAP,
  OP_BAR_UNMAP,
  OP_PCI_READ,
  OP_PCI_WRITE,
  OP_INTERRUPT_ENABLE,
  OP_INTERRUPT_DISABLE,
  OP_NOTIFY_REGISTER,
  OP_NOTIFY_WAIT,
  OP_NOTIFY_STATUS,
  OP_NOTIFY_CANCEL,
  OP_COUNT
};

constexpr std::array<const char *, OP_COUNT> op_names = {
    "PlxPci_ApiVersion",       "PlxPci_DeviceFind",         "PlxPci_DeviceOpen",
    "PlxPci_DeviceClose",      "PlxPci_PciBarProperties",   "PlxPci_PciBarMap",
    "PlxPci_PciBarUnmap",      "PlxPci_PciRegisterRead",    "PlxPci_PciRegisterWrite",
    "PlxPci_InterruptEnable",  "PlxPci_InterruptDisable",   "PlxPci_NotificationRegisterFor",
    "PlxPci_NotificationWait", "PlxPci_NotificationStatus", "PlxPci_NotificationCancel",
};

constexpr int EBUSY_RESULT = -16;
constexpr int EINVAL_RESULT = -22;
constexpr std::uint32_t READ_FAILED = 0xFFFFFFFF;

// Backends QUILLBEAM_PLX can name; without one, or when it cannot start,
// there is no driver.
constexpr std::array<const plx_backend *, 1> named_backends = {&plx_backend_sim};

// A fault plan: let `skip` calls through, then fail `left` calls (-1: all).
struct fault_plan {
  int skip;
  int left;
  PLX_STATUS status;
};

std::array<std::atomic<int>, OP_COUNT> call_counts{};
std::array<std::atomic<bool>, OP_COUNT> plan_armed{};
std::array<fault_plan, OP_COUNT> plans{};
std::mutex plan_lock;

std::mutex attach_lock;
bool attached = false; // guarded by attach_lock
std::atomic<const plx_backend *> current{&plx_backend_none};

int op_by_name(const char *name) {
  if (!name) return -1;
  for (int op = 0; op < OP_COUNT; ++op)
    if (std::strcmp(op_names[op], name) == 0) return op;
  return -1;
}

// Counts the call; true (with the status) when a fault plan fails it.
bool injected(plx_op op, PLX_STATUS *status) {
  call_counts[op].fetch_add(1, std::memory_order_relaxed);
  if (!plan_armed[op].load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> hold(plan_lock);
  fault_plan &plan = plans[op];
  if (!plan_armed[op].load(std::memory_order_relaxed)) return false;
  if (plan.skip > 0) {
    --plan.skip;
    return false;
  }
  *status = plan.status;
  if (plan.left > 0 && --plan.left == 0) plan_armed[op].store(false, std::memory_order_release);
  return true;
}

const plx_backend *backend() {
  return current.load(std::memory_order_acquire);
}

// Splits "name[:settings]" and starts the named backend; null when the
// value names none or the backend cannot start (the reason in `why`).
const plx_backend *backend_from_setting(const char *value, char *why, std::size_t why_size) {
  const char *colon = std::strchr(value, ':');
  std::size_t name_length = colon ? static_cast<std::size_t>(colon - value) : std::strlen(value);
  for (const plx_backend *candidate : named_backends) {
    if (std::strlen(candidate->name) != name_length ||
        std::strncmp(candidate->name, value, name_length) != 0)
      continue;
    const char *settings = colon ? colon + 1 : candidate->default_settings;
    return candidate->attach(settings, why, why_size) == 0 ? candidate : nullptr;
  }
  std::snprintf(why, why_size, "not a known PLX backend (use sim or sim:LIST)");
  return nullptr;
}

} // namespace

// ---- attach and detach -------------------------------------------------------

void plx_driver_attach() {
  std::lock_guard<std::mutex> hold(attach_lock);
  if (attached) return;
  const plx_backend *chosen = nullptr;
  char why[160] = "";
  for (const plx_backend *candidate : named_backends) {
    if (candidate->preset && candidate->preset() &&
        candidate->attach(nullptr, why, sizeof why) == 0) {
      chosen = candidate;
      break;
    }
  }
  if (!chosen) {
    const char *value = std::getenv("QUILLBEAM_PLX");
    if (value && *value) {
      chosen = backend_from_setting(value, why, sizeof why);
      if (!chosen)
        std::fprintf(stderr, "quillbeam: QUILLBEAM_PLX=\"%s\": %s; no PLX driver in use\n", value,
                     why);
    }
  }
  current.store(chosen ? chosen : &plx_backend_none, std::memory_order_release);
  attached = true;
}

void plx_driver_detach() {
  std::lock_guard<std::mutex> hold(attach_lock);
  if (!attached) return;
  const plx_backend *was = backend();
  current.store(&plx_backend_none, std::memory_order_release);
  if (was->detach) was->detach();
  attached = false;
}

int plx_while_detached(int (*change)(void *context), void *context) {
  std::lock_guard<std::mutex> hold(attach_lock);
  if (attached) return EBUSY_RESULT;
  return change(context);
}

// ---- call counts and fault plans ------------------------------------------

int plx_call_count(const char *operation) {
  int op = op_by_name(operation);
  if (op < 0) return EINVAL_RESULT;
  return call_counts[op].load(std::memory_order_relaxed);
}

void plx_calls_reset() {
  for (auto &count : call_counts)
    count.store(0, std::memory_order_relaxed);
}

int plx_fault_plan(const char *operation, int nth, int count, PLX_STATUS status) {
  int op = op_by_name(operation);
  if (op < 0) return EINVAL_RESULT;
  std::lock_guard<std::mutex> hold(plan_lock);
  if (status == PLX_STATUS_OK) {
    plan_armed[op].store(false, std::memory_order_release);
    plans[op] = {};
    return 0;
  }
  if (nth < 1 || count == 0 || count < -1 || status < PLX_STATUS_FAILED ||
      status > PLX_STATUS_RSVD_LAST_ERROR)
    return EINVAL_RESULT;
  plans[op] = {nth - 1, count, status};
  plan_armed[op].store(true, std::memory_order_release);
  return 0;
}

void plx_faults_reset() {
  std::lock_guard<std::mutex> hold(plan_lock);
  for (int op = 0; op < OP_COUNT; ++op) {
    plan_armed[op].store(false, std::memory_order_release);
    plans[op] = {};
  }
}

// ---- the operations -----------------------------------------------------------

PLX_STATUS PlxPci_ApiVersion(std::uint8_t *major, std::uint8_t *minor, std::uint8_t *revision) {
  PLX_STATUS status;
  if (injected(OP_API_VERSION, &status)) return status;
  const plx_backend *b = backend();
  return b->api_version ? b->api_version(major, minor, revision) : PLX_STATUS_UNSUPPORTED;
}

PLX_STATUS PlxPci_DeviceFind(plx_device_key *key, std::uint16_t device_number) {
  PLX_STATUS status;
  if (injected(OP_DEVICE_FIND, &status)) return status;
  const plx_backend *b = backend();
  return b->device_find ? b->device_find(key, device_number) : PLX_STATUS_UNSUPPORTED;
}

PLX_STATUS PlxPci_DeviceOpen(plx_device_key *key, plx_device_object *device) {
  PLX_STATUS status;
  if (injected(OP_DEVICE_OPEN, &status)) return status;
  const plx_backend *b = backend();
  return b->device_open ? b->device_open(key, device) : PLX_STATUS_UNSUPPORTED;
}

PLX_STATUS PlxPci_DeviceClose(plx_device_object *device) {
  PLX_STATUS status;
  if (injected(OP_DEVICE_CLOSE, &status)) return status;
  const plx_backend *b = backend();
  return b->device_close ? b->device_close(device) : PLX_STATUS_UNSUPPORTED;
}

PLX_STATUS PlxPci_PciBarProperties(plx_device_object *device, std::uint8_t bar,
                                   plx_bar_prop *properties) {
  PLX_STATUS status;
  if (injected(OP_BAR_PROPERTIES, &status)) return status;
  const plx_backend *b = backend();
  return b->bar_properties ? b->bar_properties(device, bar, properties) : PLX_STATUS_UNSUPPORTED;
}

PLX_STATUS PlxPci_PciBarMap(plx_device_object *device, std::uint8_t bar, void **address) {
  PLX_STATUS status;
  if (injected(OP_BAR_MAP, &status)) return status;
  const plx_backend *b = backend();
  return b->bar_map ? b->bar_map(device, bar, address) : PLX_STATUS_UNSUPPORTED;
}

PLX_STATUS PlxPci_PciBarUnmap(plx_device_object *device, void *address) {
  PLX_STATUS status;
  if (injected(OP_BAR_UNMAP, &status)) return status;
  const plx_backend *b = backend();
  return b->bar_unmap ? b->bar_unmap(device, address) : PLX_STATUS_UNSUPPORTED;
}

std::uint32_t PlxPci_PciRegisterRead(std::uint8_t bus, std::uint8_t slot, std::uint8_t function,
                                     std::uint16_t offset, PLX_STATUS *status) {
  PLX_STATUS failure;
  if (injected(OP_PCI_READ, &failure)) {
    if (status) *status = failure;
    return READ_FAILED;
  }
  const plx_backend *b = backend();
  if (!b->pci_read) {
    if (status) *status = PLX_STATUS_UNSUPPORTED;
    return READ_FAILED;
  }
  return b->pci_read(bus, slot, function, offset, status);
}

PLX_STATUS PlxPci_PciRegisterWrite(std::uint8_t bus, std::uint8_t slot, std::uint8_t function,
                                   std::uint16_t offset, std::uint32_t value) {
  PLX_STATUS status;
  if (injected(OP_PCI_WRITE, &status)) return status;
  const plx_backend *b = backend();
  return b->pci_write ? b->pci_write(bus, slot, function, offset, value) : PLX_STATUS_UNSUPPORTED;
}

PLX_STATUS PlxPci_InterruptEnable(plx_device_object *device, const plx_interrupt *sources) {
  PLX_STATUS status;
  if (injected(OP_INTERRUPT_ENABLE, &status)) return status;
  const plx_backend *b = backend();
  return b->interrupt_enable ? b->interrupt_enable(device, sources) : PLX_STATUS_UNSUPPORTED;
}

PLX_STATUS PlxPci_InterruptDisable(plx_device_object *device, const plx_interrupt *sources) {
  PLX_STATUS status;
  if (injected(OP_INTERRUPT_DISABLE, &status)) return status;
  const plx_backend *b = backend();
  return b->interrupt_disable ? b->interrupt_disable(device, sources) : PLX_STATUS_UNSUPPORTED;
}

PLX_STATUS PlxPci_NotificationRegisterFor(plx_device_object *device, const plx_interrupt *sources,
                                          plx_notify_object *event) {
  PLX_STATUS status;
  if (injected(OP_NOTIFY_REGISTER, &status)) return status;
  const plx_backend *b = backend();
  return b->notify_register ? b->notify_register(device, sources, event) : PLX_STATUS_UNSUPPORTED;
}

PLX_STATUS PlxPci_NotificationWait(plx_device_object *device, plx_notify_object *event,
                                   std::uint64_t timeout_ms) {
  PLX_STATUS status;
  if (injected(OP_NOTIFY_WAIT, &status)) return status;
  const plx_backend *b = backend();
  return b->notify_wait ? b->notify_wait(device, event, timeout_ms) : PLX_STATUS_UNSUPPORTED;
}

PLX_STATUS PlxPci_NotificationStatus(plx_device_object *device, plx_notify_object *event,
                                     plx_interrupt *fired) {
  PLX_STATUS status;
  if (injected(OP_NOTIFY_STATUS, &status)) return status;
  const plx_backend *b = backend();
  return b->notify_status ? b->notify_status(device, event, fired) : PLX_STATUS_UNSUPPORTED;
}

PLX_STATUS PlxPci_NotificationCancel(plx_device_object *device, plx_notify_object *event) {
  PLX_STATUS status;
  if (injected(OP_NOTIFY_CANCEL, &status)) return status;
  const plx_backend *b = backend();
  return b->notify_cancel ? b->notify_cancel(device, event) : PLX_STATUS_UNSUPPORTED;
}
