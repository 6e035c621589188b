// The board lock: a Windows mutex, owned by the thread that holds it (which
// may take it again). Waiting blocks; the name is the system's own.
#include "os/os.h"
#include "quillbeam/dil.h"

namespace {

constexpr char SOURCE[] = "..\\os_spinlock";

bool _valid(const os_spinlock_t *lock) {
  return lock && lock->tag == static_cast<const void *>(lock);
}

} // namespace

int os_spinlock_create(os_spinlock_t *lock) {
  if (!lock) return -QUILLBEAM_EFAULT;
  *lock = os_spinlock_t{};
  HANDLE handle = CreateMutexA(nullptr, FALSE, nullptr);
  if (!handle)
    return os_error_report_win("Mutex creation failure.", "CreateMutex", GetLastError(), 52,
                               SOURCE);
  lock->handle = handle;
  lock->tag = lock;
  return 0;
}

void os_spinlock_destroy(os_spinlock_t *lock) {
  if (!lock) return;
  // A record that is not valid (a copy, say) owns no mutex: close nothing.
  if (_valid(lock) && !CloseHandle(lock->handle))
    os_error_report_win("Mutex destruction failure.", "CloseHandle", GetLastError(), 99, SOURCE);
  *lock = os_spinlock_t{};
}

void os_spinlock_lock(os_spinlock_t *lock) {
  if (!_valid(lock)) return;
  const DWORD waited = WaitForSingleObject(lock->handle, INFINITE);
  // The caller goes on as if it held the lock whatever happened.
  if (waited == WAIT_OBJECT_0) return;
  if (waited == WAIT_TIMEOUT)
    os_error_report_win("Unexpected mutex wait timeout.", "WaitForSingleObject", waited, 161,
                        SOURCE);
  else if (waited == WAIT_FAILED)
    os_error_report_win("Mutex wait failure.", "WaitForSingleObject", waited, 171, SOURCE);
  else
    os_error_report_win("Unexpected mutex wait return value.", "WaitForSingleObject", waited, 146,
                        SOURCE);
}

void os_spinlock_unlock(os_spinlock_t *lock) {
  if (!_valid(lock)) return;
  if (!ReleaseMutex(lock->handle))
    os_error_report_win("Mutex unlock failure.", "ReleaseMutex", GetLastError(), 216, SOURCE);
}
