// The board lock: owned by the thread that holds it (which may take it
// again). Waiting blocks; the name is the system's own.
//
// Made while the user-mode paths are off, it is a Windows mutex. Made while
// they are on (os_fast), the record itself says whether it is taken and by
// whom: a take that finds it free and a give that finds no sleeper touch
// only the record. A take that finds it held spins a little, then sleeps on
// a Windows semaphore until a give wakes it (os_waiting, os_spin.h). A
// sleeper looks now and then whether the owner still lives: a thread that
// ended holding the lock leaves it abandoned, as a Windows mutex would be,
// and the one sleeper that takes it over says so (WAIT_ABANDONED) and goes
// on as its holder.
#include <atomic>

#include "os/os.h"
#include "os/os_spin.h"
#include "quillbeam/dil.h"

namespace {

// How often a sleeper looks whether the owner has ended.
constexpr DWORD OWNER_LOOK_MS = 100;

bool _valid(const os_spinlock_t *lock) {
  return lock && lock->tag == static_cast<const void *>(lock);
}

std::atomic_ref<LONG> _taken(os_spinlock_t *lock) {
  return std::atomic_ref<LONG>(lock->taken);
}

std::atomic_ref<DWORD> _owner(os_spinlock_t *lock) {
  return std::atomic_ref<DWORD>(lock->owner);
}

bool _take(os_spinlock_t *lock, DWORD self) {
  LONG free = 0;
  if (!_taken(lock).compare_exchange_strong(free, 1)) return false;
  _owner(lock).store(self, std::memory_order_relaxed);
  lock->depth = 1;
  return true;
}

bool _looks_free(os_spinlock_t *lock) {
  return _taken(lock).load(std::memory_order_relaxed) == 0;
}

// After a sleep that ended by the time limit: takes the lock over if its
// owner ended holding it. True when taken over.
bool _take_over(os_spinlock_t *lock, DWORD self) {
  DWORD owner = _owner(lock).load(std::memory_order_acquire);
  // (0: just taken or being given back.)
  if (owner == 0 || os_thread_id_alive(owner)) return false;
  if (!_owner(lock).compare_exchange_strong(owner, self)) return false;
  lock->depth = 1;
  os_report<os_site::spinlock_wait_other>(WAIT_ABANDONED, nullptr);
  return true;
}

void _fast_lock(os_spinlock_t *lock) {
  const DWORD self = os_thread_self_id();
  if (_owner(lock).load(std::memory_order_relaxed) == self) {
    ++lock->depth;
    return;
  }
  if (_take(lock, self)) return;
  os_waiting waiting{lock->waiters};
  for (bool woken = false;;) {
    waiting.spin_begins(woken);
    if (qb_spin::spin([lock, self] { return _looks_free(lock) && _take(lock, self); },
                      [] { return false; })) {
      waiting.spin_won();
      return;
    }
    waiting.sleep_begins();
    if (_take(lock, self)) {
      waiting.sleep_ends();
      return;
    }
    os_boost_block();
    const DWORD waited = WaitForSingleObject(lock->handle, OWNER_LOOK_MS);
    waiting.sleep_ends();
    woken = waited == WAIT_OBJECT_0;
    if (waited == WAIT_TIMEOUT && _take_over(lock, self)) return;
    if (waited != WAIT_OBJECT_0 && waited != WAIT_TIMEOUT) {
      // The caller goes on as if it held the lock, as with a mutex.
      os_report<os_site::spinlock_wait_failure>(waited, nullptr);
      return;
    }
  }
}

void _fast_unlock(os_spinlock_t *lock) {
  if (_owner(lock).load(std::memory_order_relaxed) != os_thread_self_id()) {
    // As ReleaseMutex answers a thread that does not own the mutex.
    os_report<os_site::spinlock_unlock>(ERROR_NOT_OWNER, nullptr);
    return;
  }
  if (--lock->depth > 0) return;
  _owner(lock).store(0, std::memory_order_relaxed);
  _taken(lock).store(0);
  if (os_waiting{lock->waiters}.give_wakes()) ReleaseSemaphore(lock->handle, 1, nullptr);
}

} // namespace

int os_spinlock_create(os_spinlock_t *lock) {
  if (!lock) return -QUILLBEAM_EFAULT;
  *lock = os_spinlock_t{};
  const bool fast = os_fast();
  // The user-mode lock's semaphore counts wake-ups, at most one per give.
  HANDLE handle = fast ? CreateSemaphoreA(nullptr, 0, 0x7FFFFFFF, nullptr)
                       : CreateMutexA(nullptr, FALSE, nullptr);
  if (!handle) return os_report<os_site::spinlock_create>(GetLastError(), nullptr);
  lock->handle = handle;
  lock->fast = fast ? 1 : 0;
  lock->tag = lock;
  return 0;
}

void os_spinlock_destroy(os_spinlock_t *lock) {
  if (!lock) return;
  // A record that is not valid (a copy, say) owns no mutex: close nothing.
  if (_valid(lock) && !CloseHandle(lock->handle))
    os_report<os_site::spinlock_destroy>(GetLastError(), nullptr);
  *lock = os_spinlock_t{};
}

void os_spinlock_lock(os_spinlock_t *lock) {
  if (!_valid(lock)) return;
  if (lock->fast) {
    _fast_lock(lock);
    return;
  }
  os_boost_block();
  const DWORD waited = WaitForSingleObject(lock->handle, INFINITE);
  // The caller goes on as if it held the lock whatever happened.
  if (waited == WAIT_OBJECT_0) return;
  if (waited == WAIT_TIMEOUT)
    os_report<os_site::spinlock_wait_timeout>(waited, nullptr);
  else if (waited == WAIT_FAILED)
    os_report<os_site::spinlock_wait_failure>(waited, nullptr);
  else
    os_report<os_site::spinlock_wait_other>(waited, nullptr);
}

void os_spinlock_unlock(os_spinlock_t *lock) {
  if (!_valid(lock)) return;
  if (lock->fast) {
    _fast_unlock(lock);
    return;
  }
  if (!ReleaseMutex(lock->handle)) os_report<os_site::spinlock_unlock>(GetLastError(), nullptr);
}
