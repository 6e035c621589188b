// Register access through a mapped PCI region.
//
// The library reads and writes its boards' registers through the pointers
// that PlxPci_PciBarMap gave it. For an address inside a mapping of a
// backend that models its devices in software (the simulated bus), the
// access is handed to that backend; everywhere else it is one volatile
// access of the given width. The test is one compare on a window that is
// fixed before the library runs, so the hardware path costs one predictable
// branch.
#pragma once

#include <cstdint>

struct plx_mmio_window {
  std::uintptr_t base; // first address of the software-modelled mappings
  std::uintptr_t size; // 0 when no such backend is built in
};

// Set once, before main, by a backend that models registers in software.
extern plx_mmio_window plx_mmio_soft_window;

// The backend's handlers for addresses inside the window.
std::uint32_t plx_mmio_soft_read(const volatile void *address, int width);
void plx_mmio_soft_write(volatile void *address, int width, std::uint32_t value);

inline bool plx_mmio_is_soft(const volatile void *address) {
  return reinterpret_cast<std::uintptr_t>(address) - plx_mmio_soft_window.base <
         plx_mmio_soft_window.size;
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
