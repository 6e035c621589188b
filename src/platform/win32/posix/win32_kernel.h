// Private to the POSIX stand-in: the kernel objects behind handles, the
// per-thread block, and the fault plans. Nothing outside posix/ includes it.
//
// Kernel objects live in slabs that are never given back while the library
// is loaded; a closed object keeps its memory with its tag cleared and is
// reused later. Validating a handle is therefore a range check against the
// slabs plus one atomic tag read, without any process-wide lock. Each object
// has its own lock and condition variable, so waits on different objects
// never meet.
#pragma once

#include <pthread.h>
#include <setjmp.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "platform/win32/posix/win32_posix.h"

namespace qbwin::kernel {

// Tags that a live object carries; 0 once its handle is closed.
enum class kind : std::uint32_t {
  none = 0,
  semaphore = 0x53454d41, // "SEMA"
  mutex = 0x4d555458,     // "MUTX"
  event = 0x45564e54,     // "EVNT"
  thread = 0x54485244,    // "THRD"
};

// What the stand-in knows about one thread's scheduling.
struct prio_state {
  pid_t tid;         // kernel thread id, 0 until the thread has started
  int level;         // Windows thread priority level
  int applied;       // nice value the thread runs at, as far as we know
  int wanted;        // nice value of its level and class; below applied while a raise waits
  int asked;         // nice value of the last attempt (applied or refused)
  int allowed_floor; // lowest nice value the kernel accepted for the thread
  int refused_floor; // highest nice value the kernel refused a raise to
  bool ready;        // fields above are filled in
  bool ended;        // the thread has finished; never touch its tid again
};

struct thread_block;

// A semaphore's count and a mutex's owner are taken and given back with
// atomic operations, without the object's lock (win32_sync.cpp): a thread
// that finds them taken spins a moment before it sleeps on `cond`, and a
// release takes the lock to wake someone only when `waiters` says someone
// sleeps.
// What a take and a release touch comes first, in the object's first cache
// line, so that a lock handed from core to core moves one line.
struct alignas(64) kobject {
  std::atomic<std::uint32_t> tag; // a kind while a handle is open
  std::atomic<int> refs;          // open handle, running thread, owner, blocked waiters
  std::atomic<unsigned> waiters;  // threads about to block or blocked on cond (changed under lock)
  std::atomic<unsigned> spinners; // threads spinning for the count or the owner
  std::atomic<bool> waking;       // a release's wake-up is on its way to a sleeper

  // semaphore
  std::atomic<LONG> count;
  LONG maximum; // set at creation

  // mutex
  LONG recursion; // the owner's alone
  std::atomic<thread_block *> owner;
  kobject *own_prev;           // the owner's alone, like own_next
  kobject *own_next;           // list of mutexes held by owner
  std::atomic<bool> abandoned; // the last owner ended holding it
  // Read by a release only when sleepers and spinners meet: CLOCK_MONOTONIC
  // ns of the first sleep since the last wake-up.
  std::atomic<long> asleep_since;

  pthread_mutex_t lock; // guards every field below, and the sleeping
  pthread_cond_t cond;  // on CLOCK_MONOTONIC
  kobject *free_next;   // pool free list (pool lock)

  // event
  bool manual;
  bool signalled;

