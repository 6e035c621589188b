// The 9056 driver core: the PlxPci_ operations of plx_backend.h over a
// device port (plx9056_port.h), for backends that have no PLX kernel driver
// behind them.
//
// A backend built on the core fills its plx_backend table with
// plx9056_backend(): its own attach, detach, preset and version query, and
// the core's operations for the rest. Its attach ends with
// plx9056_attach(provider) and its detach begins with plx9056_detach().
// Only one backend is attached at a time, so the core serves one provider.
#pragma once

#include "platform/plx/plx9056/plx9056_port.h"
#include "platform/plx/plx_backend.h"

// Serves `provider` from now on. Attach lock held; no device is open.
void plx9056_attach(const plx9056_provider *provider);

// Closes everything the process left open: wakes every waiter with
// PLX_STATUS_CANCELED and waits until none is left inside the core,
// unmaps every mapping and closes every port. Attach lock held.
void plx9056_detach();

// The operations, with the contract of plx_backend.h.
PLX_STATUS plx9056_device_find(plx_device_key *key, std::uint16_t device_number);
PLX_STATUS plx9056_device_open(plx_device_key *key, plx_device_object *object);
PLX_STATUS plx9056_device_close(plx_device_object *object);
PLX_STATUS plx9056_bar_properties(plx_device_object *object, std::uint8_t bar,
                                  plx_bar_prop *properties);
PLX_STATUS plx9056_bar_map(plx_device_object *object, std::uint8_t bar, void **address);
PLX_STATUS plx9056_bar_unmap(plx_device_object *object, void *address);
std::uint32_t plx9056_pci_read(std::uint8_t bus, std::uint8_t slot, std::uint8_t function,
                               std::uint16_t offset, PLX_STATUS *status);
PLX_STATUS plx9056_pci_write(std::uint8_t bus, std::uint8_t slot, std::uint8_t function,
                             std::uint16_t offset, std::uint32_t value);
PLX_STATUS plx9056_interrupt_enable(plx_device_object *object, const plx_interrupt *sources);
PLX_STATUS plx9056_interrupt_disable(plx_device_object *object, const plx_interrupt *sources);
PLX_STATUS plx9056_notify_register(plx_device_object *object, const plx_interrupt *sources,
                                   plx_notify_object *event);
PLX_STATUS plx9056_notify_wait(plx_device_object *object, plx_notify_object *event,
                               std::uint64_t timeout_ms);
PLX_STATUS plx9056_notify_status(plx_device_object *object, plx_notify_object *event,
                                 plx_interrupt *fired);
PLX_STATUS plx9056_notify_cancel(plx_device_object *object, plx_notify_object *event);

// A backend's table: the backend's own members and the core's operations.
constexpr plx_backend
plx9056_backend(const char *name, const char *default_settings, bool (*preset)(),
                int (*attach)(const char *, char *, std::size_t), void (*detach)(),
                PLX_STATUS (*api_version)(std::uint8_t *, std::uint8_t *, std::uint8_t *)) {
  return plx_backend{
      .name = name,
      .default_settings = default_settings,
      .preset = preset,
      .attach = attach,
      .detach = detach,
      .api_version = api_version,
      .device_find = plx9056_device_find,
      .device_open = plx9056_device_open,
      .device_close = plx9056_device_close,
      .bar_properties = plx9056_bar_properties,
      .bar_map = plx9056_bar_map,
      .bar_unmap = plx9056_bar_unmap,
      .pci_read = plx9056_pci_read,
      .pci_write = plx9056_pci_write,
      .interrupt_enable = plx9056_interrupt_enable,
      .interrupt_disable = plx9056_interrupt_disable,
      .notify_register = plx9056_notify_register,
      .notify_wait = plx9056_notify_wait,
      .notify_status = plx9056_notify_status,
      .notify_cancel = plx9056_notify_cancel,
  };
}
