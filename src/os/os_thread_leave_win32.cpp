// The way out of the library for a thread that must not come back into it:
// the library may be unmapped the moment its end signal is seen (a
// FreeLibrary that stops the thread under the loader's lock, and cannot wait
// for its end: the thread exit waits for that lock). So every thread of the
// library gives its end signal last, once its boost has ended, and the
// semaphore's release returns straight into the system's thread exit: after
// the release no instruction of this library runs on the thread again. The
// C runtime (msvcrt) frees its thread data at that exit as well.
#include "os/os.h"

extern const bool OS_THREAD_LEAVE_DEFERRED = true;

namespace {

#if defined(_WIN64)

// A system routine that ends the thread once the release has happened. A
// user APC queued to this thread runs only inside an alertable wait; the
// wait that the release enters is one, and it never ends by itself (a thread
// waiting for its own end). The APC runs ExitThread(0) from the system's APC
// dispatch, so this library's frames below the wait are never returned to.
// (No chain of returns as on 32-bit x86: on x86-64 it cannot give both
// routines the stack alignment and the registers their calls need.)
void release_into_exit(HANDLE semaphore) {
  QueueUserAPC(reinterpret_cast<PAPCFUNC>(reinterpret_cast<void *>(&ExitThread)),
               GetCurrentThread(), 0);
  SignalObjectAndWait(semaphore, GetCurrentThread(), INFINITE, TRUE);
  // Only reached where the wait failed at once (the release with it): no
  // library code runs after a release that happened, so end here.
  ExitThread(0);
}

#else
static_assert(sizeof(void *) == 4, "the way out is written for 32-bit x86 (stdcall)");

// release_into_exit(semaphore, ReleaseSemaphore, ExitThread): calls
// ReleaseSemaphore(semaphore, 1, NULL) with ExitThread as its return address
// and, above its three arguments, the frame of ExitThread(0): a return
// address that is never used and the exit code.
extern "C" __attribute__((naked, noreturn)) void release_into_exit(HANDLE, void *, void *) {
  __asm__("movl 4(%esp), %eax\n\t"  // the semaphore
          "movl 8(%esp), %ecx\n\t"  // ReleaseSemaphore
          "movl 12(%esp), %edx\n\t" // ExitThread
          "pushl $0\n\t"            // ExitThread: exit code 0
          "pushl $0\n\t"            // ExitThread: its return address, never taken
          "pushl $0\n\t"            // ReleaseSemaphore: no previous count wanted
          "pushl $1\n\t"            // ReleaseSemaphore: one count
          "pushl %eax\n\t"          // ReleaseSemaphore: the semaphore
          "pushl %edx\n\t"          // ReleaseSemaphore returns into ExitThread
          "jmp *%ecx\n\t");
}

void release_into_exit(HANDLE semaphore) {
  release_into_exit(semaphore, reinterpret_cast<void *>(&ReleaseSemaphore),
                    reinterpret_cast<void *>(&ExitThread));
}
#endif

} // namespace

void os_thread_leave(HANDLE signal) {
  release_into_exit(signal);
}
