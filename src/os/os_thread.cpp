// Threads with a start handshake, and the scheduling boost that every
// exported call and every thread of the library runs inside.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "os/os.h"
#include "quillbeam/dil.h"

namespace {

constexpr int HANDSHAKE_POLLS = 10000; // of 1 ms each
constexpr int PRIORITY_UNREADABLE = 0x7FFFFFFF;

// Shared by the creator and the new thread until the handshake ends. The
// thread writes `started` once; the creator writes `abandon` only after it
// has stopped polling. Both flags are reached through atomic_ref.
struct start_rec {
  os_thread_fn function;
  void *argument;
  std::int32_t started;
  std::int32_t abandon;
};
static_assert(sizeof(start_rec) == 2 * sizeof(void *) + 2 * sizeof(std::int32_t));
static_assert(sizeof(void *) != 4 || sizeof(start_rec) == 16);
static_assert(offsetof(start_rec, started) == 2 * sizeof(void *));
static_assert(std::atomic_ref<std::int32_t>::required_alignment <= alignof(std::int32_t));

std::atomic_ref<std::int32_t> _flag(std::int32_t &flag) {
  return std::atomic_ref(flag);
}

// The semaphore that os_thread_end_signal left for the thread's way out.
thread_local HANDLE end_signal = nullptr;

void _boost_begin(os_boost_t *boost, bool lifelong);
void _boost_end(os_boost_t *boost, bool lifelong);

// The thread function runs boosted from its first instruction to its last.
unsigned WINAPI _thread_start(void *argument) {
  os_boost_t boost;
  _boost_begin(&boost, true);
  auto *start = static_cast<start_rec *>(argument);
  if (_flag(start->abandon).load(std::memory_order_acquire) == 0) {
    const os_thread_fn function = start->function;
    void *const function_argument = start->argument;
    // From here on the creator may free the start record.
    _flag(start->started).store(1, std::memory_order_release);
    function(function_argument);
  }
  _boost_end(&boost, true);
  // An end signal put off by os_thread_end_signal: given on the way out,
  // from where the thread does not come back into this library.
  if (end_signal) os_thread_leave(end_signal);
  // Returning ends the thread through the C runtime's thread exit with code
  // 0, as _endthreadex(0) would, but without unwinding through this
  // library's frames: on POSIX _endthreadex is pthread_exit, whose unwind
  // reads this library's tables, and an unload racing the thread's last
  // steps may already have unmapped them.
  return 0;
}

// A failure that left errno unset must still not read as success.
int _negated_errno(int error) {
  return error > 0 ? -error : -QUILLBEAM_ENOMEM;
}

// ---- the boost's report-once failures -----------------------------------------

// The boost's steps that can fail, in the order of their rows in the table
// of report sites (each reported once per process): five at boost begin,
// three at boost end.
enum class boost_step : int {
  period_begin,
  thread_read,
  thread_raise,
  class_read,
  class_raise,
  class_restore,
  thread_restore,
  period_end,
};
static_assert(static_cast<int>(os_site::boost_period_end) -
                  static_cast<int>(os_site::boost_period_begin) ==
              static_cast<int>(boost_step::period_end));

void _boost_report(boost_step step, DWORD error) {
  // The table's report-once rows: a boost runs around every call, and its
  // failures would otherwise flood the log.
  const int row = static_cast<int>(os_site::boost_period_begin) + static_cast<int>(step);
  os_report_site(nullptr, static_cast<os_site>(row), error, nullptr);
}

// ---- the process priority class, shared by all running boosts -----------------
// The class belongs to the whole process: the first boost to run raises it,
// the last to end puts back what the first found. A board's notification
// thread holds its boost for as long as the board is open, so while any
// board is open the class is held raised and a call's boost only joins that
// raise. Joining and leaving must then write nothing that other threads
// write: each call counts itself in a stripe of its own thread (threads
// share a stripe only when there are more of them than stripes) and reads
// the state word, which changes only when the raise begins or ends.
//
// The state word and the stripes meet in Dekker's fashion (every access
// sequentially consistent): a call counts itself, then reads the state; the
// one who would put the class back marks the state `restoring`, then reads
// every stripe. So either the call sees the mark and goes through the lock,
// or the restorer sees the call and leaves the class raised for it, and the
// call, which then finds the state no longer `held`, does the final check
// itself at its end. The lock orders the raises and restores; a mutex, so
// that a holder of lower priority is not starved by boosted threads.

enum class_state_t : int {
  CLASS_IDLE,      // no boost runs; the class is the process's own
  CLASS_CALLS,     // raised, held only by calls: each call's end checks
  CLASS_HELD,      // raised and held by a thread's lifelong boost
  CLASS_RESTORING, // the lock's holder looks whether the class can go back
};

constexpr int CLASS_STRIPES = 32;
struct alignas(64) class_stripe {
  std::atomic<int> boosts{0};
};
class_stripe class_stripes[CLASS_STRIPES];
alignas(64) std::atomic<int> class_state{CLASS_IDLE};
alignas(64) std::mutex class_lock;
int class_holders = 0; // lifelong boosts, under class_lock
// Written under class_lock while no boost counts itself, read by the
// boosts that joined the raise.
DWORD class_found = 0;
BOOL class_raised = FALSE;

std::atomic<unsigned> class_next_stripe{0};

// What a thread's calls keep from one boost to the next, reached through one
// thread-local reference per boost begin and one per end. Where thread-locals
// are emulated (mingw-w64's GCC) each reference is a call, and each thread's
// copy is a small block of the shared heap, next to other threads' copies:
// a line of its own, or every call would pull its neighbours' line away.
struct alignas(64) boost_thread_t {
  int stripe = -1;               // its class stripe; -1 until its first call
  os_boost_t *put_off = nullptr; // the call's boost whose thread part waits for a block
};
thread_local boost_thread_t boost_thread;

std::atomic<int> &_class_stripe(boost_thread_t &mine) {
  if (mine.stripe < 0)
    mine.stripe =
        static_cast<int>(class_next_stripe.fetch_add(1, std::memory_order_relaxed) % CLASS_STRIPES);
  return class_stripes[mine.stripe].boosts;
}

// Under class_lock, with the state idle: the raise begins.
void _class_begin(os_boost_t *boost) {
  class_found = GetPriorityClass(boost->process);
  if (class_found == 0) _boost_report(boost_step::class_read, GetLastError());
  class_raised = SetPriorityClass(boost->process, HIGH_PRIORITY_CLASS);
  if (!class_raised) _boost_report(boost_step::class_raise, GetLastError());
}

// Under class_lock, with no lifelong boost left: puts the class back unless
// a call still counts itself, which then does this at its own end.
void _class_end(os_boost_t *boost) {
  class_state.store(CLASS_RESTORING);
  for (class_stripe &stripe : class_stripes) {
    if (stripe.boosts.load() != 0) {
      class_state.store(CLASS_CALLS);
      return;
    }
  }
  if (class_raised) {
    // When the class could not be read this sets class 0, fails and says so.
    boost->process_restored = SetPriorityClass(boost->process, class_found);
    if (!boost->process_restored) _boost_report(boost_step::class_restore, GetLastError());
  }
  class_state.store(CLASS_IDLE);
}

void _class_raise(os_boost_t *boost, bool lifelong, boost_thread_t &mine) {
  boost->process = GetCurrentProcess();
  if (!lifelong) {
    _class_stripe(mine).fetch_add(1);
    const int state = class_state.load();
    if (state == CLASS_HELD || state == CLASS_CALLS) {
      boost->process_class = class_found;
      boost->process_raised = class_raised;
      return;
    }
  }
  const std::lock_guard<std::mutex> hold(class_lock);
  // The lock's holder leaves no state `restoring` behind.
  const int state = class_state.load();
  if (state == CLASS_IDLE) _class_begin(boost);
  if (lifelong) {
    ++class_holders;
    class_state.store(CLASS_HELD);
  } else if (state == CLASS_IDLE) {
    class_state.store(CLASS_CALLS);
  }
  boost->process_class = class_found;
  boost->process_raised = class_raised;
}

void _class_restore(os_boost_t *boost, bool lifelong, boost_thread_t &mine) {
  if (!lifelong) {
    _class_stripe(mine).fetch_sub(1);
    if (class_state.load() == CLASS_HELD) return;
  }
  const std::lock_guard<std::mutex> hold(class_lock);
  if (lifelong) {
    if (--class_holders == 0) _class_end(boost);
  } else if (class_state.load() == CLASS_CALLS) {
    _class_end(boost);
  }
}

} // namespace

