// Thread priorities and the process priority class.
//
// The stand-in remembers each thread's Windows level and the process's
// class and answers the Get calls from memory. What reaches the kernel is a
// nice value per thread, from the Windows base priority of (class, level):
//
//   class base: IDLE 4, BELOW_NORMAL 6, NORMAL 8, ABOVE_NORMAL 10, HIGH 13,
//               REALTIME 24
//   base = class base + level, within 1..15 (16..31 for REALTIME);
//          level IDLE gives 1 (16), TIME_CRITICAL 15 (31)
//   nice = clamp(N0 + 8 - base, -20, 19)
//
// where N0 is the nice value the process started with, so NORMAL/NORMAL is
// where the process was put. Examples at N0 = 0: NORMAL/NORMAL 0,
// NORMAL/HIGHEST -2, HIGH/NORMAL -5, any class below REALTIME with
// TIME_CRITICAL -7, NORMAL/IDLE 7, REALTIME/NORMAL -16.
//
// A level reaches the kernel only where it can matter. The remembered nice
// value (what the thread should run at) and the applied one (what the
// kernel runs it at) may differ in one direction only: a raise may wait,
// a fall never does.
//   - A lower priority (a higher nice value, the end of a boost) is applied
//     at once, with one setpriority call on the thread's tid.
//   - A raise of the calling thread to a nice value the kernel has already
//     accepted for it is only remembered. It is applied right before the
//     thread blocks in a wait or a sleep of the stand-in, where a raised
//     thread is woken sooner; a raise that ends before the thread blocks
//     costs no kernel call, and neither does its undo.
//   - A raise to a value lower than any the kernel accepted for the thread
//     is tried at once by a real call, so that a refusal is found out when
//     it is asked for and reported by the call that asked.
//   - A raise of another thread (a creator raising the thread it started) is
//     applied at once: the thread may run raised before it ever blocks.
// A refused raise (no CAP_SYS_NICE, RLIMIT_NICE) fails the call with
// ERROR_PRIVILEGE_NOT_HELD and leaves the remembered level and class as
// they were; the refusal is remembered per thread, so an equal or lower
// value is refused again without asking the kernel. Should the kernel
// refuse a remembered raise when it is finally applied (its limits were
// lowered in between), the thread waits at the value it had, and the
// refusal is remembered the same way.
//
// SetPriorityClass applies the new class to the calling thread at once and
// to every other thread at its next Get/SetThreadPriority call.
#include <errno.h>
#include <limits.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/win32/posix/win32_kernel.h"

