// Sleeping, the performance counter, wall-clock time and the multimedia
// timer period.
//
// Linux timers need no period, so timeBeginPeriod/timeEndPeriod only count,
// per period value, with the Windows results: TIMERR_NOCANDO for a period
// outside 1..1000 ms or an end without a matching begin.
//
// Every semaphore wait and every boosted call brackets itself with a 1 ms
// period, on every board's threads at once, so the counts of that period
// are kept in stripes, a cache line each, one per group of threads: a
// thread counts in its own stripe and only an end without a begin there
// looks at the others. Threads take stripes in the order they first call
// in, so threads started one after another do not share one until the
// stripes run out. Other periods are rare and share one count each.
#include <errno.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include "platform/win32/posix/win32_kernel.h"

namespace qbwin {

using namespace kernel;

namespace {

constexpr UINT kMaxPeriod = 1000;
constexpr unsigned kStripes = 64;

struct alignas(64) stripe {
  std::atomic<long> count;
};
stripe stripes[kStripes]; // period 1
std::atomic<long> other_periods[kMaxPeriod + 1];

std::atomic<long> &own_count(UINT period, unsigned offset) {
  if (period != 1) return other_periods[period];
  return stripes[(me().serial + offset) % kStripes].count;
}

bool take_one(std::atomic<long> &count) {
  long n = count.load(std::memory_order_relaxed);
  do {
    if (n == 0) return false;
  } while (!count.compare_exchange_weak(n, n - 1, std::memory_order_relaxed));
  return true;
}

void fill(SYSTEMTIME *out, const tm &t, long nanoseconds) {
  out->wYear = static_cast<std::uint16_t>(t.tm_year + 1900);
  out->wMonth = static_cast<std::uint16_t>(t.tm_mon + 1);
  out->wDayOfWeek = static_cast<std::uint16_t>(t.tm_wday); // Sunday is 0 on both
  out->wDay = static_cast<std::uint16_t>(t.tm_mday);
  out->wHour = static_cast<std::uint16_t>(t.tm_hour);
  out->wMinute = static_cast<std::uint16_t>(t.tm_min);
  // A leap second reads as the last second of its minute.
  out->wSecond = static_cast<std::uint16_t>(t.tm_sec > 59 ? 59 : t.tm_sec);
  out->wMilliseconds = static_cast<std::uint16_t>(nanoseconds / 1000000L);
}

} // namespace

void Sleep(DWORD milliseconds) {
  prio_settle();
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  if (milliseconds == INFINITE) {
    for (;;)
      pause();
  }
  timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += milliseconds / 1000;
  until.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

MMRESULT timeBeginPeriod(UINT period) {
  DWORD error;
  if (fault(hook::timeBeginPeriod, &error)) return error;
  if (period < 1 || period > kMaxPeriod) return TIMERR_NOCANDO;
  own_count(period, 0).fetch_add(1, std::memory_order_relaxed);
  return TIMERR_NOERROR;
}

MMRESULT timeEndPeriod(UINT period) {
  DWORD error;
  if (fault(hook::timeEndPeriod, &error)) return error;
  if (period < 1 || period > kMaxPeriod) return TIMERR_NOCANDO;
  const unsigned tries = period == 1 ? kStripes : 1;
  for (unsigned i = 0; i < tries; ++i)
    if (take_one(own_count(period, i))) return TIMERR_NOERROR;
  return TIMERR_NOCANDO;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER *frequency) {
  DWORD error;
  if (fault(hook::QueryPerformanceFrequency, &error)) {
    set_error(error);
    return FALSE;
  }
  if (frequency == nullptr) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  frequency->QuadPart = 1000000000;
  return TRUE;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER *count) {
  DWORD error;
  if (fault(hook::QueryPerformanceCounter, &error)) {
    set_error(error);
    return FALSE;
  }
  if (count == nullptr) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  count->QuadPart = static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  return TRUE;
}

void GetLocalTime(SYSTEMTIME *time) {
  if (time == nullptr) return;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  tm t{};
  localtime_r(&now.tv_sec, &t);
  fill(time, t, now.tv_nsec);
}

void GetSystemTime(SYSTEMTIME *time) {
  if (time == nullptr) return;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  tm t{};
  gmtime_r(&now.tv_sec, &t);
  fill(time, t, now.tv_nsec);
}

long standin::timer_periods() {
  long n = 0;
  for (const stripe &s : stripes)
    n += s.count.load(std::memory_order_relaxed);
  for (const auto &p : other_periods)
    n += p.load(std::memory_order_relaxed);
  return n;
}

} // namespace qbwin
