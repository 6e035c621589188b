// Threads of the C runtime: _beginthreadex, _endthreadex, the exit code and
// the refusal to end a thread from outside; and the per-thread blocks.
//
// A thread handle is a kernel object signalled when the thread ends. The
// object outlives its handle while the thread runs, and the thread outlives
// the object's handle when the handle is closed first, as on Windows.
//
// _beginthreadex returns only once the new thread has published its kernel
// thread id, so the creator can set the new thread's priority at once and
// learn whether the kernel allows it.
//
// The library may be unloaded right after one of its threads said it is
// done, while that thread still runs the last of its code. So no thread
// unwinds through library frames (_endthreadex jumps back to the start
// routine and returns from there), every ending thread joins the one that
// ended before it, and unload waits a moment for threads still on their
// way out and joins the last of them.
//
// Threads started here keep asynchronous signals blocked: a Windows thread
// never runs the application's signal handlers, and a handler deferred on
// a thread that blocks for good (a sanitizer defers them in blocking calls)
// would never run. Faults raised by the thread itself stay deliverable.
//
// TerminateThread never ends a thread: killing a thread at an arbitrary
// point would leave its locks and heap in any state. It fails with
// ERROR_NOT_SUPPORTED, and the caller takes its path for a thread that
// cannot be ended.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "platform/win32/posix/win32_kernel.h"

namespace qbwin {
namespace kernel {

namespace {

// ---- per-thread blocks ------------------------------------------------------

pthread_once_t key_once = PTHREAD_ONCE_INIT;
pthread_key_t block_key;
bool key_ok;
std::atomic<bool> unloaded{false};
// Only when no key can be had, or after unload.
thread_block fallback_block;
std::atomic<unsigned> next_serial{0};

void on_thread_exit(void *block);
void forked_child();

void key_make() {
  key_ok = pthread_key_create(&block_key, on_thread_exit) == 0;
  pthread_atfork(nullptr, nullptr, forked_child);
}

// ---- ending threads ---------------------------------------------------------

// How long unload waits for threads still on their way out. A thread that
// is stuck elsewhere is not waited for longer than this.
constexpr int kUnloadPatienceMs = 1000;

pthread_mutex_t exit_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t exit_cond = PTHREAD_COND_INITIALIZER;
long running;         // started and not yet handed off
pthread_t last_ended; // joined by the next thread to end, or at unload
bool have_last_ended;

// The last step of a _beginthreadex thread: after this it only leaves.
void handoff() {
  me().counted = false;
  pthread_mutex_lock(&exit_lock);
  const bool have_previous = have_last_ended;
  const pthread_t previous = last_ended;
  last_ended = pthread_self();
  have_last_ended = true;
  --running;
  pthread_cond_broadcast(&exit_cond);
  pthread_mutex_unlock(&exit_lock);
  if (have_previous) pthread_join(previous, nullptr);
}

// A child of fork has only the forking thread: the parent's threads are
// neither running there nor to be joined.
void forked_child() {
  exit_lock = PTHREAD_MUTEX_INITIALIZER;
  exit_cond = PTHREAD_COND_INITIALIZER;
  running = 0;
  have_last_ended = false;
}

void on_thread_exit(void *block) {
  auto *b = static_cast<thread_block *>(block);
  // Visible to me() again for the clean-up, then gone for good.
  pthread_setspecific(block_key, b);
  block_cache = b;
  thread_exit(0);
  if (b->counted) handoff();
  block_cache = nullptr;
  pthread_setspecific(block_key, nullptr);
  free(b);
}

// Everything but the faults a thread raises itself (and the profiler's
// clock, which samples every thread).
sigset_t asynchronous_signals() {
  sigset_t set;
  sigfillset(&set);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS, SIGPROF})
    sigdelset(&set, s);
  return set;
}

// The C runtime's errno for a Windows error, as _beginthreadex reports it.
int errno_from_error(DWORD error) {
  switch (error) {
  case ERROR_NOT_ENOUGH_MEMORY:
    return ENOMEM;
  case ERROR_INVALID_PARAMETER:
    return EINVAL;
  case ERROR_ACCESS_DENIED:
    return EACCES;
  default:
    return EAGAIN;
  }
}

// Runs the start routine; _endthreadex comes back here.
__attribute__((noinline)) DWORD run_start(thread_block *b, _beginthreadex_proc_type start,
                                          void *argument) {
  if (setjmp(b->exit_jump) == 0) {
    b->can_jump = true;
    b->exit_code = start(argument);
  }
  b->can_jump = false;
  return b->exit_code;
}

void *thread_start(void *argument) {
  auto *o = static_cast<kobject *>(argument);
  thread_block &b = me();
  b.thread = o;
  b.counted = true;
  pthread_mutex_lock(&o->lock);
  // A new thread starts at the normal level, whatever its creator runs at.
  prio_init(&o->prio, gettid());
  DWORD ignored;
  prio_apply(&o->prio, priority_class_now(), THREAD_PRIORITY_NORMAL, true, &ignored);
  const _beginthreadex_proc_type start = o->start;
  void *const start_argument = o->argument;
  object_wake(o, true); // the creator waits for the thread id
  pthread_mutex_unlock(&o->lock);

  thread_exit(run_start(&b, start, start_argument));
  handoff();
  return nullptr;
}

} // namespace

__thread thread_block *block_cache __attribute__((tls_model("initial-exec"))) = nullptr;

