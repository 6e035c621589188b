// The stand-in's exports: the SDK's fifteen calls under their own names,
// cdecl, and the calls of its own. Nothing else is seen from here.
#include "quillbeam/dil.h"
#include "sdk_double/sdk_double.h"

// Forwards each exported C call, with its arguments and result unchanged, to the function of the
// same name in sdk_double. The macro gives the unmangled name that a symbol lookup at run time
// needs, and each definition adds the calling convention. No state, lock or check lives here: null
// pointers and objects are judged by the function called.
#define DOUBLE_API extern "C" QUILLBEAM_API

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;

DOUBLE_API int QUILLBEAM_CALL PlxPci_ApiVersion(u8 *major, u8 *minor, u8 *revision) {
  // The sdk_double:: prefix matters in every wrapper: without it the name would mean the wrapper
  // itself, which would recurse without end.
  return sdk_double::PlxPci_ApiVersion(major, minor, revision);
}
DOUBLE_API int QUILLBEAM_CALL PlxPci_DeviceFind(void *key, u16 number) {
  return sdk_double::PlxPci_DeviceFind(key, number);
}
DOUBLE_API int QUILLBEAM_CALL PlxPci_DeviceOpen(void *key, void *object) {
  return sdk_double::PlxPci_DeviceOpen(key, object);
}
DOUBLE_API int QUILLBEAM_CALL PlxPci_DeviceClose(void *object) {
  return sdk_double::PlxPci_DeviceClose(object);
}
DOUBLE_API int QUILLBEAM_CALL PlxPci_PciBarProperties(void *object, u8 bar, void *record) {
  return sdk_double::PlxPci_PciBarProperties(object, bar, record);
}
DOUBLE_API int QUILLBEAM_CALL PlxPci_PciBarMap(void *object, u8 bar, void **address) {
  return sdk_double::PlxPci_PciBarMap(object, bar, address);
}
DOUBLE_API int QUILLBEAM_CALL PlxPci_PciBarUnmap(void *object, void **address) {
  // A good unmap nulls the caller's pointer, so a second one through it finds no mapping and
  // counts as a fault.
  return sdk_double::PlxPci_PciBarUnmap(object, address);
}
DOUBLE_API u32 QUILLBEAM_CALL PlxPci_PciRegisterRead(u8 bus, u8 slot, u8 function, u16 offset,
                                                     int *status) {
  // Addressed by bus, slot and function, so it takes no device object; the return value is the
  // register's, and the outcome goes through status.
  return sdk_double::PlxPci_PciRegisterRead(bus, slot, function, offset, status);
}
DOUBLE_API int QUILLBEAM_CALL PlxPci_PciRegisterWrite(u8 bus, u8 slot, u8 function, u16 offset,
                                                      u32 value) {
  return sdk_double::PlxPci_PciRegisterWrite(bus, slot, function, offset, value);
}
DOUBLE_API int QUILLBEAM_CALL PlxPci_InterruptEnable(void *object, const void *sources) {
  return sdk_double::PlxPci_InterruptEnable(object, sources);
}
DOUBLE_API int QUILLBEAM_CALL PlxPci_InterruptDisable(void *object, const void *sources) {
  return sdk_double::PlxPci_InterruptDisable(object, sources);
}
DOUBLE_API int QUILLBEAM_CALL PlxPci_NotificationRegisterFor(void *object, const void *sources,
                                                             void *event) {
  return sdk_double::PlxPci_NotificationRegisterFor(object, sources, event);
}
DOUBLE_API int QUILLBEAM_CALL PlxPci_NotificationWait(void *object, void *event,
                                                      std::uint64_t timeout_ms) {
  // With a longest wait of 50, a request for 1000 ms is passed on as 50 and, if it times out, adds
  // one to cut_short.
  return sdk_double::PlxPci_NotificationWait(object, event, timeout_ms);
}
DOUBLE_API int QUILLBEAM_CALL PlxPci_NotificationStatus(void *object, void *event, void *fired) {
  return sdk_double::PlxPci_NotificationStatus(object, event, fired);
}
// The stand-in that lacks a call leaves this one out.
#if !defined(SDK_DOUBLE_WITHOUT_CANCEL)
DOUBLE_API int QUILLBEAM_CALL PlxPci_NotificationCancel(void *object, void *event) {
  return sdk_double::PlxPci_NotificationCancel(object, event);
}
#endif
DOUBLE_API void QUILLBEAM_CALL quillbeam_soft_mmio_window(plx_mmio_window *window) {
  sdk_double::quillbeam_soft_mmio_window(window);
}
DOUBLE_API void QUILLBEAM_CALL quillbeam_sdk_double_bar_high(unsigned high) {
  // A high of 1 turns a BAR size of 0x200 into 0x100000200; a size of 0 stays 0.
  sdk_double::quillbeam_sdk_double_bar_high(high);
}
DOUBLE_API void QUILLBEAM_CALL quillbeam_sdk_double_find_every(int on) {
  // While on, device number 33 is found at bus 2 (1 + 33 / 32), slot 1 (33 % 32).
  sdk_double::quillbeam_sdk_double_find_every(on);
}
DOUBLE_API int QUILLBEAM_CALL quillbeam_sdk_double_faults() {
  // The count is not reset by reading, so a test compares it with an earlier reading.
  return sdk_double::quillbeam_sdk_double_faults();
}
DOUBLE_API void QUILLBEAM_CALL quillbeam_sdk_double_longest_wait(long long ms) {
  sdk_double::quillbeam_sdk_double_longest_wait(ms);
}
DOUBLE_API void QUILLBEAM_CALL quillbeam_sdk_double_waits(int *now, int *cut_short) {
  sdk_double::quillbeam_sdk_double_waits(now, cut_short);
}
