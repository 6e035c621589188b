// Process detach: a dlclose, or the process's exit, runs the unload. The
// library must really go away with dlclose, so that the next load starts
// from nothing.
#include "load_fixture.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/wait.h>
#endif

namespace qbtest {
namespace {

constexpr int B0 = QUILLBEAM_BOARD_HANDLE(0);
constexpr int B1 = QUILLBEAM_BOARD_HANDLE(1);

class detach : public load_fixture {};

TEST_F(detach, dlclose_unloads_and_the_next_load_starts_clean) {
  ASSERT_EQ(start_with("quillbeam,quillbeam", {}), 0);
  lib.unload();
  EXPECT_EQ(body_of(read_entries(log_path)),
            cat({LOADING(), DEVICE_LOADED(), DEVICE_LOADED(), LOADED(), info_dump(2), UNLOADING(),
                 UNLOADED()}));

  // A fresh copy: nothing built, nothing counted, nothing loaded.
  ASSERT_TRUE(lib.load());
  char buffer[8] = {'x', 'x'};
  EXPECT_EQ(lib.read(QUILLBEAM_INFO_HANDLE, buffer, 8), 1);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(lib.sim_calls("PlxPci_DeviceFind"), 0);
  EXPECT_EQ(lib.ioctl(B0, QUILLBEAM_IOCTL_INITIALIZE, nullptr), -19);
  ASSERT_EQ(start_with("quillbeam", {}), 0);
  const std::string text = info_text(1); // one board: not three
  EXPECT_EQ(read_info(), text.substr(0, text.size() - 1));
  lib.unload();
  const log_body all = read_entries(log_path);
  EXPECT_EQ(std::count(all.begin(), all.end(), UNLOADED().front()), 2);
  EXPECT_EQ(all.back(), UNLOADED().front());
}

// Without a load there is nothing to unload: no banner, and the log, never
// started, leaves no file.
TEST_F(detach, dlclose_without_a_load) {
  ASSERT_EQ(lib.sim_configure("quillbeam"), 0);
  lib.unload();
  EXPECT_TRUE(read_file(log_path).empty());
}

// Boards still open at unload: their notification threads are stopped
// before the records go, with nothing to report.
TEST_F(detach, dlclose_with_boards_still_open) {
  ASSERT_EQ(start_with("quillbeam,quillbeam", {}), 0);
  ASSERT_EQ(lib.open(0, 0, &token), B0);
  ASSERT_EQ(lib.open(1, 1, &token), B1);
  ASSERT_EQ(lib.open(1, 1, &token), B1);
  wait_for_notification_waits(2);
  EXPECT_EQ(body_after_unload(), cat({LOADING(), DEVICE_LOADED(), DEVICE_LOADED(), LOADED(),
                                      info_dump(2), UNLOADING(), UNLOADED()}));
}

#if !defined(_WIN32)
// A process's exit is tried in a child: this test program run again with
// one `detach_child` test, which loads, sets up and ends with exit(), as an
// application may. The child writes to the parent's log file. Its leak
// check is off: at exit it would stop every thread while the notification
// threads that the unload lets go are ending.
constexpr char CHILD_LOG[] = "QB_DETACH_CHILD_LOG";

class detach_exit : public load_fixture {
protected:
  // Runs detach_child.<name>; returns its exit status (-1: it did not exit).
  int run_child(const char *name) {
    const std::string filter = std::string("--gtest_filter=detach_child.") + name;
    std::string asan = "detect_leaks=0";
    if (const char *old = std::getenv("ASAN_OPTIONS")) asan = std::string(old) + ":" + asan;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      setenv(CHILD_LOG, log_path.c_str(), 1);
      setenv("ASAN_OPTIONS", asan.c_str(), 1);
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, 1);
      execl("/proc/self/exe", "/proc/self/exe", filter.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

class detach_child : public load_fixture {
protected:
  void SetUp() override {
    const char *log = std::getenv(CHILD_LOG);
    if (!log) GTEST_SKIP() << "runs only in the child of a detach test";
    log_path = log;
    log_env = std::make_unique<scoped_env>("QUILLBEAM_DIL_LOG_FILE", log);
    ASSERT_TRUE(lib.load());
  }
  void TearDown() override {
    if (std::getenv(CHILD_LOG))
      std::_Exit(3); // a child never gets here unless its body failed early
  }
  // Ends the process as an application does: exit, with the library loaded.
  [[noreturn]] void exit_process() {
    std::fflush(nullptr);
    std::exit(HasFailure() ? 2 : 0);
  }
};

TEST_F(detach_child, exit_with_a_board_open) {
  ASSERT_EQ(lib.sim_configure("quillbeam"), 0);
  ASSERT_EQ(lib.init(), 0);
  ASSERT_EQ(lib.open(0, 0, &token), B0);
  wait_for_notification_waits(1);
  exit_process();
}

TEST_F(detach_child, exit_with_a_thread_that_does_not_end) {
  ASSERT_EQ(lib.sim_configure("quillbeam"), 0);
  ASSERT_EQ(lib.init(), 0);
  ASSERT_EQ(lib.open(0, 0, &token), B0);
  wait_for_notification_waits(1);
  ASSERT_EQ(lib.sim_fail("PlxPci_NotificationCancel", 1, -1, 513), 0);
  exit_process();
}

TEST_F(detach_exit, process_exit_unloads) {
  EXPECT_EQ(run_child("exit_with_a_board_open"), 0);
  EXPECT_EQ(body_of(read_entries(log_path)),
            cat({LOADING(), DEVICE_LOADED(), LOADED(), info_dump(1), UNLOADING(), UNLOADED()}));
}

// A notification thread that cannot be shown to have ended (its cancel
// keeps failing) at unload: the record stays in place for it, so when the
// driver lets go of the thread later it touches nothing freed.
TEST_F(detach_exit, unload_leaves_a_record_to_a_thread_that_does_not_end) {
  EXPECT_EQ(run_child("exit_with_a_thread_that_does_not_end"), 0);
  const log_body body = body_of(read_entries(log_path));
  const log_body head = cat({LOADING(), DEVICE_LOADED(), LOADED(), info_dump(1), UNLOADING()});
  ASSERT_GT(body.size(), head.size() + 1);
  EXPECT_EQ(log_body(body.begin(), body.begin() + static_cast<long>(head.size())), head);
  EXPECT_EQ(body.back(), UNLOADED().front());
  // Between the banners only the failed cancels and the stop's verdict.
  const pci_location dev0 = sim_location(0);
  const log_body cancel = plx_report("Interrupt notification calcel failure on index 0.",
                                     "PlxPci_NotificationCancel", 513, &dev0, 290, "os_irq");
  const log_entry verdict{true, "quillbeam: Notification thread of device 0 did not end."};
  const log_body between(body.begin() + static_cast<long>(head.size()), body.end() - 1);
  EXPECT_TRUE(contains(between, cancel));
  // One stop, one verdict: the record is then kept, not torn down (which
  // would try the stop again).
  EXPECT_EQ(std::count(between.begin(), between.end(), verdict), 1);
  for (const log_entry &e : between)
    EXPECT_TRUE(e == verdict || std::find(cancel.begin(), cancel.end(), e) != cancel.end())
        << e.text;
}

#endif

} // namespace
} // namespace qbtest
