// The way out of the library for a thread that must not come back into it.
// On POSIX no loader's lock keeps a thread from ending while the library
// goes, and the unload waits for each thread to end: a thread's end signal
// is given at once, where the thread function gives it.
#include "os/os.h"

extern const bool OS_THREAD_LEAVE_DEFERRED = false;

void os_thread_leave(HANDLE signal) {
  ReleaseSemaphore(signal, 1, nullptr);
}
