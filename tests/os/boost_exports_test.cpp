// The scheduling boost around the exports, path by path: open, ioctl and
// close raise the thread's priority, the process's class and the timer
// period for exactly their own length, on every way out (argument error, no
// device, refused word, failed service, success); init and read do not. The
// four platform calls are routed through this test at link time (ld --wrap),
// which records each with the state right after it, on the calling thread.
// The boost's failures are reported once per process, so this suite has a
// process of its own.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dil/dil.h"
#include "os_test.h"
#include "quillbeam/sim.h"

namespace {

struct boost_call {
  std::string function;
  long argument;
  long result;
  int level_after; // the thread's priority right after the call
  DWORD class_after;
  long periods_after; // timer periods not yet ended
};

thread_local bool recording = false;
thread_local std::vector<boost_call> calls;

void note(const char *function, long argument, long result) {
  if (!recording) return;
  recording = false; // the reads below are not part of the record
  calls.push_back({function, argument, result, qbwin::GetThreadPriority(qbwin::GetCurrentThread()),
                   qbwin::GetPriorityClass(qbwin::GetCurrentProcess()),
                   qbwin::standin::timer_periods()});
  recording = true;
}

} // namespace

extern "C" {
BOOL __real__ZN5qbwin17SetThreadPriorityEPvi(HANDLE, int);
BOOL __real__ZN5qbwin16SetPriorityClassEPvj(HANDLE, DWORD);
MMRESULT __real__ZN5qbwin15timeBeginPeriodEj(UINT);
MMRESULT __real__ZN5qbwin13timeEndPeriodEj(UINT);

BOOL __wrap__ZN5qbwin17SetThreadPriorityEPvi(HANDLE thread, int level) {
  const BOOL r = __real__ZN5qbwin17SetThreadPriorityEPvi(thread, level);
  note("SetThreadPriority", level, r);
  return r;
}
BOOL __wrap__ZN5qbwin16SetPriorityClassEPvj(HANDLE process, DWORD priority_class) {
  const BOOL r = __real__ZN5qbwin16SetPriorityClassEPvj(process, priority_class);
  note("SetPriorityClass", static_cast<long>(priority_class), r);
  return r;
}
MMRESULT __wrap__ZN5qbwin15timeBeginPeriodEj(UINT period) {
  const MMRESULT r = __real__ZN5qbwin15timeBeginPeriodEj(period);
  note("timeBeginPeriod", static_cast<long>(period), static_cast<long>(r));
  return r;
}
MMRESULT __wrap__ZN5qbwin13timeEndPeriodEj(UINT period) {
  const MMRESULT r = __real__ZN5qbwin13timeEndPeriodEj(period);
  note("timeEndPeriod", static_cast<long>(period), static_cast<long>(r));
  return r;
}
}

