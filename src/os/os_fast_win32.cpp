// The user-mode paths, on by default here: each call of a Windows kernel
// object (a wait, a release, a priority or its read) is a system call, and
// under Wine a round trip to its server, which answers one thread at a time
// for the whole machine: eight threads on eight boards would queue there.
#include "os/os.h"

extern const bool OS_FAST_DEFAULT = true;

DWORD os_thread_self_id() {
  return GetCurrentThreadId();
}

// A thread that cannot be opened any more has ended and gone; one that can
// has ended once its handle is signalled.
bool os_thread_id_alive(DWORD id) {
  HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, id);
  if (!thread) return false;
  const bool runs = WaitForSingleObject(thread, 0) == WAIT_TIMEOUT;
  CloseHandle(thread);
  return runs;
}
