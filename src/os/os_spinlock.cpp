// The board lock: owned by the thread that holds it (which may take it
// again). Waiting blocks; the name is the system's own.
//
// Made while the user-mode paths are off, it is a Windows mutex. Made while
// they are on (os_fast), the record itself says who owns it: a take that
// finds it free and a give that finds nobody waiting touch only the record.
// A take that finds it held spins a little, then counts itself in `wanted`
// and sleeps on a Windows semaphore; a give that finds others counted hands
// the lock to one of them through it. A sleeper looks now and then whether
// the owner still lives: a thread that ended holding the lock leaves it
// abandoned, as a Windows mutex would be, and the one sleeper that takes it
// over says so (WAIT_ABANDONED) and goes on as its holder.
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

std::atomic_ref<LONG> _wanted(os_spinlock_t *lock) {
  return std::atomic_ref<LONG>(lock->wanted);
}

std::atomic_ref<DWORD> _owner(os_spinlock_t *lock) {
  return std::atomic_ref<DWORD>(lock->owner);
}

void _owned(os_spinlock_t *lock, DWORD self) {
  _owner(lock).store(self, std::memory_order_relaxed);
  lock->depth = 1;
}

bool _take_free(os_spinlock_t *lock) {
  LONG free = 0;
  return _wanted(lock).compare_exchange_strong(free, 1, std::memory_order_acquire,
                                               std::memory_order_relaxed);
}

// Counted in `wanted`: sleeps until the lock is handed over or found
// abandoned by its owner's end.
void _sleep_for(os_spinlock_t *lock, DWORD self) {
  os_boost_block();
  for (;;) {
    const DWORD waited = WaitForSingleObject(lock->handle, OWNER_LOOK_MS);
    if (waited == WAIT_OBJECT_0) {
      _owned(lock, self);
      return;
    }
    if (waited != WAIT_TIMEOUT) {
      // Only a lock closed under its sleeper fails so: nothing to take.
      _wanted(lock).fetch_sub(1, std::memory_order_relaxed);
      os_report<os_site::spinlock_wait_failure>(waited, nullptr);
      return;
    }
    DWORD owner = _owner(lock).load(std::memory_order_acquire);
    // (0: being handed over, or its holder is giving it back.)
    if (owner == 0 || os_thread_id_alive(owner)) continue;
    if (!_owner(lock).compare_exchange_strong(owner, self, std::memory_order_acquire)) continue;
    // The dead owner's count goes; this thread's own stays as the holder's.
    _wanted(lock).fetch_sub(1, std::memory_order_relaxed);
    lock->depth = 1;
    os_report<os_site::spinlock_wait_other>(WAIT_ABANDONED, nullptr);
    return;
  }
}

void _fast_lock(os_spinlock_t *lock) {
  const DWORD self = os_thread_self_id();
  if (_owner(lock).load(std::memory_order_relaxed) == self) {
    ++lock->depth;
    return;
  }
  if (_take_free(lock) ||
      (os_spin_until([lock] { return _wanted(lock).load(std::memory_order_relaxed) == 0; }) &&
       _take_free(lock)) ||
      _wanted(lock).fetch_add(1, std::memory_order_acquire) == 0) {
    _owned(lock, self);
    return;
  }
  _sleep_for(lock, self);
}

void _fast_unlock(os_spinlock_t *lock) {
  if (_owner(lock).load(std::memory_order_relaxed) != os_thread_self_id()) {
    // As ReleaseMutex answers a thread that does not own the mutex.
    os_report<os_site::spinlock_unlock>(ERROR_NOT_OWNER, nullptr);
    return;
  }
  if (--lock->depth > 0) return;
  _owner(lock).store(0, std::memory_order_relaxed);
  if (_wanted(lock).fetch_sub(1, std::memory_order_release) > 1)
    ReleaseSemaphore(lock->handle, 1, nullptr); // to one sleeper
}

} // namespace

int os_spinlock_create(os_spinlock_t *lock) {
  if (!lock) return -QUILLBEAM_EFAULT;
  *lock = os_spinlock_t{};
  const bool fast = os_fast();
  // The user-mode lock's semaphore holds only what is handed to sleepers.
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
