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

// The operations a driver serves (plx_operations.h), named plx9056_ and
// the member, with the contract of plx_backend.h.
#define PLX9056_DECLARE(result, name, member, parameters, arguments)                               \
  result plx9056_##member parameters;
PLX_DRIVER_OPERATIONS(PLX9056_DECLARE)
#undef PLX9056_DECLARE

// A backend's table: the backend's own members and the core's operations.
constexpr plx_backend
plx9056_backend(const char *name, const char *default_settings, bool (*preset)(),
                int (*attach)(const char *, char *, std::size_t), void (*detach)(),
                PLX_STATUS (*api_version)(std::uint8_t *, std::uint8_t *, std::uint8_t *)) {
  return plx_backend{.name = name,
                     .default_settings = default_settings,
                     .preset = preset,
                     .attach = attach,
                     .detach = detach,
                     .api_version = api_version,
#define PLX9056_MEMBER(result, name, member, parameters, arguments) .member = plx9056_##member,
                     PLX_DRIVER_OPERATIONS(PLX9056_MEMBER)
#undef PLX9056_MEMBER
  };
}
