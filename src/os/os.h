// OS services: log and framed error reports, semaphores, locks, events,
// memory, threads, the scheduling boost and time keeping.
//
// Results are 0 or negative: a negated errno value (quillbeam/dil.h), a
// negated PLX status, or the Windows error mapping -(code + 1000).
#pragma once

#include <cstdint>
#include <cstdio>

#include "os/os_lock_contract.h"
#include "os/os_report.h"
#include "platform/plx/plx.h"
#include "platform/win32/win32.h"

// ---- records --------------------------------------------------------------
// A record is valid while its tag holds the record's own address; a copy is
// therefore never valid. Creates clear the record first; destroys clear it.

// The threads that want a user-mode lock (below) and do not hold it: those
// that spin for it, those about to sleep or asleep on its Windows object,
// and whether a wake-up is on its way to one of the sleepers (os_spin.h).
struct os_waiters_t {
  LONG spinners;
  LONG sleepers;
  LONG waking;
};

// A semaphore: with count 1 a lock (a board's `sem`, the log's); with count
// 0 a signal between two threads (a notification thread's start and end).
// A lock made while the user-mode paths are on (os_fast) keeps its count
// in `units` and the Windows semaphore only to wake its sleepers; a signal
// is always the Windows semaphore alone.
struct CAPABILITY("semaphore") os_sem_t {
  void *tag;
  HANDLE handle;
  LONG fast;  // non-zero: the count is `units`
  LONG units; // free units, 0 to `maximum`
  LONG maximum;
  os_waiters_t waiters;
};

// The board lock. Made while the user-mode paths are on, it is taken
// through `taken` and owned through `owner` (a thread id, 0 when free) and
// `depth`, and `handle` is a Windows semaphore that wakes its sleepers;
// otherwise `handle` is a Windows mutex.
struct CAPABILITY("mutex") os_spinlock_t {
  void *tag;
  HANDLE handle;
  LONG fast;
  LONG taken; // 1 while held
  os_waiters_t waiters;
  DWORD owner;
  LONG depth; // how often the owner holds it
};

struct os_event_t {
  HANDLE handle; // null when not created
};

// A started thread's handle.
struct os_thread_t {
  void *tag;
  HANDLE handle;
};

using os_thread_fn = void (*)(void *argument);

// Lives on the stack of one boosted call, from boost begin to boost end.
struct os_boost_t {
  int applied;           // the thread's part ran (put off to the call's first block: os_fast)
  MMRESULT period_begin; // 0 is success
  MMRESULT period_end;
  HANDLE thread;
  int thread_priority; // before the boost; 0x7FFFFFFF when unreadable
  BOOL thread_raised;  // non-zero is success
  BOOL thread_restored;
  HANDLE process;
  DWORD process_class; // before the boost; 0 when unreadable
  BOOL process_raised; // non-zero is success
  BOOL process_restored;
};

// ---- log and reports (os_log) ----------------------------------------------
int os_printf(const char *format, ...)
#if defined(__MINGW32__)
    // The library formats with the GNU rules on every platform.
    __attribute__((format(gnu_printf, 1, 2)))
#elif defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
int os_log_start();
int os_log_stop();
// Whether the log is started: between the two, lines go to the log file or
// the console (standard error); outside, nowhere.
int os_log_started();
// Whether the log is started with the diagnostic setting on
// (QUILLBEAM_DIL_LOG_DIAG set and not "0"): the library's own diagnostic
// lines, such as the PLX driver's choice, are written only then.
int os_log_diag();
// Writes out what the log file holds in its buffer (before a fork, so that
// a child that exits does not write the parent's lines a second time).
void os_log_flush();
// Writes the information text to the log file ("\n%s\n"), unstamped; nothing
// when the log goes to the console.
void os_log_dump_info(const char *text);
// Writes `text` as stamped lines without the log's semaphore (for failures
// of the semaphores, which os_printf itself takes); nothing outside the
// log's life. Returns the characters consumed.
int os_log_write_direct(const char *text);
// Opens a log file for appending ("a+"), never as descriptor 0, 1 or 2:
// with standard output closed, the application's own output would land in
// the log (os_log_file_posix.cpp, os_log_file_win32.cpp).
std::FILE *os_log_file_open(const char *path);
int os_error_report(const char *message, const char *function, std::int32_t code, int line,
                    const char *source);
int os_error_report_plx(const char *message, const char *function, PLX_STATUS status,
                        const plx_device_key *key, int line, const char *source);
int os_error_report_win(const char *message, const char *function, DWORD code, int line,
                        const char *source);

const char *os_plx_status_name(PLX_STATUS status);
int os_result_from_plx(PLX_STATUS status);
int os_result_from_win(DWORD code);

// ---- semaphores (os_sem) ---------------------------------------------------
int os_sem_create(os_sem_t *sem);
int os_sem_create_qty(os_sem_t *sem, int maximum, int initial);
void os_sem_destroy(os_sem_t *sem);
// 0: taken. The primitives are what the analysis trusts, not what it checks.
int os_sem_lock(os_sem_t *sem) TRY_ACQUIRE(0, sem) NO_THREAD_SAFETY_ANALYSIS;
// Takes a unit only if one is free now: true when taken.
bool os_sem_try_lock(os_sem_t *sem) TRY_ACQUIRE(true, sem) NO_THREAD_SAFETY_ANALYSIS;
void os_sem_unlock(os_sem_t *sem) RELEASE(sem) NO_THREAD_SAFETY_ANALYSIS;

