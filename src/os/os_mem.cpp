// Zero-filled blocks from the C runtime heap, and the sliced sleep.
#include <cstdio>
#include <cstdlib>

#include "os/os.h"

namespace {

constexpr int SLEEP_SLICE_MS = 100;

} // namespace

void *os_mem_data_alloc(int size) {
  // A negative size is no size at all: it fails like a request too large.
  void *block = size >= 0 ? std::calloc(1, static_cast<std::size_t>(size)) : nullptr;
  if (!block) {
    os_report<os_site::mem_alloc>(14, nullptr, static_cast<long>(size));
  }
  return block;
}

void os_mem_data_free(void *block) {
  std::free(block);
}

// Long sleeps go in slices of at most 100 ms; 0 or less sleeps 1 ms.
void os_sleep_ms(int milliseconds) {
  int remaining = milliseconds > 0 ? milliseconds : 1;
  os_boost_block();
  while (remaining > SLEEP_SLICE_MS) {
    Sleep(SLEEP_SLICE_MS);
    remaining -= SLEEP_SLICE_MS;
  }
  if (remaining > 0) Sleep(static_cast<DWORD>(remaining));
}