thread_block &me_slow() {
  pthread_once(&key_once, key_make);
  if (!key_ok || unloaded.load(std::memory_order_acquire)) return fallback_block;
  if (void *p = pthread_getspecific(block_key)) {
    block_cache = static_cast<thread_block *>(p);
    return *block_cache;
  }
  // Each thread writes its block on every call: a block of its own cache
  // lines, never one shared with another thread's.
  auto *b = static_cast<thread_block *>(aligned_alloc(alignof(thread_block), sizeof(thread_block)));
  if (b != nullptr) *b = thread_block{};
  if (b == nullptr || pthread_setspecific(block_key, b) != 0) {
    free(b);
    return fallback_block;
  }
  b->serial = next_serial.fetch_add(1, std::memory_order_relaxed);
  block_cache = b;
  return *b;
}

void thread_exit(DWORD exit_code) {
  mutexes_abandon();
  thread_block &t = me();
  kobject *o = t.thread;
  if (o == nullptr) return;
  t.thread = nullptr;
  pthread_mutex_lock(&o->lock);
  o->exit_code = exit_code;
  o->ended = true;
  o->prio.ended = true; // its tid may belong to another thread soon
  object_wake(o, true);
  pthread_mutex_unlock(&o->lock);
  object_unref(o); // the running thread's reference
}

void threads_unload() {
  timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += kUnloadPatienceMs / 1000;
  pthread_mutex_lock(&exit_lock);
  while (running > 0 && pthread_cond_timedwait(&exit_cond, &exit_lock, &until) != ETIMEDOUT) {
  }
  const bool have_last = have_last_ended;
  const pthread_t last = last_ended;
  have_last_ended = false;
  pthread_mutex_unlock(&exit_lock);
  if (have_last) pthread_join(last, nullptr);

  // The unloading thread's own block; other threads' blocks stay with them.
  pthread_once(&key_once, key_make);
  if (key_ok) {
    void *own = pthread_getspecific(block_key);
    pthread_setspecific(block_key, nullptr);
    block_cache = nullptr;
    free(own);
    pthread_key_delete(block_key);
  }
  unloaded.store(true, std::memory_order_release);
}

} // namespace kernel

using namespace kernel;

std::uintptr_t _beginthreadex(void *, unsigned stack_size, _beginthreadex_proc_type start,
                              void *argument, unsigned init_flag, unsigned *thread_id) {
  DWORD error;
  if (fault(hook::_beginthreadex, &error)) {
    set_error(error);
    errno = errno_from_error(error);
    return 0;
  }
  // Suspended starts are not offered: nothing here resumes a thread.
  if (start == nullptr || init_flag != 0) {
    set_error(ERROR_INVALID_PARAMETER);
    errno = EINVAL;
    return 0;
  }
  kobject *o = object_new();
  if (o == nullptr) {
    errno = ENOMEM;
    return 0;
  }
  o->start = start;
  o->argument = argument;
  object_ref(o); // one for the handle, one for the running thread

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  if (stack_size != 0) {
    // Windows reserves stacks in 64 KiB steps; less would not hold a
    // sanitizer's frames either.
    constexpr std::size_t kMinimum = 64 * 1024;
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::size_t size = stack_size < kMinimum ? kMinimum : stack_size;
    size = (size + page - 1) / page * page;
    pthread_attr_setstacksize(&attributes, size);
  }
  pthread_mutex_lock(&exit_lock);
  ++running;
  pthread_mutex_unlock(&exit_lock);
  // The new thread inherits the mask in force here.
  const sigset_t blocked = asynchronous_signals();
  sigset_t creator_mask;
  pthread_sigmask(SIG_BLOCK, &blocked, &creator_mask);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attributes, thread_start, o);
  pthread_sigmask(SIG_SETMASK, &creator_mask, nullptr);
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    pthread_mutex_lock(&exit_lock);
    --running;
    pthread_cond_broadcast(&exit_cond);
    pthread_mutex_unlock(&exit_lock);
    object_discard(o);
    set_error(error_from_errno(rc));
    errno = rc;
    return 0;
  }

  prio_settle();
  pthread_mutex_lock(&o->lock);
  while (o->prio.tid == 0) {
    o->waiters.fetch_add(1);
    pthread_cond_wait(&o->cond, &o->lock);
    o->waiters.fetch_sub(1);
  }
  const pid_t tid = o->prio.tid;
  pthread_mutex_unlock(&o->lock);
  if (thread_id != nullptr) *thread_id = static_cast<unsigned>(tid);
  return reinterpret_cast<std::uintptr_t>(object_publish(o, kind::thread));
}

void _endthreadex(unsigned exit_code) {
  thread_block &t = me();
  if (t.can_jump) {
    t.exit_code = exit_code;
    longjmp(t.exit_jump, 1);
  }
  // A thread started elsewhere.
  thread_exit(exit_code);
  pthread_exit(nullptr);
}

BOOL TerminateThread(HANDLE thread, DWORD) {
  if (thread != GetCurrentThread() && object_find(thread, kind::thread) == nullptr) return FALSE;
  set_error(ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL GetExitCodeThread(HANDLE thread, DWORD *exit_code) {
  DWORD error;
  if (fault(hook::GetExitCodeThread, &error)) {
    set_error(error);
    return FALSE;
  }
  kobject *o = object_find(thread, kind::thread);
  if (o == nullptr) return FALSE;
  if (exit_code == nullptr) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  pthread_mutex_lock(&o->lock);
  const bool ended = o->ended;
  const DWORD code = o->exit_code;
  pthread_mutex_unlock(&o->lock);
  *exit_code = ended ? code : STILL_ACTIVE;
  return TRUE;
}

} // namespace qbwin
