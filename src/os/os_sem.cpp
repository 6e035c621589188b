// Counting semaphores over the Windows semaphore. A record is valid while its
// tag holds its own address; lock and unlock ignore any other record.
#include <cstdio>

#include "os/os.h"
#include "quillbeam/dil.h"

namespace {

bool _valid(const os_sem_t *sem) {
  return sem && sem->tag == static_cast<const void *>(sem);
}

template <os_site S> int _sem_create(os_sem_t *sem, LONG maximum, LONG initial) {
  *sem = os_sem_t{};
  HANDLE handle = CreateSemaphoreA(nullptr, initial, maximum, nullptr);
  if (!handle) return os_report<S>(GetLastError(), nullptr);
  sem->handle = handle;
  sem->tag = sem;
  return 0;
}

} // namespace

int os_sem_create(os_sem_t *sem) {
  if (!sem) {
    os_line<os_site::sem_create_null>();
    return -QUILLBEAM_EFAULT;
  }
  return _sem_create<os_site::sem_create>(sem, 1, 1);
}

int os_sem_create_qty(os_sem_t *sem, int maximum, int initial) {
  if (!sem) {
    os_line<os_site::sem_qty_create_null>();
    return -QUILLBEAM_EFAULT;
  }
  return _sem_create<os_site::sem_qty_create>(sem, maximum, initial);
}

void os_sem_destroy(os_sem_t *sem) {
  if (!sem) return;
  if (sem->handle) CloseHandle(sem->handle);
  *sem = os_sem_t{};
}

int os_sem_lock(os_sem_t *sem) {
  if (!_valid(sem)) return 0;
  timeBeginPeriod(1);
  const DWORD waited = WaitForSingleObject(sem->handle, INFINITE);
  timeEndPeriod(1);
  if (waited == WAIT_OBJECT_0) return 0;
  // Past the log's semaphore: os_printf itself waits on one.
  return os_report<os_site::sem_lock>(waited, nullptr);
}

void os_sem_unlock(os_sem_t *sem) {
  if (!_valid(sem)) return;
  // A release past the maximum changes nothing; that is fine here.
  ReleaseSemaphore(sem->handle, 1, nullptr);
}
