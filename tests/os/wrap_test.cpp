// Paths that only show in the calls the OS layer makes: how a sleep is
// sliced, which limit a wait passes down, the time base for a counter of
// another frequency, and the start handshake that times out. The linker
// routes these platform calls through the wrappers below (--wrap); each
// wrapper passes the call on unless a test has armed it.
#include <atomic>
#include <semaphore>
#include <thread>

#include "os_test.h"

namespace {

using namespace os_test;

// Recorded on the arming thread only.
thread_local std::vector<DWORD> *sleeps_seen = nullptr;
thread_local std::vector<DWORD> *wait_limits_seen = nullptr;
thread_local long *one_ms_sleeps_faked = nullptr;

std::atomic<std::int64_t> fake_frequency{-1};

// The next thread started waits for `held_release`, then runs the real start
// routine, which finds itself abandoned.
std::atomic<bool> hold_next_thread{false};
std::binary_semaphore held_release{0};
struct held_start {
  qbwin::_beginthreadex_proc_type start;
  void *argument;
};
held_start held;

unsigned held_routine(void *) {
  held_release.acquire();
  return held.start(held.argument);
}

// Taken before main runs, before anything could start the time base.
const std::int64_t ticks_before_any_start = os_time_ms_to_ticks(123456);

} // namespace

extern "C" {
void __real__ZN5qbwin5SleepEj(DWORD milliseconds);
void __wrap__ZN5qbwin5SleepEj(DWORD milliseconds) {
  if (sleeps_seen) {
    sleeps_seen->push_back(milliseconds);
    return;
  }
  __real__ZN5qbwin5SleepEj(milliseconds);
}

DWORD __real__ZN5qbwin19WaitForSingleObjectEPvj(HANDLE object, DWORD milliseconds);
DWORD __wrap__ZN5qbwin19WaitForSingleObjectEPvj(HANDLE object, DWORD milliseconds) {
  if (wait_limits_seen) wait_limits_seen->push_back(milliseconds);
  return __real__ZN5qbwin19WaitForSingleObjectEPvj(object, milliseconds);
}

BOOL __real__ZN5qbwin25QueryPerformanceFrequencyEPNS_13LARGE_INTEGERE(LARGE_INTEGER *frequency);
BOOL __wrap__ZN5qbwin25QueryPerformanceFrequencyEPNS_13LARGE_INTEGERE(LARGE_INTEGER *frequency) {
  const std::int64_t fake = fake_frequency.load();
  if (fake >= 0) {
    frequency->QuadPart = fake;
    return TRUE;
  }
  return __real__ZN5qbwin25QueryPerformanceFrequencyEPNS_13LARGE_INTEGERE(frequency);
}

std::uintptr_t __real__ZN5qbwin14_beginthreadexEPvjPFjS0_ES0_jPj(
    void *security, unsigned stack_size, qbwin::_beginthreadex_proc_type start, void *argument,
    unsigned init_flag, unsigned *thread_id);
std::uintptr_t __wrap__ZN5qbwin14_beginthreadexEPvjPFjS0_ES0_jPj(
    void *security, unsigned stack_size, qbwin::_beginthreadex_proc_type start, void *argument,
    unsigned init_flag, unsigned *thread_id) {
  if (hold_next_thread.exchange(false)) {
    held = {start, argument};
    return __real__ZN5qbwin14_beginthreadexEPvjPFjS0_ES0_jPj(security, stack_size, held_routine,
                                                             nullptr, init_flag, thread_id);
  }
  return __real__ZN5qbwin14_beginthreadexEPvjPFjS0_ES0_jPj(security, stack_size, start, argument,
                                                           init_flag, thread_id);
}

void __real__Z11os_sleep_msi(int milliseconds);
void __wrap__Z11os_sleep_msi(int milliseconds) {
  if (one_ms_sleeps_faked && milliseconds == 1) {
    ++*one_ms_sleeps_faked;
    return;
  }
  __real__Z11os_sleep_msi(milliseconds);
}
}

