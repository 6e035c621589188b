// The short spin of a lock that finds itself taken, before its thread
// sleeps: the holder of a board's lock most often gives it back within a
// few hundred nanoseconds, far sooner than a sleep and a wake-up take. Used
// by the POSIX stand-in's semaphores and mutexes and by the OS layer's
// user-mode locks over the Windows ones, so both spin alike.
//
// The spinner only reads while it looks (the holder keeps its line), and
// looks less often the longer it spins: pauses between two looks double up
// to MAX_PAUSES, so a holder that comes back for the lock at once finds it
// where it left it. It gives up after LIMIT, or at once on a machine of one
// CPU, where the holder cannot run while it spins.
#pragma once

#include <chrono>
#include <thread>

namespace qb_spin {

inline constexpr std::chrono::microseconds LIMIT{20};
inline constexpr int MAX_PAUSES = 64;
inline constexpr int LOOKS_PER_CLOCK = 16; // looks between two looks at the clock

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

inline bool worth_it() {
  static const bool many = std::thread::hardware_concurrency() > 1;
  return many;
}

// Looks with take() until it takes the lock (true), or until gone() says
// the lock went or the time is up (false).
template <class Take, class Gone> bool spin(Take take, Gone gone) {
  if (!worth_it()) return false;
  const auto until = std::chrono::steady_clock::now() + LIMIT;
  int pauses = 1;
  for (int looks = 1;; ++looks) {
    for (int i = 0; i < pauses; ++i)
      pause();
    if (pauses < MAX_PAUSES) pauses *= 2;
    if (take()) return true;
    if (looks % LOOKS_PER_CLOCK != 0) continue;
    if (gone() || std::chrono::steady_clock::now() >= until) return false;
  }
}

} // namespace qb_spin
