// The boost's failures are reported once per process for each kind, however
// many boosts fail the same way. The flags that remember this are never
// cleared, so this suite runs in a process of its own.
#include "os_test.h"

namespace {

using namespace os_test;

struct once_case {
  const char *fail;                              // the platform call that fails in every boost
  bool at_end;                                   // fail the call at boost end rather than begin
  std::vector<std::vector<std::string>> reports; // message, function, code, line, last
};

std::vector<std::string> block(const std::vector<std::string> &r) {
  std::vector<std::string> lines{RULE,
                                 r[0],
                                 "Function: " + r[1] + "()",
                                 "Error Code: " + r[2],
                                 "Source: line " + r[3] + " in os_thread",
                                 RULE,
                                 "This error is reported only once per application."};
  if (r.size() > 4) lines.push_back(r[4]);
  return lines;
}

using boost_once_test = os_fixture;

TEST_F(boost_once_test, each_kind_of_failure_is_reported_once) {
  HANDLE self = GetCurrentThread();
  HANDLE process = GetCurrentProcess();
  const long periods = qbwin::standin::timer_periods();
  const std::vector<once_case> cases = {
      // The timer calls leave the last error alone; the report shows it.
      {"timeBeginPeriod",
       false,
       {{"Failure setting time slice to 1ms.", "timeBeginPeriod", "0x4D2", "212"}}},
      {"GetThreadPriority",
       false,
       {{"Failure reading thread's priority.", "GetThreadPriority", "0x5", "185",
         "Current priority will not be restored."}}},
      {"SetThreadPriority",
       false,
       {{"Failure adjusting thread's priority to Time Critical.", "SetThreadPriority", "0x5", "127",
         "Driver performance may be degraded."}}},
      // Unread, the class is put back as 0, which fails too.
      {"GetPriorityClass",
       false,
       {{"Failure getting thread's priority class.", "GetPriorityClass", "0x5", "98",
         "Thread's starting priority class will not be restored."},
        {"Failure restoring process priority class.", "SetPriorityClass", "0x57", "69",
         "System performance may be affected."}}},
      {"SetPriorityClass",
       false,
       {{"Failure adjusting thread's priority class to High.", "SetPriorityClass", "0x5", "40",
         "Driver performance may be degraded."}}},
      {"SetThreadPriority",
       true,
       {{"Failure restoring thread's priority.", "SetThreadPriority", "0x5", "156",
         "System performance may be affected."}}},
      {"timeEndPeriod",
       true,
       {{"Failure restoring time slice from 1ms.", "timeEndPeriod", "0x4D2", "240"}}},
  };
  log_start();
  std::vector<std::string> expected;
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.fail) + (c.at_end ? " at end" : " at begin"));
    const DWORD failure = std::string(c.fail).rfind("time", 0) == 0 ? TIMERR_NOCANDO : 5;
    for (int boost_number = 0; boost_number < 3; ++boost_number) {
      os_boost_t boost;
      SetLastError(0x4D2);
      if (!c.at_end) qbwin::standin::fail(c.fail, 1, failure);
      os_boost_begin(&boost);
      SetLastError(0x4D2);
      if (c.at_end) qbwin::standin::fail(c.fail, 1, failure);
      os_boost_end(&boost);
      qbwin::standin::reset_failures();
    }
    const std::string fail = c.fail;
    if (fail == "GetThreadPriority" || (fail == "SetThreadPriority" && c.at_end)) {
      // Raised, never put back.
      EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_TIME_CRITICAL);
      SetThreadPriority(self, THREAD_PRIORITY_NORMAL);
    }
    if (fail == "GetPriorityClass") {
      EXPECT_EQ(GetPriorityClass(process), HIGH_PRIORITY_CLASS);
      SetPriorityClass(process, NORMAL_PRIORITY_CLASS);
    }
    EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_NORMAL);
    EXPECT_EQ(GetPriorityClass(process), NORMAL_PRIORITY_CLASS);
    // A period that did not begin is not ended; one that did not end stays.
    const long left = fail == "timeEndPeriod" ? 3 : 0;
    EXPECT_EQ(qbwin::standin::timer_periods(), periods + 1 + left); // + the log's own
    for (const auto &report : c.reports) {
      const auto lines = block(report);
      expected.insert(expected.end(), lines.begin(), lines.end());
    }
  }
  EXPECT_EQ(log_stop_texts(), expected);
  // Balance the periods the failed ends left behind.
  for (int i = 0; i < 3; ++i)
    timeEndPeriod(1);
}

} // namespace
