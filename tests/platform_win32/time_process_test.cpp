// Time keeping, the timer period, and the process's surroundings.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/win32/win32.h"

namespace {

// Compares the Win32 time and process calls with values obtained independently: POSIX clocks,
// `getcwd`, `/proc/self/exe` and calendar arithmetic done here. Time readings are bracketed
// between two readings of the host clock, so no tolerance has to be guessed. Calls that fill a
// buffer are tried at the exact sizes where their result changes. Where the return value alone is
// ambiguous, the last error is preset and then checked. Time zone and environment variables are
// process-wide, so tests that change them can affect whatever runs later in the same process.
TEST(Time, PerformanceCounterIsMonotonicNanoseconds) {
  LARGE_INTEGER f{0}, a{0}, b{0};
  ASSERT_TRUE(QueryPerformanceFrequency(&f));
  EXPECT_EQ(f.QuadPart, 1000000000);
  timespec before, after;
  clock_gettime(CLOCK_MONOTONIC, &before);
  ASSERT_TRUE(QueryPerformanceCounter(&a));
  Sleep(20);
  ASSERT_TRUE(QueryPerformanceCounter(&b));
  clock_gettime(CLOCK_MONOTONIC, &after);
  EXPECT_GE(a.QuadPart, before.tv_sec * 1000000000LL + before.tv_nsec);
  EXPECT_LE(b.QuadPart, after.tv_sec * 1000000000LL + after.tv_nsec);
  EXPECT_GE(b.QuadPart - a.QuadPart, 20000000) << "Sleep(20) and the counter agree";
}

TEST(Time, SleepSleepsAtLeastAsAsked) {
  const auto start = std::chrono::steady_clock::now();
  Sleep(30);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(30));
  EXPECT_LT(waited, std::chrono::seconds(10));
}

// Each step's `open` is relative to the count found at the start. Periods 0 and 1001 are refused
// and 1000 is accepted. Ending 5, or 1000 a second time, fails although two begins of 1 are still
// open: an end must match a begin of the same value, not just any open one. The steps close what
// they opened, so the count finishes where it began.
TEST(Time, PeriodsAreCountedPerValue) {
  const long before = standin::timer_periods();
  struct step {
    bool begin;
    UINT period;
    MMRESULT result;
    long open; // unmatched begins after the step
  };
  const step steps[] = {
      {true, 1, TIMERR_NOERROR, 1},     {true, 1, TIMERR_NOERROR, 2},
      {true, 0, TIMERR_NOCANDO, 2},     {true, 1001, TIMERR_NOCANDO, 2},
      {true, 1000, TIMERR_NOERROR, 3},  {false, 5, TIMERR_NOCANDO, 3},
      {false, 1000, TIMERR_NOERROR, 2}, {false, 1000, TIMERR_NOCANDO, 2},
      {false, 0, TIMERR_NOCANDO, 2},    {false, 1, TIMERR_NOERROR, 1},
      {false, 1, TIMERR_NOERROR, 0},    {false, 1, TIMERR_NOCANDO, 0},
  };
  for (const step &s : steps) {
    SCOPED_TRACE(testing::Message() << (s.begin ? "begin " : "end ") << s.period);
    EXPECT_EQ(s.begin ? timeBeginPeriod(s.period) : timeEndPeriod(s.period), s.result);
    EXPECT_EQ(standin::timer_periods(), before + s.open);
  }
}

// Zeller's congruence, independent of the C library: 0 is Sunday.
int day_of_week(int y, int m, int d) {
  // January and February count as months 13 and 14 of the year before, which puts the leap day at
  // the end of the counted year.
  if (m < 3) {
    m += 12;
    y -= 1;
  }
  // For 1 January 2024, m is 13 and y is 2023: 1 + 36 + 23 + 5 + 5 + 100 = 170, and 170 % 7 = 2.
  // The century term is added five times instead of subtracted twice, which is the same modulo 7
  // and keeps the sum from going negative.
  const int h = (d + 13 * (m + 1) / 5 + y % 100 + y % 100 / 4 + y / 400 + 5 * (y / 100)) % 7;
  // The congruence counts from Saturday as 0; adding 6 shifts it to Sunday as 0, so the 2 above
  // becomes 1, a Monday.
  return (h + 6) % 7;
}

int minute_of_day(const SYSTEMTIME &t) {
  return t.wHour * 60 + t.wMinute;
}

