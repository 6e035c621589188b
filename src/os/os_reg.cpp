// Register access: memory-mapped registers of the board's regions and reads
// of its PCI configuration space.
//
// Every access is exactly one access of its own width through the mapped-
// region helpers, so a read-modify-write is one read and one write. Given
// the board's record, an access holds the board's spinlock for that one
// access (a modify holds it across its read and its write), unless the
// caller says it holds it already or none is needed (os_lock); given no
// record it takes none.
#include <cstdio>

#include "os/os.h"
#include "os/os_dev.h"
#include "platform/plx/plx.h"
#include "platform/plx/plx_mmio.h"

namespace {

// What a read gives when there is nothing to read: easy to spot in a dump.
constexpr std::uint8_t FILL_U8 = 0xEF;
constexpr std::uint16_t FILL_U16 = 0xBEEF;
constexpr std::uint32_t FILL_U32 = 0xDEADBEEF;

// Holds the board's spinlock for one access when a record is given and the
// lock is to be taken: the caller's os_lock says so at run time, which the
// thread-safety analysis cannot follow.
struct reg_lock {
  reg_lock(os_dev_rec *rec, os_lock state) NO_THREAD_SAFETY_ANALYSIS
      : lock(rec &&state == os_lock::take ? &rec->spinlock : nullptr) {
    if (lock) os_spinlock_lock(lock);
  }
  ~reg_lock() NO_THREAD_SAFETY_ANALYSIS {
    if (lock) os_spinlock_unlock(lock);
  }
  reg_lock(const reg_lock &) = delete;
  reg_lock &operator=(const reg_lock &) = delete;
  os_spinlock_t *lock;
};

} // namespace

std::uint8_t os_reg_mem_read_u8(os_dev_rec *rec, const volatile void *address, os_lock lock) {
  if (!address) return FILL_U8;
  reg_lock hold(rec, lock);
  return plx_mmio_read_u8(address);
}

std::uint16_t os_reg_mem_read_u16(os_dev_rec *rec, const volatile void *address, os_lock lock) {
  if (!address) return FILL_U16;
  reg_lock hold(rec, lock);
  return plx_mmio_read_u16(address);
}

std::uint32_t os_reg_mem_read_u32(os_dev_rec *rec, const volatile void *address, os_lock lock) {
  if (!address) return FILL_U32;
  reg_lock hold(rec, lock);
  return plx_mmio_read_u32(address);
}

void os_reg_mem_write_u8(os_dev_rec *rec, volatile void *address, std::uint8_t value,
                         os_lock lock) {
  if (!address) return;
  reg_lock hold(rec, lock);
  plx_mmio_write_u8(address, value);
}

void os_reg_mem_write_u16(os_dev_rec *rec, volatile void *address, std::uint16_t value,
                          os_lock lock) {
  if (!address) return;
  reg_lock hold(rec, lock);
  plx_mmio_write_u16(address, value);
}

void os_reg_mem_write_u32(os_dev_rec *rec, volatile void *address, std::uint32_t value,
                          os_lock lock) {
  if (!address) return;
  reg_lock hold(rec, lock);
  plx_mmio_write_u32(address, value);
}

std::uint8_t os_reg_mem_mod_u8(os_dev_rec *rec, volatile void *address, std::uint8_t value,
                               std::uint8_t mask, os_lock lock) {
  if (!address) return FILL_U8;
  reg_lock hold(rec, lock);
  const std::uint8_t previous = plx_mmio_read_u8(address);
  plx_mmio_write_u8(address, static_cast<std::uint8_t>((previous & ~mask) | (value & mask)));
  return previous;
}

std::uint16_t os_reg_mem_mod_u16(os_dev_rec *rec, volatile void *address, std::uint16_t value,
                                 std::uint16_t mask, os_lock lock) {
  if (!address) return FILL_U16;
  reg_lock hold(rec, lock);
  const std::uint16_t previous = plx_mmio_read_u16(address);
  plx_mmio_write_u16(address, static_cast<std::uint16_t>((previous & ~mask) | (value & mask)));
  return previous;
}

std::uint32_t os_reg_mem_mod_u32(os_dev_rec *rec, volatile void *address, std::uint32_t value,
                                 std::uint32_t mask, os_lock lock) {
  if (!address) return FILL_U32;
  reg_lock hold(rec, lock);
  const std::uint32_t previous = plx_mmio_read_u32(address);
  plx_mmio_write_u32(address, (previous & ~mask) | (value & mask));
  return previous;
}

std::uint32_t os_reg_pci_read(os_dev_rec *rec, os_lock lock, std::uint32_t offset) {
  if (!rec) return FILL_U32;
  reg_lock hold(rec, lock);
  // The driver addresses the 256 bytes of configuration space.
  const auto where = static_cast<std::uint16_t>(offset & 0xFFu);
  PLX_STATUS status = PLX_STATUS_OK;
  const std::uint32_t value =
      PlxPci_PciRegisterRead(rec->key.bus, rec->key.slot, rec->key.function, where, &status);
  if (status != PLX_STATUS_OK) {
    // Reported, and the value is handed on all the same: the caller has
    // no other answer to give.
    os_report<os_site::pci_read_failure>(status, &rec->key, static_cast<unsigned>(where));
  }
  return value;
}

std::uint8_t os_reg_pci_read_u8(os_dev_rec *rec, os_lock lock, std::uint32_t offset) {
  if (!rec) return FILL_U8;
  const std::uint32_t shift = (offset % 4u) * 8u;
  return static_cast<std::uint8_t>(os_reg_pci_read(rec, lock, offset - offset % 4u) >> shift);
}

std::uint16_t os_reg_pci_read_u16(os_dev_rec *rec, os_lock lock, std::uint32_t offset) {
  if (!rec) return FILL_U16;
  const std::uint32_t shift = (offset % 4u) * 8u;
  return static_cast<std::uint16_t>(os_reg_pci_read(rec, lock, offset - offset % 4u) >> shift);
}

std::uint32_t os_reg_pci_read_u32(os_dev_rec *rec, os_lock lock, std::uint32_t offset) {
  return os_reg_pci_read(rec, lock, offset);
}
