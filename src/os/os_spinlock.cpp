// The board lock: a Windows mutex, owned by the thread that holds it (which
// may take it again). Waiting blocks; the name is the system's own.
#include "os/os.h"
#include "quillbeam/dil.h"

namespace {

bool _valid(const os_spinlock_t *lock) {
  return lock && lock->tag == static_cast<const void *>(lock);
}

} // namespace

int os_spinlock_create(os_spinlock_t *lock) {
  if (!lock) return -QUILLBEAM_EFAULT;
  *lock = os_spinlock_t{};
  HANDLE handle = CreateMutexA(nullptr, FALSE, nullptr);
  if (!handle) return os_report<os_site::spinlock_create>(GetLastError(), nullptr);
  lock->handle = handle;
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
  if (!ReleaseMutex(lock->handle)) os_report<os_site::spinlock_unlock>(GetLastError(), nullptr);
}