// ---- threads -------------------------------------------------------------------

bool os_boost_fork_try_lock() {
  return class_lock.try_lock();
}

void os_boost_fork_unlock() {
  class_lock.unlock();
}

int os_thread_create(os_thread_t *thread, os_thread_fn function, void *argument) {
  if (!thread || !function) {
    os_line<os_site::thread_null_argument>();
    return -QUILLBEAM_EFAULT;
  }
  *thread = os_thread_t{};

  auto *start = static_cast<start_rec *>(std::malloc(sizeof(start_rec)));
  if (!start) {
    const int error = errno;
    os_line<os_site::thread_malloc>(static_cast<long>(sizeof(start_rec)), error);
    return _negated_errno(error);
  }
  std::memset(start, 0, sizeof *start);
  start->function = function;
  start->argument = argument;

  errno = 0;
  const std::uintptr_t started = _beginthreadex(nullptr, 0, _thread_start, start, 0, nullptr);
  if (started == 0) {
    const int error = errno;
    os_line<os_site::thread_begin>(error);
    std::free(start);
    return _negated_errno(error);
  }
  // _beginthreadex hands the handle back as an integer.
  thread->handle = reinterpret_cast<HANDLE>(started); // NOLINT(performance-no-int-to-ptr)
  SetThreadPriority(thread->handle, THREAD_PRIORITY_HIGHEST);

  for (int polls = 0;; ++polls) {
    if (_flag(start->started).load(std::memory_order_acquire) != 0) {
      thread->tag = thread;
      std::free(start);
      return 0;
    }
    if (polls >= HANDSHAKE_POLLS) break;
    os_sleep_ms(1);
  }

  os_line<os_site::thread_start_slow>();
  _flag(start->abandon).store(1, std::memory_order_release);
  if (TerminateThread(thread->handle, 0)) {
    std::free(start);
  } else {
    // The thread may still run and read the start record: it stays.
    const DWORD error = GetLastError();
    os_line<os_site::thread_terminate>(static_cast<unsigned long>(error));
  }
  return -QUILLBEAM_ETIMEDOUT;
}

