// The fifteen PlxPci_ operations, once. Each entry is
//
//   X(result, Name, member, (parameters), (arguments))
//
// `Name` follows "PlxPci_" in the library's entry point and in the export
// of the SDK's own library; `member` is the operation's member in a
// backend's table (plx_backend.h, where each is documented); `arguments`
// are the parameters' names, for a call that passes them on. From this list
// come the entry points' declarations (plx.h), the backend table's members,
// the dispatch with its counts and fault plans (plx_api.cpp), the driver
// core's operations (plx9056_core.h), the "no driver" backend and the
// names the SDK's library is searched for.
//
// Every operation returns a status (PLX_STATUS_OK on success) except the
// configuration read, which returns the value and stores the status
// through its last parameter.
#pragma once

// The operations a driver serves: all but the version query, which is the
// SDK library's own.
#define PLX_DRIVER_OPERATIONS(X)                                                                   \
  X(PLX_STATUS, DeviceFind, device_find, (plx_device_key * key, std::uint16_t device_number),      \
    (key, device_number))                                                                          \
  X(PLX_STATUS, DeviceOpen, device_open, (plx_device_key * key, plx_device_object * device),       \
    (key, device))                                                                                 \
  X(PLX_STATUS, DeviceClose, device_close, (plx_device_object * device), (device))                 \
  X(PLX_STATUS, PciBarProperties, bar_properties,                                                  \
    (plx_device_object * device, std::uint8_t bar, plx_bar_prop * properties),                     \
    (device, bar, properties))                                                                     \
  X(PLX_STATUS, PciBarMap, bar_map,                                                                \
    (plx_device_object * device, std::uint8_t bar, void **address), (device, bar, address))        \
  X(PLX_STATUS, PciBarUnmap, bar_unmap, (plx_device_object * device, void *address),               \
    (device, address))                                                                             \
  X(std::uint32_t, PciRegisterRead, pci_read,                                                      \
    (std::uint8_t bus, std::uint8_t slot, std::uint8_t function, std::uint16_t offset,             \
     PLX_STATUS * status),                                                                         \
    (bus, slot, function, offset, status))                                                         \
  X(PLX_STATUS, PciRegisterWrite, pci_write,                                                       \
    (std::uint8_t bus, std::uint8_t slot, std::uint8_t function, std::uint16_t offset,             \
     std::uint32_t value),                                                                         \
    (bus, slot, function, offset, value))                                                          \
  X(PLX_STATUS, InterruptEnable, interrupt_enable,                                                 \
    (plx_device_object * device, const plx_interrupt *sources), (device, sources))                 \
  X(PLX_STATUS, InterruptDisable, interrupt_disable,                                               \
    (plx_device_object * device, const plx_interrupt *sources), (device, sources))                 \
  X(PLX_STATUS, NotificationRegisterFor, notify_register,                                          \
    (plx_device_object * device, const plx_interrupt *sources, plx_notify_object *event),          \
    (device, sources, event))                                                                      \
  X(PLX_STATUS, NotificationWait, notify_wait,                                                     \
    (plx_device_object * device, plx_notify_object * event, std::uint64_t timeout_ms),             \
    (device, event, timeout_ms))                                                                   \
  X(PLX_STATUS, NotificationStatus, notify_status,                                                 \
    (plx_device_object * device, plx_notify_object * event, plx_interrupt * fired),                \
    (device, event, fired))                                                                        \
  X(PLX_STATUS, NotificationCancel, notify_cancel,                                                 \
    (plx_device_object * device, plx_notify_object * event), (device, event))

#define PLX_OPERATIONS(X)                                                                          \
  X(PLX_STATUS, ApiVersion, api_version,                                                           \
    (std::uint8_t * major, std::uint8_t * minor, std::uint8_t * revision),                         \
    (major, minor, revision))                                                                      \
  PLX_DRIVER_OPERATIONS(X)
