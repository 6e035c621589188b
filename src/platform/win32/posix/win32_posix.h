// POSIX stand-in for the subset of the Win32 API that the OS layer calls.
//
// Semantics follow Windows: handles are pointers to tagged kernel objects,
// WaitForSingleObject answers WAIT_OBJECT_0 / WAIT_ABANDONED / WAIT_TIMEOUT /
// WAIT_FAILED, failures set a thread-local last error with Windows codes.
// Only what the library uses is here; see the .cpp files beside this header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qbwin {

using DWORD = std::uint32_t;
using BOOL = int;
using LONG = std::int32_t;
using UINT = unsigned int;
using MMRESULT = unsigned int;
using HANDLE = void *;
using HMODULE = void *;
using LPSTR = char *;
using LPCSTR = const char *;
using LPLONG = LONG *;
using PBOOL = BOOL *;
using FARPROC = void (*)();
struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES *;

struct LARGE_INTEGER {
  std::int64_t QuadPart;
};

struct SYSTEMTIME {
  std::uint16_t wYear;
  std::uint16_t wMonth;
  std::uint16_t wDayOfWeek;
  std::uint16_t wDay;
  std::uint16_t wHour;
  std::uint16_t wMinute;
  std::uint16_t wSecond;
  std::uint16_t wMilliseconds;
};

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0x0u;
constexpr DWORD WAIT_ABANDONED = 0x80u;
constexpr DWORD WAIT_TIMEOUT = 0x102u;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_ENVVAR_NOT_FOUND = 203;
constexpr DWORD ERROR_NOT_OWNER = 288;
constexpr DWORD ERROR_TOO_MANY_POSTS = 298;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_PRIVILEGE_NOT_HELD = 1314;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;

// GetExitCodeThread's answer while the thread runs.
constexpr DWORD STILL_ACTIVE = 259;

constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

constexpr DWORD IDLE_PRIORITY_CLASS = 0x40;
constexpr DWORD BELOW_NORMAL_PRIORITY_CLASS = 0x4000;
constexpr DWORD NORMAL_PRIORITY_CLASS = 0x20;
constexpr DWORD ABOVE_NORMAL_PRIORITY_CLASS = 0x8000;
constexpr DWORD HIGH_PRIORITY_CLASS = 0x80;
constexpr DWORD REALTIME_PRIORITY_CLASS = 0x100;

constexpr MMRESULT TIMERR_NOERROR = 0;
constexpr MMRESULT TIMERR_NOCANDO = 97;

// Synchronisation objects. Unnamed only: a name fails with
// ERROR_NOT_SUPPORTED; security attributes are ignored. Events may be manual
// or auto reset. Waits on the pseudo handles of GetCurrentThread and
// GetCurrentProcess fail with ERROR_INVALID_HANDLE. Closing a handle wakes
// its waiters with WAIT_FAILED / ERROR_INVALID_HANDLE. Handles of closed
// objects fail with ERROR_INVALID_HANDLE until their memory is reused for a
// new object, which a stale handle then reaches, as on Windows.
// A semaphore's count and a mutex's owner are taken and given back without
// a lock or a system call while nobody sleeps on them; a wait that finds
// them taken spins for up to 20 us before it sleeps (not on one CPU), and a
// release wakes a sleeper only when there is one. Owners, recursion,
// abandonment, maxima, time limits and results are as described above.
HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES attributes, LONG initial, LONG maximum, LPCSTR name);
BOOL ReleaseSemaphore(HANDLE semaphore, LONG count, LPLONG previous);
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initial_owner, LPCSTR name);
BOOL ReleaseMutex(HANDLE mutex);
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state,
                    LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
BOOL CloseHandle(HANDLE handle);

// Errors and sleeping.
DWORD GetLastError();
void SetLastError(DWORD code);
void Sleep(DWORD milliseconds);

// Multimedia timer period: Linux timers need none; counted, with the
// Windows results.
MMRESULT timeBeginPeriod(UINT period);
MMRESULT timeEndPeriod(UINT period);