int os_thread_release(os_thread_t *thread) {
  if (!thread) return -QUILLBEAM_EFAULT;
  // The thread is neither waited for nor ended here.
  if (thread->tag == static_cast<void *>(thread) && thread->handle) CloseHandle(thread->handle);
  *thread = os_thread_t{};
  return 0;
}

// ---- process detach --------------------------------------------------------------

namespace {
std::atomic<int> detach_mode{OS_DETACH_NONE};
} // namespace

void os_thread_end_signal(os_sem_t *sem) {
  // Where an unload cannot wait for a thread's end (Windows, under the
  // loader's lock), whoever waits for this signal may unmap the library at
  // once: the signal then comes from where the thread never comes back into
  // this library's code, after its boost has ended too.
  if (OS_THREAD_LEAVE_DEFERRED && sem && sem->tag == sem && sem->handle) {
    end_signal = sem->handle;
    return;
  }
  os_sem_unlock(sem);
}

void os_detach_mode_set(int mode) {
  detach_mode.store(mode, std::memory_order_seq_cst);
}

int os_detach_mode() {
  return detach_mode.load(std::memory_order_seq_cst);
}

// ---- the user-mode paths ----------------------------------------------------------

namespace {
// -1: the platform's default; else what the suites set.
std::atomic<int> fast_set{-1};
} // namespace

bool os_fast() {
  const int set = fast_set.load(std::memory_order_relaxed);
  return set < 0 ? OS_FAST_DEFAULT : set != 0;
}

void os_fast_set(bool on) {
  fast_set.store(on ? 1 : 0, std::memory_order_relaxed);
}

// ---- the boost -----------------------------------------------------------------

namespace {

// The thread's part: the timer period and the thread's priority.
void _thread_raise(os_boost_t *boost) {
  boost->applied = 1;
  boost->period_begin = timeBeginPeriod(1);
  if (boost->period_begin != TIMERR_NOERROR)
    _boost_report(boost_step::period_begin, GetLastError());

  boost->thread = GetCurrentThread();
  boost->thread_priority = GetThreadPriority(boost->thread);
  if (boost->thread_priority == PRIORITY_UNREADABLE)
    _boost_report(boost_step::thread_read, GetLastError());

  boost->thread_raised = SetThreadPriority(boost->thread, THREAD_PRIORITY_TIME_CRITICAL);
  if (!boost->thread_raised) _boost_report(boost_step::thread_raise, GetLastError());
}

void _thread_restore(os_boost_t *boost) {
  // Put back even when the raise failed: the priority may have moved anyway.
  if (boost->thread_priority != PRIORITY_UNREADABLE) {
    boost->thread_restored = SetThreadPriority(boost->thread, boost->thread_priority);
    if (!boost->thread_restored) _boost_report(boost_step::thread_restore, GetLastError());
  }

  if (boost->period_begin == TIMERR_NOERROR) {
    boost->period_end = timeEndPeriod(1);
    if (boost->period_end != TIMERR_NOERROR) _boost_report(boost_step::period_end, GetLastError());
  }
}

// A lifelong boost is a thread's of this library, held for the thread's
// whole life; any other lasts one call. A call's thread part is put off to
// its first block while the user-mode paths are on: a thread's priority and
// the timer period matter only to a thread that waits, and a call that
// never waits then makes no system call for its boost. The class is raised
// at once: while any board is open it is held raised anyway.
void _boost_begin(os_boost_t *boost, bool lifelong) {
  *boost = os_boost_t{};
  boost_thread_t &mine = boost_thread;
  if (!lifelong && os_fast() && !mine.put_off) {
    mine.put_off = boost;
  } else {
    _thread_raise(boost);
  }
  _class_raise(boost, lifelong, mine);
}

void _boost_end(os_boost_t *boost, bool lifelong) {
  boost_thread_t &mine = boost_thread;
  _class_restore(boost, lifelong, mine);
  if (boost->applied) _thread_restore(boost);
  if (mine.put_off == boost) mine.put_off = nullptr;
}

} // namespace

void os_boost_block() {
  os_boost_t *const boost = boost_thread.put_off;
  if (boost && !boost->applied) _thread_raise(boost);
}

void os_boost_begin(os_boost_t *boost) {
  _boost_begin(boost, false);
}

void os_boost_end(os_boost_t *boost) {
  _boost_end(boost, false);
}
