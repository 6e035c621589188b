// The PLX SDK API as the library uses it: records, statuses and the fifteen
// PlxPci_ operations. Our own declarations; the operations dispatch to the
// backend chosen when the library is loaded (plx_backend.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/plx/plx_operations.h"
#include "quillbeam/dil.h"

// The PLX SDK API version the library is built for: the load refuses any
// other, and the stand-in's backends report it.
constexpr std::uint8_t PLX_API_MAJOR = 7;
constexpr std::uint8_t PLX_API_MINOR = 2;
constexpr std::uint8_t PLX_API_REVISION = 5;

using PLX_STATUS = int;

// The statuses, from the list the public header names them in.
#define PLX_STATUS_ENUMERATOR(code, name, meaning) name = (code),
enum : PLX_STATUS { QUILLBEAM_PLX_STATUS_LIST(PLX_STATUS_ENUMERATOR) };
#undef PLX_STATUS_ENUMERATOR

// Device key: identifies one PCI device to the driver. A search key whose
// field is all ones (0xFF bytes) matches any device in that field.
struct plx_device_key {
  std::uint32_t tag;           // set by a successful find
  std::uint8_t domain;         //  4
  std::uint8_t bus;            //  5
  std::uint8_t slot;           //  6
  std::uint8_t function;       //  7
  std::uint16_t vendor_id;     //  8
  std::uint16_t device_id;     // 10
  std::uint16_t sub_vendor_id; // 12
  std::uint16_t sub_device_id; // 14
  std::uint8_t revision;       // 16
  std::uint8_t reserved0[3];
  std::uint32_t device_number; // 20: the driver's own number of the device
  std::uint8_t reserved1[16];
};
static_assert(sizeof(plx_device_key) == 40);
static_assert(offsetof(plx_device_key, bus) == 5);
static_assert(offsetof(plx_device_key, slot) == 6);
static_assert(offsetof(plx_device_key, function) == 7);

// Device object: what an open gives; the backend's state lives in the
// private area, opaque to the library.
struct plx_device_object {
  std::uint32_t tag; // non-zero while open
  plx_device_key key;
  std::uintptr_t backend_private[4];
};

// Interrupt-source record: 60 bytes, all zero but the flag byte at offset 4
// for the sources the library names.
struct plx_interrupt {
  std::uint8_t reserved0[4];
  std::uint8_t flags; // 4: the bits below
  std::uint8_t reserved1[55];
};
static_assert(sizeof(plx_interrupt) == 60);
static_assert(offsetof(plx_interrupt, flags) == 4);

constexpr std::uint8_t PLX_IRQ_PCI_MAIN = 0x01;   // bit 0
constexpr std::uint8_t PLX_IRQ_PCI_ABORT = 0x02;  // bit 1
constexpr std::uint8_t PLX_IRQ_LOCAL_MASK = 0x0C; // bits 2-3: local interrupt number
constexpr std::uint8_t PLX_IRQ_LOCAL_1 = 0x04;    //   1 = local interrupt 1
constexpr std::uint8_t PLX_IRQ_LOCAL_2 = 0x08;    //   2 = local interrupt 2
constexpr std::uint8_t PLX_IRQ_DMA_MASK = 0xF0;   // bits 4-7: one per DMA channel
constexpr std::uint8_t PLX_IRQ_DMA_0 = 0x10;
constexpr std::uint8_t PLX_IRQ_DMA_1 = 0x20;

// BAR properties, laid out as the SDK's record: the BAR's value, its bus
// address and its size, 64 bits each, then the flags; 28 bytes, the 64-bit
// fields on 4-byte boundaries. The library uses the size's low half, at
// offset 16, only: it maps no region of 4 GiB or more.
#pragma pack(push, 4)
struct plx_bar_prop {
  std::uint64_t bar_value; //  0: the BAR register's value
  std::uint64_t physical;  //  8: bus address of the region
  std::uint64_t size;      // 16: bytes
  std::uint32_t flags;     // 24: PLX_BAR_FLAG_*
};
#pragma pack(pop)
static_assert(sizeof(plx_bar_prop) == 28);
static_assert(offsetof(plx_bar_prop, physical) == 8);
static_assert(offsetof(plx_bar_prop, size) == 16);
static_assert(offsetof(plx_bar_prop, flags) == 24);

constexpr std::uint32_t PLX_BAR_FLAG_MEM = 0x1;
constexpr std::uint32_t PLX_BAR_FLAG_IO = 0x2;

// Notification object: one registration for interrupt notification.
struct plx_notify_object {
  std::uint32_t tag; // non-zero while registered
  std::uint32_t id;
  std::uintptr_t backend_private[2];
};

// The operations (plx_operations.h): each dispatches to the backend chosen
// when the library attached to the driver.
#define PLX_DECLARE_ENTRY(result, name, member, parameters, arguments)                             \
  result PlxPci_##name parameters;
PLX_OPERATIONS(PLX_DECLARE_ENTRY)
#undef PLX_DECLARE_ENTRY

// The stand-in plays the installed kernel driver: the library attaches to
// it at the start of a load (which chooses the backend from QUILLBEAM_PLX
// or a simulator configuration) and detaches at the end of an unload.
// Detach without attach is harmless.
void plx_driver_attach();
void plx_driver_detach();
// What the last attach found, for the log: one line, no newline
// ("PLX driver: sdk (PlxApi720.dll)", "PLX driver: none (sdk: ...: reason)"),
// or empty when the backend had nothing to say and nothing failed.
const char *plx_driver_note();

// Where the driver's lines for the user go (why a driver is not used, what
// to do about a refusal): the library's log while it is loaded. Null: none;
// lines are then kept for the next sink. Safe from any thread.
void plx_report_to(void (*sink)(const char *line));

// Around a fork: every process-wide lock of the PLX layer (the attach lock,
// the backends' and the driver core's, the fault plans' and the reports'),
// all or none (false: none is held, another thread holds one); and their
// release, in the parent and in the child.
bool plx_fork_try_lock();
void plx_fork_unlock();
// In the child, before the unlock: the locks of the records that the PLX
// layer's locks guard (each device's), made anew.
void plx_fork_renew();