TEST(Time, LocalTimeFollowsTheZoneAndSystemTimeIsUtc) {
  const char *saved = getenv("TZ");
  // Copied because the `setenv` below may invalidate the string `getenv` returned; `saved` itself
  // is afterwards only compared with null.
  const std::string saved_tz = saved != nullptr ? saved : "";
  setenv("TZ", "QBT-5:30", 1); // 5 h 30 min east of UTC
  tzset();

  SYSTEMTIME local{}, utc{};
  time_t before = 0, after = 1;
  // time() reads a coarser clock that may lag behind; bracket with the
  // clock the stand-in reads.
  auto seconds_now = [] {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec;
  };
  // Repeats until both outer readings show the same second, so the two calls between them fell
  // within it and can be compared field by field. The unequal starting values let the loop begin.
  for (int i = 0; i < 100 && before != after; ++i) {
    before = seconds_now();
    GetSystemTime(&utc);
    GetLocalTime(&local);
    after = seconds_now();
  }
  ASSERT_EQ(before, after) << "the clock kept moving between the readings";
  tm expected{};
  gmtime_r(&before, &expected);
  EXPECT_EQ(utc.wYear, expected.tm_year + 1900);
  EXPECT_EQ(utc.wMonth, expected.tm_mon + 1);
  EXPECT_EQ(utc.wDay, expected.tm_mday);
  EXPECT_EQ(utc.wHour, expected.tm_hour);
  EXPECT_EQ(utc.wMinute, expected.tm_min);
  EXPECT_EQ(utc.wSecond, expected.tm_sec);
  for (const SYSTEMTIME *t : {&utc, &local}) {
    EXPECT_LT(t->wMilliseconds, 1000);
    EXPECT_EQ(t->wDayOfWeek, day_of_week(t->wYear, t->wMonth, t->wDay));
  }
  // 330 is 5 x 60 + 30 minutes. The remainder handles a local time already in the next day: 20:00
  // UTC is 1200, and 1530 % 1440 = 90, which is 01:30.
  EXPECT_EQ((minute_of_day(utc) + 330) % 1440, minute_of_day(local));
  EXPECT_EQ(local.wSecond, utc.wSecond);

  // An unset `TZ` and an empty one mean different things to the C library, so the null case is
  // restored by unsetting.
  if (saved != nullptr)
    setenv("TZ", saved_tz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// The two "length, or the size needed" conventions share one table.
TEST(Process, CurrentDirectoryAndEnvironmentGiveLengthOrSizeNeeded) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::string directory = cwd;
  const std::string value = "quill beam";
  setenv("QB_STANDIN_TEST_VAR", value.c_str(), 1);

  struct source {
    const char *what;
    std::string expected;
    // Gives both calls one signature; the directory call takes its size first, so its lambda swaps
    // the arguments.
    DWORD (*read)(LPSTR, DWORD);
  };
  const source sources[] = {
      {"directory", directory,
       [](LPSTR b, DWORD n) -> DWORD { return GetCurrentDirectoryA(n, b); }},
      {"variable", value,
       [](LPSTR b, DWORD n) -> DWORD {
         return GetEnvironmentVariableA("QB_STANDIN_TEST_VAR", b, n);
       }},
  };
  for (const source &s : sources) {
    SCOPED_TRACE(s.what);
    const auto length = static_cast<DWORD>(s.expected.size());
    char buffer[4096];
    // For the 10 characters of the variable, sizes 0 and 10 both give 11, the size needed with the
    // NUL, while size 11 succeeds and gives 10. A result below the size passed in therefore means
    // success.
    EXPECT_EQ(s.read(nullptr, 0), length + 1);
    EXPECT_EQ(s.read(buffer, length), length + 1) << "one short: no room for the NUL";
    EXPECT_EQ(s.read(buffer, length + 1), length);
    EXPECT_EQ(std::string(buffer), s.expected);
    EXPECT_EQ(s.read(buffer, sizeof buffer), length);
  }
  unsetenv("QB_STANDIN_TEST_VAR");
}

TEST(Process, UnsetAndEmptyVariablesBothReadAsZero) {
  unsetenv("QB_STANDIN_UNSET");
  char buffer[16] = "x";
  SetLastError(0);
  EXPECT_EQ(GetEnvironmentVariableA("QB_STANDIN_UNSET", buffer, sizeof buffer), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);

  setenv("QB_STANDIN_EMPTY", "", 1);
  // A nonzero preset shows that a successful read of an empty value resets the last error, which
  // is the only thing telling it from an unset variable.
  SetLastError(12345);
  EXPECT_EQ(GetEnvironmentVariableA("QB_STANDIN_EMPTY", buffer, sizeof buffer), 0u);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(buffer[0], '\0');
  unsetenv("QB_STANDIN_EMPTY");
}

TEST(Process, ModuleFileNameIsTheExecutableCutToTheBuffer) {
  char exe[4096];
  // `readlink` writes no terminator, so one byte is held back for the NUL added below.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  const auto length = static_cast<DWORD>(n);

  char buffer[4096];
  EXPECT_EQ(GetModuleFileNameA(nullptr, buffer, sizeof buffer), length);
  EXPECT_STREQ(buffer, exe);
  EXPECT_EQ(GetModuleFileNameA(nullptr, buffer, length + 1), length);
  EXPECT_STREQ(buffer, exe);

  // Too small: cut to size - 1 characters, the size returned, error 122.
  SetLastError(0);
  EXPECT_EQ(GetModuleFileNameA(nullptr, buffer, 5), 5u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::string(buffer), std::string(exe, 4));
  SetLastError(0);
  // One byte short returns the same number as the full read with `length + 1` above; only the last
  // error reveals that the final character was cut.
  EXPECT_EQ(GetModuleFileNameA(nullptr, buffer, length), length);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::string(buffer), std::string(exe, length - 1));
}

TEST(Process, Kernel32LeadsToIsWow64Process) {
  HMODULE k32 = GetModuleHandleA("kernel32.dll");
  ASSERT_NE(k32, nullptr);
  EXPECT_EQ(GetModuleHandleA("KERNEL32.DLL"), k32);
  EXPECT_EQ(GetModuleHandleA("nosuch.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

  EXPECT_EQ(GetProcAddress(k32, "NoSuchFunction"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  FARPROC found = GetProcAddress(k32, "IsWow64Process");
  ASSERT_NE(found, nullptr);
  auto is_wow64 = reinterpret_cast<BOOL (*)(HANDLE, PBOOL)>(found);
  // 2 is neither FALSE nor TRUE, so the check below would notice if the call left the output
  // unwritten.
  BOOL wow = 2;
  ASSERT_TRUE(is_wow64(GetCurrentProcess(), &wow));
  // A 64-bit process is never under the 32-bit layer.
  if (sizeof(void *) == 8) {
    EXPECT_EQ(wow, FALSE);
  }
  EXPECT_TRUE(wow == FALSE || wow == TRUE);
  EXPECT_FALSE(is_wow64(GetCurrentProcess(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

} // namespace