  // thread
  bool ended;
  DWORD exit_code;
  _beginthreadex_proc_type start;
  void *argument;
  prio_state prio;
};

// One per thread, on the heap behind a pthread key rather than in C++
// thread-local storage: the library may be unloaded and loaded again while
// threads live on, and a key is deleted cleanly at unload. The key's look-up
// is cached in one pointer of initial-exec TLS (see me()).
struct alignas(64) thread_block {
  DWORD last_error;
  kobject *owned;               // mutexes this thread owns
  kobject *thread;              // this thread's own object when _beginthreadex started it
  prio_state prio;              // scheduling state of a thread started elsewhere
  unsigned serial;              // order of first use among threads; spreads shared counters
  unsigned long priority_calls; // setpriority calls this thread made
  bool counted;                 // a _beginthreadex thread that has not handed off yet
  bool can_jump;                // exit_jump leads back to the start routine
  DWORD exit_code;              // what _endthreadex passed
  jmp_buf exit_jump;
};
static_assert(sizeof(thread_block) % 64 == 0, "a whole number of cache lines");

// The calling thread's block, made on first use, then found through a
// pointer in the thread's static TLS block (initial-exec: set aside when the
// library is loaded, read without a call). Dynamic TLS would not do: at
// process exit LeakSanitizer reads the dynamic TLS blocks of every thread
// still alive, and a block of a library unloaded by then is freed memory
// that it faults on. The pointer is cleared where its block is freed.
extern __thread thread_block *block_cache __attribute__((tls_model("initial-exec")));
thread_block &me_slow();
inline thread_block &me() {
  thread_block *b = block_cache;
  return b != nullptr ? *b : me_slow();
}

// ---- objects (win32_objects.cpp) ------------------------------------------
// A fresh object with refs and kind-specific fields cleared, not yet
// findable by handle; null (error 8 set) when memory runs out.
kobject *object_new();
// Makes a prepared object findable under its kind and counts it live.
HANDLE object_publish(kobject *object, kind k);
// Returns an object taken by object_new() but never published.
void object_discard(kobject *object);
// The live object of that kind behind a handle, or null with error 6 set.
// Lock-free; the caller takes object->lock and re-checks the tag.
kobject *object_find(HANDLE handle, kind k);
// The live waitable object behind a handle, whatever its kind.
kobject *object_find_any(HANDLE handle);
void object_ref(kobject *object);
void object_unref(kobject *object);
// Wakes the waiters of a locked object: one or all.
void object_wake(kobject *object, bool all);
// The object pool's lock, for the fork (standin::fork_try_lock).
bool pool_fork_try_lock();
void pool_fork_unlock();
void pool_fork_renew(); // in the child: every object's lock and condition anew

// ---- semaphores and mutexes (win32_sync.cpp) --------------------------------
// Makes the calling thread the owner of an unowned mutex (a new one).
void mutex_take(kobject *o);
// Takes one count of a semaphore, or a mutex for the calling thread (again,
// when it owns it), without the object's lock. False when it is taken;
// otherwise *result is what the wait answers.
bool sync_try_take(kobject *o, kind k, DWORD *result);
// Spins a moment for a taken semaphore or mutex, trying to take it as it
// comes free. False when it did not come free, or the handle was closed.
bool sync_spin(kobject *o, kind k, DWORD *result);
long sync_now_ns(); // CLOCK_MONOTONIC
// Hands every mutex the calling thread still owns to the next waiter as
// abandoned.
void mutexes_abandon();

// ---- threads (win32_thread.cpp) ---------------------------------------------
// Abandons the mutexes the calling thread still owns and signals its thread
// object; safe to call more than once.
void thread_exit(DWORD exit_code);
// At unload: waits a little for threads still leaving, joins them, and
// drops the per-thread blocks' key.
void threads_unload();
// Scheduling state of the calling thread and the object guarding it (null
// for a thread started elsewhere, whose state only it touches).
prio_state *prio_current(kobject **guard);
// Fills in a thread's state on its first use.
void prio_init(prio_state *p, pid_t tid);
// Moves a thread to the nice value of (priority class, level): at once, or
// for a raise of the thread's own state (own) that the kernel has accepted
// before, when the thread next blocks. False with the Windows error in
// *error when the kernel refuses.
bool prio_apply(prio_state *p, DWORD priority_class, int level, bool own, DWORD *error);
// Applies the calling thread's waiting raise, if any: called right before
// the thread blocks.
void prio_settle();
DWORD priority_class_now();

// ---- fault plans (win32_standin.cpp) ----------------------------------------
enum class hook : int {
  CreateSemaphoreA,
  ReleaseSemaphore,
  CreateMutexA,
  ReleaseMutex,
  CreateEventA,
  SetEvent,
  ResetEvent,
  WaitForSingleObject,
  CloseHandle,
  timeBeginPeriod,
  timeEndPeriod,
  GetThreadPriority,
  SetThreadPriority,
  GetPriorityClass,
  SetPriorityClass,
  _beginthreadex,
  GetExitCodeThread,
  QueryPerformanceFrequency,
  QueryPerformanceCounter,
  GetCurrentDirectoryA,
  GetEnvironmentVariableA,
  GetModuleFileNameA,
  GetModuleHandleA,
  GetProcAddress,
  IsWow64Process,
  count_
};

extern std::atomic<bool> any_plan;
bool fault_slow(hook h, DWORD *error);

// True when a plan makes this call fail; *error is the code to fail with.
inline bool fault(hook h, DWORD *error) {
  if (!any_plan.load(std::memory_order_acquire)) return false;
  return fault_slow(h, error);
}

inline void set_error(DWORD code) {
  me().last_error = code;
}

// The Windows error that best describes a C runtime errno value.
DWORD error_from_errno(int e);

} // namespace qbwin::kernel