// ---- locks (os_spinlock) ---------------------------------------------------
// Whether a routine takes the board's lock around its work: `take`, it does;
// `held`, its caller holds the lock already; `none`, nothing else can reach
// the board yet or any more (before its set-up, in its tear-down).
enum class os_lock { take, held, none };

int os_spinlock_create(os_spinlock_t *lock);
void os_spinlock_destroy(os_spinlock_t *lock);
void os_spinlock_lock(os_spinlock_t *lock) ACQUIRE(lock) NO_THREAD_SAFETY_ANALYSIS;
void os_spinlock_unlock(os_spinlock_t *lock) RELEASE(lock) NO_THREAD_SAFETY_ANALYSIS;

// ---- events (os_event) -----------------------------------------------------
void os_event_create(os_event_t *event);
void os_event_destroy(os_event_t *event);
void os_event_resume(os_event_t *event);
void os_event_wait(os_event_t *event, std::int64_t ticks); // 0 ticks: no limit

// ---- memory and sleep (os_mem) ---------------------------------------------
void *os_mem_data_alloc(int size);
void os_mem_data_free(void *block);
void os_sleep_ms(int milliseconds);

// ---- threads and boost (os_thread) -----------------------------------------
int os_thread_create(os_thread_t *thread, os_thread_fn function, void *argument);
int os_thread_release(os_thread_t *thread);
void os_boost_begin(os_boost_t *boost);
void os_boost_end(os_boost_t *boost);
// Right before any wait of the OS layer that may sleep: a call's boost whose
// thread part was put off (os_fast) is applied now, once per call.
void os_boost_block();

// ---- user-mode paths (os_fast_<platform>) ------------------------------------
// Whether a call's boost raises the thread's priority and the timer period
// only when the call is about to block, and whether the locks made by
// os_sem_create and os_spinlock_create take and hand over in user mode,
// calling the kernel object only to sleep and to wake a sleeper. On where
// each call of a kernel object is a system call (Windows; under Wine a
// round trip to its server, one at a time for all threads); off where the
// objects themselves work that way (the POSIX stand-in). A lock keeps the
// way it was made with; the suites switch the paths on to check them on
// the stand-in's objects.
extern const bool OS_FAST_DEFAULT;
bool os_fast();
void os_fast_set(bool on);
// The calling thread's id (never 0), and whether the thread of an id still
// runs: what a user-mode lock knows of its owner.
DWORD os_thread_self_id();
bool os_thread_id_alive(DWORD id);

// How the process is letting go of the library while the unload runs: set
// by the process detach around its unload, OS_DETACH_NONE at all other times.
constexpr int OS_DETACH_NONE = 0;
// Unmapped with the loader's lock held (Windows FreeLibrary): the library's
// threads still run, but cannot end through the loader.
constexpr int OS_DETACH_LOADER_LOCK = 1;
// The process is ending (Windows process exit): every other thread of it is
// gone already.
constexpr int OS_DETACH_PROCESS_EXIT = 2;
void os_detach_mode_set(int mode);
int os_detach_mode();
// The last act of a thread function started by os_thread_create, which must
// return right after it: releases `sem`, at once (POSIX) or once the thread
// has ended its boost and is on its way out of the library for good
// (Windows, OS_THREAD_LEAVE_DEFERRED, os_thread_leave).
void os_thread_end_signal(os_sem_t *sem) NO_THREAD_SAFETY_ANALYSIS; // a signal, not a lock
// One file per platform (os_thread_leave_*.cpp): whether the end signal
// waits for the thread's way out, and that way out, which releases `signal`
// and ends the calling thread without coming back into this library.
extern const bool OS_THREAD_LEAVE_DEFERRED;
void os_thread_leave(HANDLE signal);

// ---- fork (os_fork_posix; POSIX only) ----------------------------------------
// Around a fork, from the library's fork handlers: the forking thread takes
// every process-wide lock of the library before the fork and gives them
// back in the parent and in the child, so that the child finds each free,
// with what it guards whole, whatever another thread was doing.
void os_fork_prepare();
void os_fork_parent();
void os_fork_child();
// One layer's share: its locks, all or none (false: none is held); their
// release in either process.
bool os_log_fork_try_lock(); // the log's output semaphore
void os_log_fork_unlock();
bool os_boost_fork_try_lock(); // the lock of the process class's raise
void os_boost_fork_unlock();

// ---- time (os_time) --------------------------------------------------------
void os_time_start();
void os_time_now(std::int64_t *stamp);
std::int64_t os_time_ms_to_ticks(std::int32_t milliseconds);
std::int32_t os_time_ticks_to_ms(std::int64_t ticks);
std::int32_t os_time_elapsed_ms(const std::int64_t *a, const std::int64_t *b);