namespace {

TEST(wrap_sleep, sleeps_are_cut_into_slices_of_100_ms) {
  const std::vector<std::pair<int, std::vector<DWORD>>> cases = {
      {0, {1}},
      {-5, {1}},
      {1, {1}},
      {100, {100}},
      {101, {100, 1}},
      {250, {100, 100, 50}},
      {300, {100, 100, 100}},
  };
  for (const auto &[milliseconds, slices] : cases) {
    std::vector<DWORD> seen;
    sleeps_seen = &seen;
    os_sleep_ms(milliseconds);
    sleeps_seen = nullptr;
    EXPECT_EQ(seen, slices) << milliseconds;
  }
}

class wrap_time : public ::testing::Test {
protected:
  void TearDown() override {
    fake_frequency = -1;
    os_time_start();
  }
  static void frequency_use(std::int64_t frequency) {
    fake_frequency = frequency;
    os_time_start();
  }
};

TEST_F(wrap_time, milliseconds_to_ticks_is_zero_before_any_start) {
  EXPECT_EQ(ticks_before_any_start, 0);
  frequency_use(0); // a counter without a frequency behaves the same
  EXPECT_EQ(os_time_ms_to_ticks(5000), 0);
  EXPECT_EQ(os_time_ticks_to_ms(777), 777);
}

TEST_F(wrap_time, conversions_at_ten_million_ticks_per_second) {
  frequency_use(10000000);
  EXPECT_EQ(os_time_ms_to_ticks(1), 10000);
  EXPECT_EQ(os_time_ms_to_ticks(-3), -30000);
  EXPECT_EQ(os_time_ms_to_ticks(2147483647), 21474836470000);
  const std::vector<std::pair<std::int64_t, std::int32_t>> cases = {
      {0, 0},     {4999, 0},    {5000, 1},
      {15000, 2}, {14999, 1},   {-4999, 0},
      {-5001, 0}, {-15001, -1}, {10000LL * ((1LL << 32) + 5), 5},
  };
  for (const auto &[ticks, milliseconds] : cases)
    EXPECT_EQ(os_time_ticks_to_ms(ticks), milliseconds) << ticks;
  const std::int64_t a = 100;
  const std::int64_t b = 15100;
  EXPECT_EQ(os_time_elapsed_ms(&a, &b), 2);
  EXPECT_EQ(os_time_elapsed_ms(&b, &a), 2);
}

TEST_F(wrap_time, a_frequency_below_1000_counts_milliseconds_as_ticks) {
  frequency_use(999);
  EXPECT_EQ(os_time_ticks_to_ms(12345), 12345);
  EXPECT_EQ(os_time_ticks_to_ms(-7), -7);
  EXPECT_EQ(os_time_ms_to_ticks(1000), 999);
}

TEST_F(wrap_time, event_wait_limits_in_whole_milliseconds) {
  frequency_use(10000000);
  os_event_t event;
  os_event_create(&event);
  ASSERT_NE(event.handle, nullptr);
  std::vector<DWORD> limits;
  wait_limits_seen = &limits;
  os_event_wait(&event, 1);     // rounds to 0: a single look
  os_event_wait(&event, 25000); // 2.5 ms goes up to 3
  os_event_resume(&event);
  os_event_wait(&event, 0); // no limit
  wait_limits_seen = nullptr;
  os_event_destroy(&event);
  EXPECT_EQ(limits, (std::vector<DWORD>{0, 3, INFINITE}));
}

using wrap_thread = os_fixture;

TEST_F(wrap_thread, a_thread_that_never_starts_is_given_up_after_10000_polls) {
  std::atomic<int> calls{0};
  const auto function = [](void *argument) {
    static_cast<std::atomic<int> *>(argument)->fetch_add(1);
  };
  log_start();
  os_thread_t thread;
  long polls = 0;
  hold_next_thread = true;
  one_ms_sleeps_faked = &polls;
  const int result = os_thread_create(&thread, function, &calls);
  one_ms_sleeps_faked = nullptr;
  EXPECT_EQ(result, -138);
  EXPECT_EQ(polls, 10000);
  EXPECT_EQ(thread.tag, nullptr);
  ASSERT_NE(thread.handle, nullptr);

  // The stand-in cannot end a thread, so the start record stays for the
  // thread, which finds itself abandoned and never calls the function.
  auto *start = static_cast<void *>(held.argument);
  held_release.release();
  ASSERT_EQ(qbtest::within("the abandoned thread to end once released", STEP_LIMIT,
                           [&] { return WaitForSingleObject(thread.handle, INFINITE); }),
            WAIT_OBJECT_0);
  DWORD exit_code = 1;
  ASSERT_TRUE(GetExitCodeThread(thread.handle, &exit_code));
  EXPECT_EQ(exit_code, 0u);
  EXPECT_EQ(calls.load(), 0);
  // Without its tag the record is only cleared; the handle is ours to close.
  HANDLE handle = thread.handle;
  EXPECT_EQ(os_thread_release(&thread), 0);
  EXPECT_EQ(thread.handle, nullptr);
  EXPECT_TRUE(CloseHandle(handle));
  std::free(start);

  EXPECT_EQ(log_stop_texts(), (std::vector<std::string>{
                                  "os_thread_create(): Thread took too long to start.",
                                  "os_thread_create(): TerminateThread() failed with code 0x32.",
                              }));
}

} // namespace
