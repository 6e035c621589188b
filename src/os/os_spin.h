// The waiters of a user-mode lock of the OS layer (os_sem, os_spinlock),
// which spin as the stand-in's locks do (platform/win32/win32_spin.h).
#pragma once

#include <atomic>

#include "os/os.h"
#include "platform/win32/win32_spin.h"

// A thread that finds the lock taken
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
