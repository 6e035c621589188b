// The "no driver" backend: the machine has the PLX SDK library but no PLX
// kernel driver. The version query works (it needs only the library); every
// operation that would need the driver answers PLX_STATUS_NO_DRIVER, so an
// application learns that there is no hardware instead of driving a board
// that is not there.
#include "platform/plx/plx_backend.h"

namespace {

// The value the backend table requires from a failed configuration read. A register could hold the
// same bits, so the status is what tells the two apart.
constexpr std::uint32_t READ_FAILED = 0xFFFFFFFF;

// All three pointers are checked before the first store, so a null one leaves the others
// unwritten.
PLX_STATUS none_api_version(std::uint8_t *major, std::uint8_t *minor, std::uint8_t *revision) {
  if (!major || !minor || !revision) return PLX_STATUS_NULL_PARAM;
  *major = PLX_API_MAJOR;
  *minor = PLX_API_MINOR;
  *revision = PLX_API_REVISION;
  return PLX_STATUS_OK;
}

// Leaves the key as it was. The status differs from the one for "no such match", so a search from
// device 0 can tell a missing driver from an empty bus.
PLX_STATUS none_device_find(plx_device_key *, std::uint16_t) {
  return PLX_STATUS_NO_DRIVER;
}

// No open succeeds, so no device object is ever filled here; the operations below ignore their
// arguments, null ones included.
PLX_STATUS none_device_open(plx_device_key *, plx_device_object *) {
  return PLX_STATUS_NO_DRIVER;
}

PLX_STATUS none_device_close(plx_device_object *) {
  return PLX_STATUS_NO_DRIVER;
}

PLX_STATUS none_bar_properties(plx_device_object *, std::uint8_t, plx_bar_prop *) {
  return PLX_STATUS_NO_DRIVER;
}

PLX_STATUS none_bar_map(plx_device_object *, std::uint8_t, void **) {
  return PLX_STATUS_NO_DRIVER;
}

PLX_STATUS none_bar_unmap(plx_device_object *, void *) {
  return PLX_STATUS_NO_DRIVER;
}

std::uint32_t none_pci_read(std::uint8_t, std::uint8_t, std::uint8_t, std::uint16_t,
                            PLX_STATUS *status) {
  if (status) *status = PLX_STATUS_NO_DRIVER;
  return READ_FAILED;
}

PLX_STATUS none_pci_write(std::uint8_t, std::uint8_t, std::uint8_t, std::uint16_t, std::uint32_t) {
  return PLX_STATUS_NO_DRIVER;
}

// Serves both interrupt_enable and interrupt_disable, which share a signature.
PLX_STATUS none_interrupt(plx_device_object *, const plx_interrupt *) {
  return PLX_STATUS_NO_DRIVER;
}

PLX_STATUS none_notify_register(plx_device_object *, const plx_interrupt *, plx_notify_object *) {
  return PLX_STATUS_NO_DRIVER;
}

// Returns at once whatever the time-out, even an unlimited one, so detach has no waiter to wake.
PLX_STATUS none_notify_wait(plx_device_object *, plx_notify_object *, std::uint64_t) {
  return PLX_STATUS_NO_DRIVER;
}

PLX_STATUS none_notify_status(plx_device_object *, plx_notify_object *, plx_interrupt *) {
  return PLX_STATUS_NO_DRIVER;
}

PLX_STATUS none_notify_cancel(plx_device_object *, plx_notify_object *) {
  return PLX_STATUS_NO_DRIVER;
}

// Accepts any settings, null included, and leaves `why` untouched.
int none_attach(const char *, char *, std::size_t) {
  return 0;
}

} // namespace

// Every operation is filled in because a null member would answer PLX_STATUS_UNSUPPORTED instead
// of PLX_STATUS_NO_DRIVER. Only the optional preset and detach are null: there is no state to
// configure or release.
const plx_backend plx_backend_none = {
    .name = "none",
    .default_settings = "",
    .preset = nullptr,
    .attach = none_attach,
    .detach = nullptr,
    .api_version = none_api_version,
    .device_find = none_device_find,
    .device_open = none_device_open,
    .device_close = none_device_close,
    .bar_properties = none_bar_properties,
    .bar_map = none_bar_map,
    .bar_unmap = none_bar_unmap,
    .pci_read = none_pci_read,
    .pci_write = none_pci_write,
    .interrupt_enable = none_interrupt,
    .interrupt_disable = none_interrupt,
    .notify_register = none_notify_register,
    .notify_wait = none_notify_wait,
    .notify_status = none_notify_status,
    .notify_cancel = none_notify_cancel,
};
