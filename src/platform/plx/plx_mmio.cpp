// The software window of the register access helpers (plx_mmio.h).
#include "platform/plx/plx_mmio.h"

namespace {
constexpr std::uint32_t ALL_ONES = 0xFFFFFFFF;
} // namespace

plx_mmio_current plx_mmio_soft_window = {};

// The size goes last when a window is set and first when it is cleared, so
// an access never finds itself inside a window whose handlers are not set.
void plx_mmio_window_set(const plx_mmio_window &window) {
  plx_mmio_soft_window.size.store(0, std::memory_order_release);
  plx_mmio_soft_window.base.store(window.base, std::memory_order_relaxed);
  plx_mmio_soft_window.read.store(window.read, std::memory_order_relaxed);
  plx_mmio_soft_window.write.store(window.write, std::memory_order_relaxed);
  plx_mmio_soft_window.size.store(window.read && window.write ? window.size : 0,
                                  std::memory_order_release);
}

void plx_mmio_window_clear() {
  plx_mmio_soft_window.size.store(0, std::memory_order_release);
  plx_mmio_soft_window.read.store(nullptr, std::memory_order_release);
  plx_mmio_soft_window.write.store(nullptr, std::memory_order_release);
  plx_mmio_soft_window.base.store(0, std::memory_order_release);
}

std::uint32_t plx_mmio_soft_read(const volatile void *address, int width) {
  plx_mmio_read_fn read = plx_mmio_soft_window.read.load(std::memory_order_acquire);
  if (!read) return width >= 4 ? ALL_ONES : (1u << (8 * width)) - 1;
  return read(address, width);
}

void plx_mmio_soft_write(volatile void *address, int width, std::uint32_t value) {
  plx_mmio_write_fn write = plx_mmio_soft_window.write.load(std::memory_order_acquire);
  if (write) write(address, width, value);
}
