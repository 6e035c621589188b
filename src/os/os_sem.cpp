// Counting semaphores over the Windows semaphore. A record is valid while its
// tag holds its own address; lock and unlock ignore any other record.
//
// A lock made while the user-mode paths are on (os_fast) counts its units
// in the record: a take that finds a unit free and a give that finds no
// sleeper touch only the record. A take that finds none spins a little
// (the holder is most often about to give it back), then sleeps on the
// Windows semaphore until a give wakes it (os_waiting, os_spin.h).
#include <atomic>
#include <cstdio>

#include "os/os.h"
#include "os/os_spin.h"
#include "quillbeam/dil.h"

namespace {

bool _valid(const os_sem_t *sem) {
  return sem && sem->tag == static_cast<const void *>(sem);
}

std::atomic_ref<LONG> _units(os_sem_t *sem) {
  return std::atomic_ref<LONG>(sem->units);
}

template <os_site S> int _sem_create(os_sem_t *sem, LONG maximum, LONG initial, bool fast) {
  *sem = os_sem_t{};
  // A user-mode lock's Windows semaphore counts wake-ups, at most one per
  // give: it never reaches its maximum.
  HANDLE handle = fast ? CreateSemaphoreA(nullptr, 0, 0x7FFFFFFF, nullptr)
                       : CreateSemaphoreA(nullptr, initial, maximum, nullptr);
  if (!handle) return os_report<S>(GetLastError(), nullptr);
  sem->handle = handle;
  sem->fast = fast ? 1 : 0;
  sem->units = initial;
  sem->maximum = maximum;
  sem->tag = sem;
  return 0;
}

// Takes a free unit without waiting: true when taken.
bool _fast_take(os_sem_t *sem) {
  LONG units = _units(sem).load(std::memory_order_relaxed);
  while (units > 0)
    if (_units(sem).compare_exchange_weak(units, units - 1)) return true;
  return false;
}

// A sleep on the Windows semaphore. A user-mode lock's sleep takes its timer
// period from the call's boost, applied here; a kernel semaphore's wait
// raises the period around itself, as it always has.
int _kernel_wait(HANDLE handle, bool own_period) {
  os_boost_block();
  if (own_period) timeBeginPeriod(1);
  const DWORD waited = WaitForSingleObject(handle, INFINITE);
  if (own_period) timeEndPeriod(1);
  if (waited == WAIT_OBJECT_0) return 0;
  // Past the log's semaphore: os_printf itself waits on one.
  return os_report<os_site::sem_lock>(waited, nullptr);
}

int _fast_lock(os_sem_t *sem) {
  os_waiting waiting{sem->waiters};
  for (bool woken = false;; woken = true) {
    waiting.spin_begins(woken);
    if (qb_spin::spin([sem] { return _fast_take(sem); }, [] { return false; })) {
      waiting.spin_won();
      return 0;
    }
    waiting.sleep_begins();
    if (_fast_take(sem)) {
      waiting.sleep_ends();
      return 0;
    }
    const int result = _kernel_wait(sem->handle, false);
    waiting.sleep_ends();
    if (result != 0) return result; // nothing taken
  }
}

void _fast_unlock(os_sem_t *sem) {
  LONG units = _units(sem).load(std::memory_order_relaxed);
  do {
    // A give past the maximum changes nothing, as the Windows semaphore's.
    if (units >= sem->maximum) return;
  } while (!_units(sem).compare_exchange_weak(units, units + 1));
  if (os_waiting{sem->waiters}.give_wakes()) ReleaseSemaphore(sem->handle, 1, nullptr);
}

} // namespace

int os_sem_create(os_sem_t *sem) {
  if (!sem) {
    os_line<os_site::sem_create_null>();
    return -QUILLBEAM_EFAULT;
  }
  return _sem_create<os_site::sem_create>(sem, 1, 1, os_fast());
}

int os_sem_create_qty(os_sem_t *sem, int maximum, int initial) {
  if (!sem) {
    os_line<os_site::sem_qty_create_null>();
    return -QUILLBEAM_EFAULT;
  }
  // A signal: others wait on its handle directly.
  return _sem_create<os_site::sem_qty_create>(sem, maximum, initial, false);
}

void os_sem_destroy(os_sem_t *sem) {
  if (!sem) return;
  if (sem->handle) CloseHandle(sem->handle);
  *sem = os_sem_t{};
}

int os_sem_lock(os_sem_t *sem) {
  if (!_valid(sem)) return 0;
  if (sem->fast) return _fast_take(sem) ? 0 : _fast_lock(sem);
  return _kernel_wait(sem->handle, true);
}

bool os_sem_try_lock(os_sem_t *sem) {
  if (!_valid(sem)) return false;
  if (sem->fast) return _fast_take(sem);
  return WaitForSingleObject(sem->handle, 0) == WAIT_OBJECT_0;
}

void os_sem_unlock(os_sem_t *sem) {
  if (!_valid(sem)) return;
  if (sem->fast) {
    _fast_unlock(sem);
    return;
  }
  // A release past the maximum changes nothing; that is fine here.
  ReleaseSemaphore(sem->handle, 1, nullptr);
}
