// What the board does after the driver fails it for a while: it hears its
// events again once the failures end, it does not flood the log or spin
// while they go on, it opens again at once, and a forked child neither
// waits for nor touches what the parent holds.
#include <cstdlib>
#include <cstring>

#include "irq_fixture.h"
#include "support/child_wait.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace qbirq {
namespace {

using recovery = irq_fixture;

constexpr int FAILED = 513; // PLX_STATUS_FAILED

// A board event raised now is seen by a wait started now.
void expect_board_event_seen(irq_fixture &f) {
  const std::size_t t = f.wait_listed(make_wait(0, 0x0001, 3000), 0);
  ASSERT_EQ(f.lib.sim_raise_status(0, 0x0001), 0);
  const wait_outcome o = f.finish(t);
  EXPECT_EQ(o.rec.flags, QUILLBEAM_WAIT_OCCURRED);
  EXPECT_EQ(o.rec.board_events, 0x0001u);
}

// Commands that hold the local interrupt off while they change the board,
// and what each answers when the enable after it fails.
struct local_enable_case {
  const char *name;
  std::uint32_t word;
  std::int32_t argument;
  int failures; // enables that fail: the command's own, then the retries
  int result;
};

const local_enable_case LOCAL_ENABLE_CASES[] = {
    {"interval count", QUILLBEAM_IOCTL_INTERVAL_COUNT, 100, 1, 0},
    {"interrupt enable", QUILLBEAM_IOCTL_IRQ_ENABLE, 0x0001, 1, -FAILED},
    {"interrupt enable, retry fails too", QUILLBEAM_IOCTL_IRQ_ENABLE, 0x0001, 2, -FAILED},
};

TEST_F(recovery, BoardIsNotLeftDeafByAFailedLocalEnable) {
  for (const local_enable_case &c : LOCAL_ENABLE_CASES) {
    SCOPED_TRACE(c.name);
    open_board();
    ASSERT_EQ(irq_enable(0x0001), 0);
    ASSERT_EQ(lib.sim_fail("PlxPci_InterruptEnable", 1, c.failures, FAILED), 0);
    std::int32_t a = c.argument;
    EXPECT_EQ(ioctl(c.word, &a), c.result);
    EXPECT_EQ(bridge_sources() & 0x04u, 0u); // the local interrupt is off for now
    // A command in between whose retry fails still answers for itself.
    for (int k = 1; k < c.failures; ++k) {
      std::int32_t input = 0;
      EXPECT_EQ(ioctl(QUILLBEAM_IOCTL_INPUT_READ, &input), 0);
    }
    expect_board_event_seen(*this);
    // The event masked the local interrupt; the notification thread unmasks
    // it once it has handed the event on, which may be just after the wait
    // has ended.
    EXPECT_TRUE(until([&] { return bridge_sources() == 0x07u; }))
        << "bridge sources 0x" << std::hex << bridge_sources();
    ASSERT_EQ(lib.close(BOARD), 0);
    const qbtest::log_lines log = log_after_unload();
    EXPECT_EQ(count_reports(log, {"Local interrupt enable failure on device 0.",
                                  "PlxPci_InterruptEnable", FAILED, 400}),
              c.failures);
    std::remove(log_path.c_str());
    ASSERT_TRUE(lib.load());
  }
}

// The sum of the repeat counts in the summary lines that begin with `head`.
int summed_repeats(const qbtest::log_lines &log, const std::string &head, int *lines) {
  int sum = 0;
  *lines = 0;
  for (const std::string &line : log.lines) {
    if (line.rfind(head, 0) != 0) continue;
    ++*lines;
    sum += std::atoi(line.c_str() + head.size());
    EXPECT_EQ(line.substr(line.size() - 7), " times.") << line;
  }
  return sum;
}

// Every report the notification thread repeats while the driver keeps
// failing: the failing operations, the one whose reports are counted, its
// report and the head of its summary lines.
struct endless_case {
  std::vector<const char *> failing;
  const char *counted;
  plx_report report;
  const char *summary;
};

const endless_case ENDLESS_CASES[] = {
    {{"PlxPci_NotificationWait"},
     "PlxPci_NotificationWait",
     {"Notification wait failure on device 0.", "PlxPci_NotificationWait", FAILED, 107},
     "Notification wait failure on device 0 repeated "},
    {{"PlxPci_NotificationStatus"},
     "PlxPci_NotificationStatus",
     {"Notification status failure on device 0.", "PlxPci_NotificationStatus", FAILED, 133},
     "Notification status failure on device 0 repeated "},
    // The enable before each wait fails with the wait: it repeats as often.
    {{"PlxPci_InterruptEnable", "PlxPci_NotificationWait"},
     "PlxPci_InterruptEnable",
     {"Interrupt enable failure on device 0.", "PlxPci_InterruptEnable", FAILED, 51},
     "Interrupt enable failure on device 0 repeated "},
};

// A driver that keeps failing: the first 10 failures of the run are full
// reports, the others are counted in summaries, at most one a second; the
// retries back off (1 ms doubling to 100 ms), so in 1.5 s there are a few
// dozen at most, not a core's worth. Once the failures end, the thread
// serves at once.
TEST_F(recovery, EndlessNotificationFailuresAreSummedUpAndBackedOff) {
  constexpr int FULL_REPORTS = 10;
  for (const endless_case &c : ENDLESS_CASES) {
    SCOPED_TRACE(c.counted);
    open_board();
    ASSERT_EQ(irq_enable(0x0001), 0);
    const int before = lib.sim_calls(c.counted);
    const auto failing = std::chrono::steady_clock::now();
    for (const char *operation : c.failing)
      ASSERT_EQ(lib.sim_fail(operation, 1, -1, FAILED), 0);
    ASSERT_EQ(lib.sim_raise_dma(0, 0), 0); // ends the wait in progress
    std::this_thread::sleep_for(1500ms);
    // Enough failures that some of them are counted, not reported.
    EXPECT_TRUE(until([&] { return lib.sim_calls(c.counted) - before >= FULL_REPORTS + 3; }))
        << "the thread gave up retrying";
    for (const char *operation : c.failing)
      ASSERT_EQ(lib.sim_fail(operation, 1, 0, 512), 0);
    const int calls = lib.sim_calls(c.counted) - before;
    // A loaded machine may stretch the run: the bounds grow with it.
    const auto failed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - failing)
                               .count();
    EXPECT_LE(calls, 10 + failed_ms / 50) << "retries without a back-off";
    expect_board_event_seen(*this);
    ASSERT_EQ(lib.close(BOARD), 0);

    const qbtest::log_lines log = log_after_unload();
    EXPECT_EQ(count_reports(log, c.report), FULL_REPORTS);
    int lines = 0;
    const int repeats = summed_repeats(log, c.summary, &lines);
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 2 + failed_ms / 1000); // one a second, and the one that ends the run
    // Every failure is in the log: the reports and the repeats (the calls
    // counted may include the one or two good ones after the failures).
    EXPECT_LE(FULL_REPORTS + repeats, calls);
    EXPECT_GE(FULL_REPORTS + repeats, calls - 2);
    std::remove(log_path.c_str());
    ASSERT_TRUE(lib.load());
  }
}

