// OS-layer routines that work on a board: the PLX device object, regions,
// registers, the bridge's interrupts and the OS steps of load and unload.
// They work on the OS part of a board record (os_dev_rec), which the common
// record extends; they know nothing of the layers above.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "os/os.h"
#include "platform/plx/plx.h"
#include "quillbeam/dil.h"

struct os_dev_rec;

// One PCI base address register of a board and its mapping into the process.
struct bar_rec {
  std::int32_t index;      // BAR number, 0 to 5
  std::uint32_t offset;    // configuration offset of the BAR register, 0x10 + 4 * index
  std::uint32_t raw;       // the BAR register as read
  std::uint32_t flag_bits; // type bits: raw & 0x3 (I/O) or raw & 0xF (memory)
  std::uint32_t io;        // 1 for an I/O BAR
  std::uint32_t phys;      // base address, type bits cleared
  std::uint32_t size;      // region size in bytes
  std::int32_t writable;   // the region table's write permission
  std::int32_t mapped;     // 1 while mapped
  void *vaddr;             // process address of the mapping
  os_dev_rec *dev;         // the owning record
};
// Nine 32-bit words, then the two pointers: eleven words on a 32-bit build.
static_assert(offsetof(bar_rec, vaddr) >= 9 * 4 && offsetof(bar_rec, mapped) == 8 * 4);
static_assert(sizeof(void *) != 4 || sizeof(bar_rec) == 11 * 4);

// The notification thread's hook into the layers above: called with the
// board's lock held for each notification, with the sources that fired.
using os_irq_service_t = void (*)(os_dev_rec *rec, std::uint8_t fired);
// Called once, with the board's lock held, when the PLX driver says the
// board's device object is no longer valid: the board was removed.
using os_irq_gone_t = void (*)(os_dev_rec *rec);

// A board's notification machinery: its registration, its thread and the
// thread's start and end signals. Cleared as a whole, and only once no
// thread can use it.
struct os_notify_rec {
  std::uint32_t registered;
  plx_notify_object object;
  os_thread_t thread;
  os_sem_t started;
  os_sem_t stopped;
  // Written by the stopper, read by the notification thread: accessed only
  // through std::atomic_ref.
  std::uint32_t stop;
};
static_assert(std::is_trivial_v<os_notify_rec>);

// What the OS layer keeps of a board. The common record (device_rec)
// extends it.
struct os_dev_rec {
  plx_device_key key; // first: reports take the record for its key
  std::uint32_t plx_open;
  plx_device_object plx;
  os_spinlock_t spinlock;
  std::int32_t board_index;
  bar_rec bar[6];
  os_notify_rec notify;
  // Set when a notification thread could not be shown to have ended: the
  // record must then outlive the library rather than be freed under it.
  std::uint32_t notify_thread_stuck;
  // Registered by the layer above before the first notification start:
  // the service, and the name the notification's own messages carry.
  os_irq_service_t irq_service;
  const char *irq_owner;
  os_irq_gone_t irq_gone;
  // Set by the notification thread when the board was removed; read
  // through os_dev_gone() by every command.
  std::uint32_t gone;
};
static_assert(std::is_trivial_v<os_dev_rec> && std::is_standard_layout_v<os_dev_rec>);
static_assert(offsetof(os_dev_rec, key) == 0);

// ---- the OS steps of load and unload (os_init) ----------------------------
// Timing, the PLX driver and the log; 0, or the log start's failure.
int os_init_start();
// The log's end and the PLX driver let go, as the detach allows.
void os_init_stop();
// The PLX SDK API version check: 0, or the reported failure.
int os_init_plx_version_check();
// 0: found, the key describes the device. PLX_STATUS_INVALID_OBJECT: no
// device with that number, the end of the list. Negative: reported failure.
int os_init_device_search(plx_device_key *key, std::uint16_t number);
// Waits until a record's notification thread, left running at unload, has
// given its end signal, at most wait_ms.
void os_irq_notify_await_stopped(os_dev_rec *rec, DWORD wait_ms);
// True once the board was found removed: its commands fail with -ENODEV.
bool os_dev_gone(os_dev_rec *rec);

// ---- PLX device object (os_open, os_close) ---------------------------------
int os_dev_open(os_dev_rec *rec);
int os_dev_close(os_dev_rec *rec);

// ---- regions (os_bar) ----------------------------------------------------------
int os_bar_acquire(os_dev_rec *rec, int index, int io_wanted, int map_wanted, bar_rec *bar);
void os_bar_release(bar_rec *bar);

// ---- registers (os_reg) --------------------------------------------------------
// Each access takes the board's spinlock unless told it is held or not
// needed; given no record, an access takes no lock.
std::uint8_t os_reg_mem_read_u8(os_dev_rec *rec, const volatile void *address,
                                os_lock lock = os_lock::take);
std::uint16_t os_reg_mem_read_u16(os_dev_rec *rec, const volatile void *address,
                                  os_lock lock = os_lock::take);
std::uint32_t os_reg_mem_read_u32(os_dev_rec *rec, const volatile void *address,
                                  os_lock lock = os_lock::take);
void os_reg_mem_write_u8(os_dev_rec *rec, volatile void *address, std::uint8_t value,
                         os_lock lock = os_lock::take);
void os_reg_mem_write_u16(os_dev_rec *rec, volatile void *address, std::uint16_t value,
                          os_lock lock = os_lock::take);
void os_reg_mem_write_u32(os_dev_rec *rec, volatile void *address, std::uint32_t value,
                          os_lock lock = os_lock::take);
std::uint8_t os_reg_mem_mod_u8(os_dev_rec *rec, volatile void *address, std::uint8_t value,
                               std::uint8_t mask, os_lock lock = os_lock::take);
std::uint16_t os_reg_mem_mod_u16(os_dev_rec *rec, volatile void *address, std::uint16_t value,
                                 std::uint16_t mask, os_lock lock = os_lock::take);
std::uint32_t os_reg_mem_mod_u32(os_dev_rec *rec, volatile void *address, std::uint32_t value,
                                 std::uint32_t mask, os_lock lock = os_lock::take);
std::uint32_t os_reg_pci_read(os_dev_rec *rec, os_lock lock, std::uint32_t offset);
std::uint8_t os_reg_pci_read_u8(os_dev_rec *rec, os_lock lock, std::uint32_t offset);
std::uint16_t os_reg_pci_read_u16(os_dev_rec *rec, os_lock lock, std::uint32_t offset);
std::uint32_t os_reg_pci_read_u32(os_dev_rec *rec, os_lock lock, std::uint32_t offset);

// ---- bridge interrupts (os_irq) ------------------------------------------------
int os_irq_enable(os_dev_rec *rec);
int os_irq_disable_all(os_dev_rec *rec, os_lock lock);
int os_irq_local_disable(os_dev_rec *rec);
int os_irq_local_enable(os_dev_rec *rec);
int os_irq_notify_register(os_dev_rec *rec);
int os_irq_notify_start(os_dev_rec *rec);
int os_irq_notify_stop(os_dev_rec *rec);
void os_irq_notify_thread(void *argument);
