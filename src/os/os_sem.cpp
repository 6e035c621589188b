// Counting semaphores over the Windows semaphore. A record is valid while its
// tag holds its own address; lock and unlock ignore any other record.
#include <cstdio>

#include "os/os.h"
#include "quillbeam/dil.h"

namespace {

constexpr char SOURCE[] = "..\\os_sem";
constexpr char RULE[] = "========================================\n";

bool _valid(const os_sem_t *sem) {
  return sem && sem->tag == static_cast<const void *>(sem);
}

int _sem_create(os_sem_t *sem, LONG maximum, LONG initial, const char *message, int site) {
  *sem = os_sem_t{};
  HANDLE handle = CreateSemaphoreA(nullptr, initial, maximum, nullptr);
  if (!handle) return os_error_report_win(message, "CreateSemaphore", GetLastError(), site, SOURCE);
  sem->handle = handle;
  sem->tag = sem;
  return 0;
}

} // namespace

int os_sem_create(os_sem_t *sem) {
  if (!sem) {
    os_printf("Semaphore creation failure.\n");
    return -QUILLBEAM_EFAULT;
  }
  return _sem_create(sem, 1, 1, "Semaphore creation failure.", 72);
}

int os_sem_create_qty(os_sem_t *sem, int maximum, int initial) {
  if (!sem) {
    os_printf("Semaphore qty creation failure.\n");
    return -QUILLBEAM_EFAULT;
  }
  return _sem_create(sem, maximum, initial, "Semaphore qty creation failure.", 34);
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
  // Straight to standard output: os_printf itself waits on a semaphore.
  std::printf("\n");
  std::printf("%s", RULE);
  std::printf("Semaphore lock failure.\n");
  std::printf("Function: WaitForSingleObject()\n");
  std::printf("Error Code: 0x%lX\n", static_cast<unsigned long>(waited));
  std::printf("%s", RULE);
  return os_result_from_win(waited);
}

void os_sem_unlock(os_sem_t *sem) {
  if (!_valid(sem)) return;
  // A release past the maximum changes nothing; that is fine here.
  ReleaseSemaphore(sem->handle, 1, nullptr);
}
