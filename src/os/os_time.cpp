// Time keeping on the performance counter: the tick origin taken at load and
// the conversions between ticks and milliseconds.
#include <atomic>

#include "os/os.h"

namespace {

// Set at each load, never cleared; 0 until the first.
std::atomic<std::int64_t> frequency{0}; // ticks per second
std::atomic<std::int64_t> origin{0};    // the counter at load

// Ticks per millisecond, at least 1; nearest millisecond, halves going up.
// The sum is formed without overflow traps: stamps are differences.
std::int32_t _ticks_to_ms(std::int64_t ticks) {
  auto per_ms = static_cast<std::int32_t>(frequency.load(std::memory_order_relaxed) / 1000);
  if (per_ms < 1) per_ms = 1;
  const auto rounded = static_cast<std::int64_t>(static_cast<std::uint64_t>(ticks) +
                                                 static_cast<std::uint64_t>(per_ms / 2));
  return static_cast<std::int32_t>(rounded / per_ms);
}

} // namespace

void os_time_start() {
  LARGE_INTEGER value;
  value.QuadPart = 0;
  QueryPerformanceFrequency(&value);
  frequency.store(value.QuadPart, std::memory_order_relaxed);
  value.QuadPart = 0;
  QueryPerformanceCounter(&value);
  origin.store(value.QuadPart, std::memory_order_relaxed);
}

void os_time_now(std::int64_t *stamp) {
  if (!stamp) return;
  LARGE_INTEGER value;
  value.QuadPart = 0;
  QueryPerformanceCounter(&value);
  *stamp = value.QuadPart - origin.load(std::memory_order_relaxed);
}

std::int64_t os_time_ms_to_ticks(std::int32_t milliseconds) {
  return frequency.load(std::memory_order_relaxed) * static_cast<std::int64_t>(milliseconds) / 1000;
}

std::int32_t os_time_ticks_to_ms(std::int64_t ticks) {
  return _ticks_to_ms(ticks);
}

std::int32_t os_time_elapsed_ms(const std::int64_t *a, const std::int64_t *b) {
  std::int64_t difference = 0;
  if (a && b && *a != *b) {
    const std::int64_t larger = *a > *b ? *a : *b;
    const std::int64_t smaller = *a > *b ? *b : *a;
    difference = static_cast<std::int64_t>(static_cast<std::uint64_t>(larger) -
                                           static_cast<std::uint64_t>(smaller));
  }
  return _ticks_to_ms(difference);
}
