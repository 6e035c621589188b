// The stand-in's calls in plain C++ types, for the file that exports them
// under the SDK's names (which the library's own PLX declarations also use).
#pragma once

#include <cstdint>

// Passes objects, keys and interrupt sources as untyped pointers, which are cast back only behind
// these calls. A device object filled by the open is the ticket for the bar, interrupt and
// notification calls until the close; a notification object works only together with the device it
// was registered on. The quillbeam_ calls set or read state shared by the whole library rather
// than by one device.
struct plx_mmio_window;

namespace sdk_double {
int PlxPci_ApiVersion(std::uint8_t *major, std::uint8_t *minor, std::uint8_t *revision);
int PlxPci_DeviceFind(void *key, std::uint16_t device_number);
// The object must stay at its address, unchanged, until the close: later calls look it up by
// address, so a copy elsewhere is refused.
int PlxPci_DeviceOpen(void *key, void *object);
int PlxPci_DeviceClose(void *object);
int PlxPci_PciBarProperties(void *object, std::uint8_t bar, void *record);
int PlxPci_PciBarMap(void *object, std::uint8_t bar, void **address);
int PlxPci_PciBarUnmap(void *object, void **address);
std::uint32_t PlxPci_PciRegisterRead(std::uint8_t bus, std::uint8_t slot, std::uint8_t function,
                                     std::uint16_t offset, int *status);
int PlxPci_PciRegisterWrite(std::uint8_t bus, std::uint8_t slot, std::uint8_t function,
                            std::uint16_t offset, std::uint32_t value);
int PlxPci_InterruptEnable(void *object, const void *sources);
int PlxPci_InterruptDisable(void *object, const void *sources);
int PlxPci_NotificationRegisterFor(void *object, const void *sources, void *event);
int PlxPci_NotificationWait(void *object, void *event, std::uint64_t timeout_ms);
int PlxPci_NotificationStatus(void *object, void *event, void *fired);
int PlxPci_NotificationCancel(void *object, void *event);
void quillbeam_soft_mmio_window(plx_mmio_window *window);
void quillbeam_sdk_double_bar_high(unsigned high);
void quillbeam_sdk_double_find_every(int on);
int quillbeam_sdk_double_faults();
void quillbeam_sdk_double_longest_wait(long long ms);
void quillbeam_sdk_double_waits(int *now, int *cut_short);
} // namespace sdk_double