// Priorities. Levels and the class are kept in memory and mapped to a
// nice value per thread (mapping in win32_priority.cpp); a lower nice value
// that the kernel refuses fails with ERROR_PRIVILEGE_NOT_HELD and changes
// nothing. A thread's raise that the kernel has accepted before reaches the
// kernel only when the thread blocks in a wait or sleep of the stand-in; a
// fall reaches it at once. A class change reaches other threads at their next
// Get/SetThreadPriority. GetCurrentThread() is (HANDLE)-2,
// GetCurrentProcess() (HANDLE)-1, as on Windows.
//
// The class is the process's, as on Windows; the library's boosts agree on
// it between themselves (os_thread): the first boost to begin while none
// runs raises it to HIGH, the last to end puts back what the first found,
// and a board's notification thread, boosted for its whole life, keeps it
// raised while the board is open. A call that joins a running raise makes
// no class call and writes nothing that another thread's boost writes. On
// Windows, where a thread's raise cannot wait in memory for its block, the
// library itself puts a call's thread raise and timer period off to the
// call's first block (os_fast); here it calls them at once, and this layer
// does the putting off.
HANDLE GetCurrentThread();
int GetThreadPriority(HANDLE thread);
BOOL SetThreadPriority(HANDLE thread, int level);
HANDLE GetCurrentProcess();
DWORD GetPriorityClass(HANDLE process);
BOOL SetPriorityClass(HANDLE process, DWORD priority_class);

// Time.
BOOL QueryPerformanceFrequency(LARGE_INTEGER *frequency);
BOOL QueryPerformanceCounter(LARGE_INTEGER *count);
void GetLocalTime(SYSTEMTIME *time);
void GetSystemTime(SYSTEMTIME *time);

// Process environment.
DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer);
DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size);
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);
HMODULE GetModuleHandleA(LPCSTR name);
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
BOOL IsWow64Process(HANDLE process, PBOOL wow64);

// Threads (C runtime). _beginthreadex returns once the thread runs and its
// priority can be set; init_flag must be 0 (no suspended start). The handle
// is signalled when the thread ends. TerminateThread never ends a thread:
// it fails with ERROR_NOT_SUPPORTED.
using _beginthreadex_proc_type = unsigned (*)(void *);
std::uintptr_t _beginthreadex(void *security, unsigned stack_size, _beginthreadex_proc_type start,
                              void *argument, unsigned init_flag, unsigned *thread_id);
[[noreturn]] void _endthreadex(unsigned exit_code);
BOOL TerminateThread(HANDLE thread, DWORD exit_code);
BOOL GetExitCodeThread(HANDLE thread, DWORD *exit_code);

// Not part of Win32: what the stand-in's own tests and the library's
// concurrency tests use to look inside it.
namespace standin {
// Kernel objects (semaphores, mutexes, events, threads) not yet closed.
long live_objects();
// Make the next `count` calls of the named function fail with `error`
// (count -1: every later call; 0 clears). Names as "GetThreadPriority"; an
// unknown name aborts. A failing call returns what that function returns on
// failure (null, FALSE, 0, THREAD_PRIORITY_ERROR_RETURN), sets the last
// error to `error`, and does nothing else; exceptions:
// - timeBeginPeriod / timeEndPeriod return `error` itself;
// - _beginthreadex also sets errno (8 ENOMEM, 87 EINVAL, 5 EACCES, else
//   EAGAIN);
// - WaitForSingleObject with WAIT_TIMEOUT returns WAIT_TIMEOUT at once;
//   with WAIT_ABANDONED it waits as usual and reports a successful wait as
//   WAIT_ABANDONED (a mutex is then owned, as after a dead owner); any
//   other error gives WAIT_FAILED.
// Hooked: CreateSemaphoreA, ReleaseSemaphore, CreateMutexA, ReleaseMutex,
// CreateEventA, SetEvent, ResetEvent, WaitForSingleObject, CloseHandle,
// timeBeginPeriod, timeEndPeriod, GetThreadPriority, SetThreadPriority,
// GetPriorityClass, SetPriorityClass, _beginthreadex, GetExitCodeThread,
// QueryPerformanceFrequency, QueryPerformanceCounter, GetCurrentDirectoryA,
// GetEnvironmentVariableA, GetModuleFileNameA, GetModuleHandleA,
// GetProcAddress, IsWow64Process.
void fail(const char *function, int count, DWORD error);
// Clear every fail plan.
void reset_failures();
// Before a fork: the stand-in's process-wide locks (the fault plans', the
// object pool's), all or none; their release in the parent and the child.
bool fork_try_lock();
void fork_unlock();
// In the child of a fork: every object's own lock made anew (a thread of
// the parent may have held one; the child has none of them).
void fork_renew();
// The Linux nice value the calling thread was last set to (or would be,
// where the kernel refused).
int thread_nice();
// setpriority calls the calling thread has made (for itself or others).
unsigned long priority_calls();
// timeBeginPeriod calls not yet matched by timeEndPeriod.
long timer_periods();
} // namespace standin

} // namespace qbwin

#ifndef WINAPI
#define WINAPI
#endif

using namespace qbwin;
