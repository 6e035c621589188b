// The short spin of a user-mode lock that finds itself taken, before it
// sleeps on its kernel object: the holder of a board's lock most often gives
// it back within a few hundred nanoseconds, far sooner than a sleep and a
// wake-up take. The spinner only reads while it spins (the holder keeps its
// line) and looks less often the longer it spins, for at most SPIN_US; on a
// machine of one CPU it does not spin, as the holder cannot run meanwhile.
#pragma once

#include <cstdint>
#include <thread>

#include "platform/win32/win32.h"

inline constexpr long OS_SPIN_US = 20;

inline void os_spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Spins until ready() holds (true) or the time is up (false).
template <class Ready> bool os_spin_until(Ready ready) {
  constexpr int LOOKS_PER_CLOCK = 16;
  constexpr int MAX_PAUSES = 64;
  static const bool worth_it = std::thread::hardware_concurrency() > 1;
  if (!worth_it) return false;
  static const std::int64_t per_us = [] {
    LARGE_INTEGER f;
    f.QuadPart = 0;
    QueryPerformanceFrequency(&f);
    return f.QuadPart / 1000000 > 0 ? f.QuadPart / 1000000 : 1;
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  const std::int64_t until = now.QuadPart + OS_SPIN_US * per_us;
  int pauses = 1;
  for (int looks = 1;; ++looks) {
    for (int i = 0; i < pauses; ++i)
      os_spin_pause();
    if (pauses < MAX_PAUSES) pauses *= 2;
    if (ready()) return true;
    if (looks % LOOKS_PER_CLOCK != 0) continue;
    QueryPerformanceCounter(&now);
    if (now.QuadPart >= until) return false;
  }
}
