// Register access through a mapped PCI region.
//
// The library reads and writes its boards' registers through the pointers
// that PlxPci_PciBarMap gave it. Most of them are real mappings: one
// volatile access of the given width. A backend may also hand out addresses
// inside a software window, a range of addresses it owns whose accesses it
// carries out itself (the simulated bus models its registers that way; a
// region that cannot be mapped into the process is reached with reads and
// writes of a file instead). The attached backend sets the window when it
// attaches and clears it when it detaches; only one backend is attached at
// a time, so there is one window.
//
// The test is one compare on the window's base and size: the hardware path
// costs one predictable branch. With no window (size 0) nothing is soft.
#pragma once

#include <atomic>
#include <cstdint>

using plx_mmio_read_fn = std::uint32_t (*)(const volatile void *address, int width);
using plx_mmio_write_fn = void (*)(volatile void *address, int width, std::uint32_t value);

struct plx_mmio_window {
  std::uintptr_t base;     // first address of the window
  std::uintptr_t size;     // bytes; 0: no window
  plx_mmio_read_fn read;   // an access of 1, 2 or 4 bytes inside the window
  plx_mmio_write_fn write; //   (the value in the low bytes)
};

// Sets the window (a backend's attach) or clears it (its detach). Called
// while no access can be under way: before the library maps anything and
// after it let go of every mapping.
void plx_mmio_window_set(const plx_mmio_window &window);
void plx_mmio_window_clear();

// The window in force. Read with relaxed loads on the hot path; the
// handlers are reached only through the out-of-line calls below.
struct plx_mmio_current {
  std::atomic<std::uintptr_t> base;
  std::atomic<std::uintptr_t> size;
  std::atomic<plx_mmio_read_fn> read;
  std::atomic<plx_mmio_write_fn> write;
};
extern plx_mmio_current plx_mmio_soft_window;

// Hands an access inside the window to the backend's handler. Without a
// handler (the window went) a read gives all ones and a write goes nowhere.
std::uint32_t plx_mmio_soft_read(const volatile void *address, int width);
void plx_mmio_soft_write(volatile void *address, int width, std::uint32_t value);

inline bool plx_mmio_is_soft(const volatile void *address) {
  return reinterpret_cast<std::uintptr_t>(address) -
             plx_mmio_soft_window.base.load(std::memory_order_relaxed) <
         plx_mmio_soft_window.size.load(std::memory_order_relaxed);
}

inline std::uint8_t plx_mmio_read_u8(const volatile void *address) {
  if (plx_mmio_is_soft(address)) [[unlikely]]
    return static_cast<std::uint8_t>(plx_mmio_soft_read(address, 1));
  return *static_cast<const volatile std::uint8_t *>(address);
}
inline std::uint16_t plx_mmio_read_u16(const volatile void *address) {
  if (plx_mmio_is_soft(address)) [[unlikely]]
    return static_cast<std::uint16_t>(plx_mmio_soft_read(address, 2));
  return *static_cast<const volatile std::uint16_t *>(address);
}
inline std::uint32_t plx_mmio_read_u32(const volatile void *address) {
  if (plx_mmio_is_soft(address)) [[unlikely]]
    return plx_mmio_soft_read(address, 4);
  return *static_cast<const volatile std::uint32_t *>(address);
}
inline void plx_mmio_write_u8(volatile void *address, std::uint8_t value) {
  if (plx_mmio_is_soft(address)) [[unlikely]]
    return plx_mmio_soft_write(address, 1, value);
  *static_cast<volatile std::uint8_t *>(address) = value;
}
inline void plx_mmio_write_u16(volatile void *address, std::uint16_t value) {
  if (plx_mmio_is_soft(address)) [[unlikely]]
    return plx_mmio_soft_write(address, 2, value);
  *static_cast<volatile std::uint16_t *>(address) = value;
}
inline void plx_mmio_write_u32(volatile void *address, std::uint32_t value) {
  if (plx_mmio_is_soft(address)) [[unlikely]]
    return plx_mmio_soft_write(address, 4, value);
  *static_cast<volatile std::uint32_t *>(address) = value;
}