namespace qbwin {
namespace kernel {

namespace {

std::atomic<DWORD> process_class{NORMAL_PRIORITY_CLASS};

int class_base(DWORD priority_class) {
  switch (priority_class) {
  case IDLE_PRIORITY_CLASS:
    return 4;
  case BELOW_NORMAL_PRIORITY_CLASS:
    return 6;
  case NORMAL_PRIORITY_CLASS:
    return 8;
  case ABOVE_NORMAL_PRIORITY_CLASS:
    return 10;
  case HIGH_PRIORITY_CLASS:
    return 13;
  case REALTIME_PRIORITY_CLASS:
    return 24;
  default:
    return 0;
  }
}

bool level_valid(int level) {
  return level == THREAD_PRIORITY_IDLE || level == THREAD_PRIORITY_TIME_CRITICAL ||
         (level >= THREAD_PRIORITY_LOWEST && level <= THREAD_PRIORITY_HIGHEST);
}

int base_priority(DWORD priority_class, int level) {
  const bool realtime = priority_class == REALTIME_PRIORITY_CLASS;
  const int low = realtime ? 16 : 1;
  const int high = realtime ? 31 : 15;
  if (level == THREAD_PRIORITY_IDLE) return low;
  if (level == THREAD_PRIORITY_TIME_CRITICAL) return high;
  const int base = class_base(priority_class) + level;
  return base < low ? low : base > high ? high : base;
}

int kernel_nice(pid_t tid, int fallback) {
  errno = 0;
  const int n = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  return n == -1 && errno != 0 ? fallback : n;
}

// The nice value of the process's main thread when first asked.
int start_nice() {
  static const int n = kernel_nice(getpid(), 0);
  return n;
}

int nice_for(DWORD priority_class, int level) {
  const int n = start_nice() + 8 - base_priority(priority_class, level);
  return n < -20 ? -20 : n > 19 ? 19 : n;
}

// The scheduling state behind a thread handle, with the object that guards
// it locked (guard null: the calling thread's own state, which only it
// touches). Null with error 6 for anything but a live thread handle.
prio_state *prio_lock(HANDLE thread, kobject **guard, bool *own) {
  prio_state *p;
  *own = thread == GetCurrentThread();
  if (*own) {
    p = prio_current(guard);
  } else {
    *guard = object_find(thread, kind::thread);
    if (*guard == nullptr) return nullptr;
    p = &(*guard)->prio;
    *own = *guard == me().thread;
  }
  if (*guard == nullptr) return p;
  pthread_mutex_lock(&(*guard)->lock);
  if ((*guard)->tag.load(std::memory_order_acquire) != static_cast<std::uint32_t>(kind::thread) &&
      thread != GetCurrentThread()) {
    pthread_mutex_unlock(&(*guard)->lock);
    set_error(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return p;
}

void prio_unlock(kobject *guard) {
  if (guard != nullptr) pthread_mutex_unlock(&guard->lock);
}

} // namespace

DWORD priority_class_now() {
  return process_class.load(std::memory_order_relaxed);
}

void prio_init(prio_state *p, pid_t tid) {
  p->tid = tid;
  p->level = THREAD_PRIORITY_NORMAL;
  p->applied = kernel_nice(tid, nice_for(NORMAL_PRIORITY_CLASS, THREAD_PRIORITY_NORMAL));
  p->wanted = p->applied;
  p->asked = p->applied;
  p->allowed_floor = p->applied;
  p->refused_floor = INT_MIN;
  p->ready = true;
  p->ended = false;
}

prio_state *prio_current(kobject **guard) {
  thread_block &t = me();
  if (t.thread != nullptr) {
    *guard = t.thread;
    return &t.thread->prio;
  }
  *guard = nullptr;
  if (!t.prio.ready) prio_init(&t.prio, gettid());
  return &t.prio;
}

namespace {

// The one place that asks the kernel. False with errno set when refused.
bool nice_set(prio_state *p, int nice) {
  ++me().priority_calls;
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(p->tid), nice) != 0) return false;
  p->applied = nice;
  if (nice < p->allowed_floor) p->allowed_floor = nice;
  return true;
}

void refusal_remember(prio_state *p, int nice) {
  if (nice > p->refused_floor) p->refused_floor = nice;
  // What was accepted before need not be any more.
  if (p->allowed_floor <= p->refused_floor) p->allowed_floor = p->applied;
}

} // namespace

bool prio_apply(prio_state *p, DWORD priority_class, int level, bool own, DWORD *error) {
  const int want = nice_for(priority_class, level);
  p->asked = want;
  if (p->ended) return true;
  if (want == p->applied || (own && want < p->applied && want >= p->allowed_floor)) {
    p->wanted = want; // applied before the thread blocks, if ever
    return true;
  }
  if (want < p->applied && want <= p->refused_floor) {
    *error = ERROR_PRIVILEGE_NOT_HELD;
    return false;
  }
  if (nice_set(p, want)) {
    p->wanted = want;
    return true;
  }
  const int e = errno;
  if (e == EACCES || e == EPERM) {
    refusal_remember(p, want);
    *error = ERROR_PRIVILEGE_NOT_HELD;
    return false;
  }
  *error = error_from_errno(e);
  return false;
}

void prio_settle() {
  kobject *guard;
  prio_state *p = prio_current(&guard);
  if (guard != nullptr) pthread_mutex_lock(&guard->lock);
  if (!p->ended && p->wanted < p->applied && !nice_set(p, p->wanted) &&
      (errno == EACCES || errno == EPERM)) {
    refusal_remember(p, p->wanted);
    // Runs at what it had; the next Get/Set of a level answers from there.
    p->wanted = p->applied;
  }
  if (guard != nullptr) pthread_mutex_unlock(&guard->lock);
}

} // namespace kernel

using namespace kernel;

int GetThreadPriority(HANDLE thread) {
  DWORD error;
  if (fault(hook::GetThreadPriority, &error)) {
    set_error(error);
    return THREAD_PRIORITY_ERROR_RETURN;
  }
  kobject *guard;
  bool own;
  prio_state *p = prio_lock(thread, &guard, &own);
  if (p == nullptr) return THREAD_PRIORITY_ERROR_RETURN;
  // Follows a class change made on another thread; a refusal changes
  // nothing that this call answers.
  prio_apply(p, priority_class_now(), p->level, own, &error);
  const int level = p->level;
  prio_unlock(guard);
  return level;
}

BOOL SetThreadPriority(HANDLE thread, int level) {
  DWORD error;
  if (fault(hook::SetThreadPriority, &error)) {
    set_error(error);
    return FALSE;
  }
  kobject *guard;
  bool own;
  prio_state *p = prio_lock(thread, &guard, &own);
  if (p == nullptr) return FALSE;
  bool ok = level_valid(level);
  if (!ok)
    error = ERROR_INVALID_PARAMETER;
  else
    ok = prio_apply(p, priority_class_now(), level, own, &error);
  if (ok) p->level = level;
  prio_unlock(guard);
  if (!ok) set_error(error);
  return ok ? TRUE : FALSE;
}

DWORD GetPriorityClass(HANDLE process) {
  DWORD error;
  if (fault(hook::GetPriorityClass, &error)) {
    set_error(error);
    return 0;
  }
  if (process != GetCurrentProcess()) {
    set_error(ERROR_INVALID_HANDLE);
    return 0;
  }
  return priority_class_now();
}

BOOL SetPriorityClass(HANDLE process, DWORD priority_class) {
  DWORD error;
  if (fault(hook::SetPriorityClass, &error)) {
    set_error(error);
    return FALSE;
  }
  if (process != GetCurrentProcess()) {
    set_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (class_base(priority_class) == 0) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  kobject *guard;
  bool own;
  prio_state *p = prio_lock(GetCurrentThread(), &guard, &own);
  const bool ok = prio_apply(p, priority_class, p->level, own, &error);
  if (ok) process_class.store(priority_class, std::memory_order_relaxed);
  prio_unlock(guard);
  if (!ok) set_error(error);
  return ok ? TRUE : FALSE;
}

int standin::thread_nice() {
  kobject *guard;
  bool own;
  prio_state *p = prio_lock(GetCurrentThread(), &guard, &own);
  const int n = p->asked;
  prio_unlock(guard);
  return n;
}

unsigned long standin::priority_calls() {
  return me().priority_calls;
}

} // namespace qbwin