namespace {

using namespace os_test;

constexpr int BOARD = QUILLBEAM_BOARD_HANDLE(0);
constexpr int EMPTY_SLOT = QUILLBEAM_BOARD_HANDLE(1);

struct state {
  int level;
  DWORD priority_class;
  long periods;
  bool operator==(const state &) const = default;
};

state now() {
  return {GetThreadPriority(GetCurrentThread()), GetPriorityClass(GetCurrentProcess()),
          qbwin::standin::timer_periods()};
}

// The boost's calls made by `call` on this thread.
template <typename F> std::vector<boost_call> record(F call, int *result) {
  calls.clear();
  recording = true;
  *result = call();
  recording = false;
  return calls;
}

std::size_t first_of(const std::vector<boost_call> &seen, const char *function) {
  for (std::size_t i = 0; i < seen.size(); ++i)
    if (seen[i].function == function) return i;
  return seen.size();
}

std::size_t last_of(const std::vector<boost_call> &seen, const char *function) {
  for (std::size_t i = seen.size(); i-- > 0;)
    if (seen[i].function == function) return i;
  return seen.size();
}

// What a whole boost looks like from `before`: it begins the timer period
// and raises the thread, then the class; at its end it puts back the class,
// then the thread, and ends the period. Between them the call's own
// semaphore waits ask for the period too, and a first open sets its new
// thread's priority. The class is raised once for all the boosts that
// overlap: a boost that finds another running (the notification thread's)
// joins it and makes no class call of its own.
void expect_whole_boost(const std::vector<boost_call> &seen, const state &before, int thread) {
  ASSERT_GE(seen.size(), 4u) << "not one whole boost";
  const std::size_t n = seen.size();
  const std::size_t raise_thread = first_of(seen, "SetThreadPriority");
  const std::size_t restore_thread = last_of(seen, "SetThreadPriority");
  const std::size_t raise_class = first_of(seen, "SetPriorityClass");
  const std::size_t restore_class = last_of(seen, "SetPriorityClass");
  EXPECT_EQ(seen[0].function, "timeBeginPeriod");
  ASSERT_LT(raise_thread, restore_thread) << "the thread is raised and put back";
  EXPECT_EQ(restore_thread, n - 2);
  EXPECT_EQ(seen[n - 1].function, "timeEndPeriod");
  EXPECT_EQ(seen[raise_thread].argument, THREAD_PRIORITY_TIME_CRITICAL);
  EXPECT_EQ(seen[restore_thread].argument, before.level);
  // During the call: the state after the last raise.
  std::size_t raised = raise_thread;
  if (raise_class < n && seen[raise_class].argument == static_cast<long>(HIGH_PRIORITY_CLASS)) {
    EXPECT_GT(raise_class, raise_thread);
    raised = raise_class;
  }
  // A call that starts or ends the notification thread hands the class
  // over to or takes it from that thread's boost; any other puts it back.
  if (raise_class < n && thread == 0) {
    EXPECT_EQ(raised, raise_class);
    ASSERT_LT(raise_class, restore_class) << "the class is raised and put back";
    EXPECT_LT(restore_class, restore_thread);
    EXPECT_EQ(seen[restore_class].argument, static_cast<long>(before.priority_class));
  }
  EXPECT_EQ(seen[raised].level_after, THREAD_PRIORITY_TIME_CRITICAL);
  EXPECT_EQ(seen[raised].class_after, HIGH_PRIORITY_CLASS);
  EXPECT_EQ(seen[raised].periods_after, before.periods + 1);
}

struct path_case {
  const char *name;
  bool boosted;
  // The board's notification thread starts (1) or ends (-1) in the call; it
  // holds a boost of its own, timer period and process class included.
  int thread;
  int result;
  int (*call)();
};

int token = 0;

int open_with(int index, int share, void *arg) {
  return quillbeam_dil_open(index, share, arg);
}

// Ioctl whose service fails, with a word that only copies out: the wait
// runs on zeros and is refused.
int failing_copy_out() {
  wait_rec w;
  std::memset(&w, 0x5A, sizeof w);
  return quillbeam_dil_ioctl(BOARD, QUILLBEAM_IOCTL_WORD(14, 28, QUILLBEAM_IOCTL_OUT), &w);
}

const path_case PATHS[] = {
    {"init, loaded already", false, 0, 0, [] { return quillbeam_dil_init(); }},
    {"open, bad index", true, 0, -22, [] { return open_with(-2, 0, &token); }},
    {"open, null pointer", true, 0, -14, [] { return open_with(0, 0, nullptr); }},
    {"open, no device", true, 0, -19, [] { return open_with(3, 0, &token); }},
    {"open, success", true, 1, BOARD, [] { return open_with(0, 0, &token); }},
    {"open, refused share", true, 0, -16, [] { return open_with(0, 1, &token); }},
    {"ioctl, bad handle", true, 0, -22,
     [] { return quillbeam_dil_ioctl(0x1234, QUILLBEAM_IOCTL_INITIALIZE, nullptr); }},
    {"ioctl, no device", true, 0, -19,
     [] { return quillbeam_dil_ioctl(EMPTY_SLOT, QUILLBEAM_IOCTL_INITIALIZE, nullptr); }},
    {"ioctl, refused word", true, 0, -22,
     [] { return quillbeam_dil_ioctl(BOARD, 0x00000066u, nullptr); }},
    {"ioctl, failed service", true, 0, -22, failing_copy_out},
    {"ioctl, success", true, 0, 0,
     [] { return quillbeam_dil_ioctl(BOARD, QUILLBEAM_IOCTL_INITIALIZE, nullptr); }},
    {"read, information device", false, 0, 1,
     [] {
       char c = 'x';
       return quillbeam_dil_read(QUILLBEAM_INFO_HANDLE, &c, 1);
     }},
    {"close, bad handle", true, 0, -22, [] { return quillbeam_dil_close(0x1234); }},
    {"close, no device", true, 0, -19, [] { return quillbeam_dil_close(EMPTY_SLOT); }},
    {"close, success", true, -1, 0, [] { return quillbeam_dil_close(BOARD); }},
};

class boost_exports : public os_fixture {};

TEST_F(boost_exports, every_path_of_every_export) {
  env_set(LOG_FILE_VARIABLE, log_path().string());
  ASSERT_EQ(quillbeam_sim_configure("quillbeam"), 0);
  ASSERT_EQ(quillbeam_dil_init(), 0);

  // Both raises fail (no other boost runs, so the class is raised too):
  // each is reported, and the priority, read before, is still put back;
  // the class, never raised, is not.
  {
    qbwin::standin::fail("SetThreadPriority", 1, 5);
    qbwin::standin::fail("SetPriorityClass", 1, 5);
    const state before = now();
    int result = 0;
    const auto seen = record([] { return open_with(-2, 0, &token); }, &result);
    qbwin::standin::reset_failures();
    EXPECT_EQ(result, -22);
    ASSERT_GE(seen.size(), 4u);
    const std::size_t raise_thread = first_of(seen, "SetThreadPriority");
    const std::size_t raise_class = first_of(seen, "SetPriorityClass");
    const std::size_t n = seen.size();
    ASSERT_LT(raise_class, n);
    EXPECT_EQ(seen[raise_thread].result, 0);
    EXPECT_EQ(seen[raise_class].result, 0);
    EXPECT_EQ(last_of(seen, "SetPriorityClass"), raise_class) << "a class never raised is put back";
    EXPECT_EQ(last_of(seen, "SetThreadPriority"), n - 2) << "the priority is not put back";
    EXPECT_EQ(seen[n - 2].argument, before.level);
    EXPECT_EQ(seen[n - 1].function, "timeEndPeriod");
    EXPECT_EQ(now(), before);
  }

  for (const path_case &c : PATHS) {
    SCOPED_TRACE(c.name);
    const state before = now();
    int result = 0;
    const auto seen = record(c.call, &result);
    EXPECT_EQ(result, c.result);
    if (c.boosted)
      expect_whole_boost(seen, before, c.thread);
    else
      EXPECT_TRUE(seen.empty());
    const state after = now();
    EXPECT_EQ(after.level, before.level) << "thread priority not put back after the call";
    EXPECT_EQ(after.periods, before.periods + c.thread) << "timer periods not put back";
    // The class is the process's: with the thread starting or ending during
    // the call, overlapping boosts each put back what they found.
    if (c.thread == 0) {
      EXPECT_EQ(after.priority_class, before.priority_class);
    }
  }
  dil_unload();

  const std::vector<std::string> log = lines_of(file_read(log_path()));
  auto has = [&](const std::string &text) {
    for (const std::string &l : log)
      if (l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0)
        return true;
    return false;
  };
  EXPECT_TRUE(has("Failure adjusting thread's priority to Time Critical."));
  EXPECT_TRUE(has("Failure adjusting thread's priority class to High."));
  EXPECT_TRUE(has("Source: line 127 in os_thread"));
  EXPECT_TRUE(has("Source: line 40 in os_thread"));
}

} // namespace
