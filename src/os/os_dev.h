// OS-layer routines that work on a board record: load and unload, the PLX
// device object, regions, registers and the bridge's interrupts.
#pragma once

#include <cstdint>

#include "common/qor.h"

// ---- load and unload (os_init) ----------------------------------------------
int os_load();    // the body of quillbeam_dil_init
void os_unload(); // process detach, and the end of a failed load
int os_loaded();  // the loaded flag

// ---- PLX device object (os_open, os_close) ---------------------------------
int os_dev_open(device_rec *rec);
int os_dev_close(device_rec *rec);

// ---- regions (os_bar) ----------------------------------------------------------
int os_bar_acquire(device_rec *rec, int index, int io_wanted, int map_wanted, bar_rec *bar);
void os_bar_release(bar_rec *bar);

// ---- registers (os_reg) --------------------------------------------------------
// Given a record, each access holds the board's spinlock; given null, none.
std::uint8_t os_reg_mem_read_u8(device_rec *rec, const volatile void *address);
std::uint16_t os_reg_mem_read_u16(device_rec *rec, const volatile void *address);
std::uint32_t os_reg_mem_read_u32(device_rec *rec, const volatile void *address);
void os_reg_mem_write_u8(device_rec *rec, volatile void *address, std::uint8_t value);
void os_reg_mem_write_u16(device_rec *rec, volatile void *address, std::uint16_t value);
void os_reg_mem_write_u32(device_rec *rec, volatile void *address, std::uint32_t value);
std::uint8_t os_reg_mem_mod_u8(device_rec *rec, volatile void *address, std::uint8_t value,
                               std::uint8_t mask);
std::uint16_t os_reg_mem_mod_u16(device_rec *rec, volatile void *address, std::uint16_t value,
                                 std::uint16_t mask);
std::uint32_t os_reg_mem_mod_u32(device_rec *rec, volatile void *address, std::uint32_t value,
                                 std::uint32_t mask);
std::uint32_t os_reg_pci_read(device_rec *rec, int lock, std::uint32_t offset);
std::uint8_t os_reg_pci_read_u8(device_rec *rec, int lock, std::uint32_t offset);
std::uint16_t os_reg_pci_read_u16(device_rec *rec, int lock, std::uint32_t offset);
std::uint32_t os_reg_pci_read_u32(device_rec *rec, int lock, std::uint32_t offset);

// ---- bridge interrupts (os_irq) ------------------------------------------------
int os_irq_enable(device_rec *rec);
int os_irq_disable_all(device_rec *rec, int take_lock);
int os_irq_local_disable(device_rec *rec);
int os_irq_local_enable(device_rec *rec);
int os_irq_notify_register(device_rec *rec);
int os_irq_notify_start(device_rec *rec);
int os_irq_notify_stop(device_rec *rec);
void os_irq_notify_thread(void *rec);