// The close's cancels both fail, so it gives up on the thread; once the
// driver cancels again, the next open waits the same bounded time for the
// thread to end and succeeds, rather than refusing with -16.
TEST_F(recovery, ReopenAfterFailedCancelsSucceedsAtOnce) {
  open_board();
  ASSERT_EQ(lib.sim_fail("PlxPci_NotificationCancel", 1, 2, FAILED), 0);
  ASSERT_EQ(lib.close(BOARD), 0);
  EXPECT_EQ(open(0), BOARD);
  ASSERT_EQ(irq_enable(0x0001), 0);
  expect_board_event_seen(*this);
  ASSERT_EQ(lib.close(BOARD), 0);
  const qbtest::log_lines log = log_after_unload();
  EXPECT_EQ(qbtest::find_line(log, "quillbeam: Notification thread of device 0 did not end.") >= 0,
            true);
}

// A driver can answer any status. One the library has no name for is
// reported with its number; one of 0 or below still fails the call.
TEST_F(recovery, AnyStatusOfTheDriverFailsTheCall) {
  struct status_case {
    int status;
    int result;
    const char *code; // the report's code line, or none
  };
  const status_case cases[] = {
      {600, -600, "Error Code: 600 (0x258, Unrecognized value.)"},
      {0, -QUILLBEAM_EIO, nullptr},
      {-513, -QUILLBEAM_EIO, nullptr},
  };
  ASSERT_EQ(start(), 0);
  for (const status_case &c : cases) {
    SCOPED_TRACE(c.status);
    ASSERT_EQ(lib.sim_fail("PlxPci_NotificationRegisterFor", 1, 1, c.status), 0);
    EXPECT_EQ(open(0), c.result);
  }
  ASSERT_EQ(open(0), BOARD); // the faults gone, the board opens
  ASSERT_EQ(lib.close(BOARD), 0);
  const qbtest::log_lines log = log_after_unload();
  EXPECT_EQ(count_containing(log, "Interrupt notification request failure on device 0."), 3);
  EXPECT_GE(qbtest::find_line(log, cases[0].code), 0);
}

#if !defined(_WIN32)
// A child forked while the parent has the board open: every export answers
// -19, and its detach is prompt and waits for none of the parent's threads.
// The parent's board goes on as before.
TEST_F(recovery, ForkedChildExitsPromptlyAndLeavesTheParentAlone) {
  open_board();
  ASSERT_EQ(irq_enable(0x0001), 0);
  std::fflush(nullptr);
  const auto forked = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int token = 0;
    std::int32_t input = 0;
    char text[16];
    int wrong = 0;
    wrong += lib.init() != -QUILLBEAM_ENODEV;
    wrong += lib.open(0, 1, &token) != -QUILLBEAM_ENODEV;
    wrong += lib.ioctl(BOARD, QUILLBEAM_IOCTL_INPUT_READ, &input) != -QUILLBEAM_ENODEV;
    wrong += lib.read(QUILLBEAM_INFO_HANDLE, text, sizeof text) != -QUILLBEAM_ENODEV;
    wrong += lib.close(BOARD) != -QUILLBEAM_ENODEV;
    // The library's detach, as at exit; then out without the leak check,
    // which would count the parent's threads' memory, of no thread here.
    lib.unload();
    std::_Exit(wrong == 0 ? 0 : 10 + wrong);
  }
  const qbtest::child_end end = qbtest::child_wait(pid, 10s, "forked child");
  EXPECT_TRUE(end.exited(0)) << "status 0x" << std::hex << end.status;
  EXPECT_LT(std::chrono::steady_clock::now() - forked, 2s);

  expect_board_event_seen(*this);
  ASSERT_EQ(lib.close(BOARD), 0);
  const qbtest::log_lines log = log_after_unload();
  EXPECT_EQ(count_containing(log, "in os_irq"), 0);
  EXPECT_EQ(count_containing(log, "did not end"), 0);
  // The child wrote nothing: one unload banner, the parent's.
  EXPECT_EQ(count_containing(log, "unloaded:"), 1);
}
#endif

} // namespace
} // namespace qbirq
