// The short spin of a user-mode lock that finds itself taken, before it
// sleeps on its kernel object: the holder of a board's lock most often gives
// it back within a few hundred nanoseconds, far sooner than a sleep and a
// wake-up take. The spinner only reads while it spins (the holder keeps its
// line) and looks less often the longer it spins, for at most SPIN_US; on a
// machine of one CPU it does not spin, as the holder cannot run meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "os/os.h"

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

// The waiters of a user-mode lock. A thread that finds the lock taken
// counts itself a spinner and spins; after a spin in vain it counts itself
// a sleeper (then looks once more) and sleeps on the lock's Windows object.
// A give looks for sleepers after it has given the lock back (they meet in
// Dekker's fashion, every access sequentially consistent, so a give is
// never missed by a thread on its way to sleep) and wakes one only when no
// thread spins (that one will take the lock) and no wake-up is on its way
// already: a sleeper's wake-up takes far longer than a holder's turn, and
// one wake-up a give would cost the giver a system call every time. The
// woken sleeper takes the lock as anyone else would (nothing is handed
// over, or every other thread would wait for its wake-up too), and spins
// and sleeps again when another was quicker.
struct os_waiting {
  os_waiters_t &w;
  std::atomic_ref<LONG> spinners{w.spinners};
  std::atomic_ref<LONG> sleepers{w.sleepers};
  std::atomic_ref<LONG> waking{w.waking};

  // Before a spin; `woken` after a sleep that a give ended.
  void spin_begins(bool woken) {
    spinners.fetch_add(1);
    if (woken) waking.store(0);
  }
  void spin_won() { spinners.fetch_sub(1); }
  void sleep_begins() {
    sleepers.fetch_add(1);
    spinners.fetch_sub(1);
  }
  void sleep_ends() { sleepers.fetch_sub(1); }
  // After the lock was given back: whether to wake a sleeper.
  bool give_wakes() {
    if (sleepers.load() == 0 || spinners.load() != 0) return false;
    LONG idle = 0;
    return waking.compare_exchange_strong(idle, 1);
  }
};
