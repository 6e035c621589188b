// Process detach: a dlclose, or the process's exit, runs the unload. The
// library must really go away with dlclose, so that the next load starts
// from nothing.
#include "load_fixture.h"
#include "support/child_wait.h"
#include "support/start_process.h"

#if defined(_WIN32)
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#endif

namespace qbtest {
namespace {

constexpr int B0 = QUILLBEAM_BOARD_HANDLE(0);
constexpr int B1 = QUILLBEAM_BOARD_HANDLE(1);

// The threads of this process, the library's notification threads among
// them. A sanitizer that starts a thread of its own with the process's
// first thread (ThreadSanitizer does) has it once one thread has run.
int thread_count() {
  static const bool settled = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)settled;
  int count = 0;
#if defined(_WIN32)
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  CloseHandle(snapshot);
#else
  DIR *tasks = opendir("/proc/self/task");
  if (!tasks) return -1;
  while (const dirent *entry = readdir(tasks))
    if (entry->d_name[0] != '.') ++count;
  closedir(tasks);
#endif
  return count;
}

// Waits until the process has `count` threads again (a thread's end may
// trail the signal it gave on its way out); false after 30 s.
bool threads_back_to(int count) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (thread_count() != count) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Windows unloads a library with the loader's lock held.
#if defined(_WIN32)
constexpr bool UNLOAD_UNDER_LOADER_LOCK = true;
#else
constexpr bool UNLOAD_UNDER_LOADER_LOCK = false;
#endif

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
// (On Windows the unload runs under the loader's lock, which the threads'
// own ends wait for: they end once the library has gone.)
TEST_F(detach, dlclose_with_boards_still_open) {
  ASSERT_EQ(start_with("quillbeam,quillbeam", {}), 0);
  const int threads = thread_count();
  ASSERT_GT(threads, 0);
  ASSERT_EQ(lib.open(0, 0, &token), B0);
  ASSERT_EQ(lib.open(1, 1, &token), B1);
  ASSERT_EQ(lib.open(1, 1, &token), B1);
  wait_for_notification_waits(2);
  EXPECT_EQ(thread_count(), threads + 2);
  EXPECT_EQ(body_after_unload(), cat({LOADING(), DEVICE_LOADED(), DEVICE_LOADED(), LOADED(),
                                      info_dump(2), UNLOADING(), UNLOADED()}));
  EXPECT_TRUE(threads_back_to(threads)) << thread_count() << " threads, " << threads << " before";
  // The next copy loads and runs as the first did.
  ASSERT_TRUE(lib.load());
  ASSERT_EQ(start_with("quillbeam", {}), 0);
  ASSERT_EQ(lib.open(0, 0, &token), B0);
  EXPECT_EQ(lib.close(B0), 0);
}

// A board whose notification cannot be cancelled at a FreeLibrary: its
// thread cannot be shown to have ended, so its record is kept, until the
// driver lets go of the library (the last step of the unload) and so ends
// the thread's wait. The library's code goes with the unload there: the
// unload waits for the thread to be out of it, and the next copy works.
// (On POSIX the kept record outlives the library, which the leak checker
// would report; exit_while_the_cancel_keeps_failing covers it there.)
TEST_F(detach, freelibrary_while_the_cancel_keeps_failing) {
  if (!UNLOAD_UNDER_LOADER_LOCK) GTEST_SKIP() << "the kept record would be reported as a leak";
  ASSERT_EQ(start_with("quillbeam", {}), 0);
  const int threads = thread_count();
  ASSERT_EQ(lib.open(0, 0, &token), B0);
  wait_for_notification_waits(1);
  ASSERT_EQ(lib.sim_fail("PlxPci_NotificationCancel", 1, -1, 513), 0);
  lib.unload();
  EXPECT_TRUE(threads_back_to(threads)) << thread_count() << " threads, " << threads << " before";
  const log_body body = body_of(read_entries(log_path));
  ASSERT_FALSE(body.empty());
  EXPECT_EQ(body.back(), UNLOADED().front());
  const log_entry verdict{true, "quillbeam: Notification thread of device 0 did not end."};
  EXPECT_EQ(std::count(body.begin(), body.end(), verdict), 1);

  ASSERT_TRUE(lib.load());
  ASSERT_EQ(start_with("quillbeam", {}), 0);
  ASSERT_EQ(lib.open(0, 0, &token), B0);
  EXPECT_EQ(lib.close(B0), 0);
}

// A process's exit is tried in a child: this test program run again with
// one `detach_child` test, which loads, sets up and ends with exit(), as an
// application may. The child writes to the parent's log file. Its leak
// check is off: at exit it would stop every thread while the notification
// threads that the unload lets go are ending.
constexpr char CHILD_LOG[] = "QB_DETACH_CHILD_LOG";
// The descriptors the child was started with closed ("1", "012"), and the
// file the child sends its standard output to for the library's calls.
constexpr char CHILD_CLOSED[] = "QB_DETACH_CHILD_CLOSED";
constexpr char CHILD_OUT[] = "QB_DETACH_CHILD_OUT";

// On Windows the process's exit ends every other thread before the library
// hears of it; on POSIX the threads still run while the unload stops them.
#if defined(_WIN32)
constexpr bool EXIT_ENDS_THREADS_FIRST = true;
#else
constexpr bool EXIT_ENDS_THREADS_FIRST = false;
#endif

class detach_exit : public load_fixture {
protected:
#if defined(_WIN32)
  // Runs detach_child.<name>; returns its exit code (-1: it did not end
  // within a minute, which only a hang takes).
  int run_child(const char *name) {
    char exe[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(nullptr, exe, sizeof exe);
    EXPECT_GT(length, 0u);
    std::string command = std::string("\"") + exe + "\" --gtest_filter=detach_child." + name;
    scoped_env child_log(CHILD_LOG, log_path.c_str()); // the child inherits it
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE null =
        CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = null;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION child{};
    std::fflush(nullptr);
    const BOOL created =
        qbtest::start_process(nullptr, command.data(), TRUE, 0, nullptr, nullptr, &startup, &child);
    if (null != INVALID_HANDLE_VALUE) CloseHandle(null);
    EXPECT_TRUE(created) << "CreateProcessA failed: " << GetLastError();
    if (!created) return -1;
    CloseHandle(child.hThread);
    DWORD code = static_cast<DWORD>(-1);
    const DWORD waited = WaitForSingleObject(child.hProcess, 60000);
    EXPECT_EQ(waited, WAIT_OBJECT_0) << "the child did not end";
    if (waited == WAIT_OBJECT_0)
      GetExitCodeProcess(child.hProcess, &code);
    else
      TerminateProcess(child.hProcess, 9);
    CloseHandle(child.hProcess);
    return static_cast<int>(code);
  }
#else
  // Runs detach_child.<name>, with the descriptors of `closing` ("1",
  // "012") closed; returns its exit status (-1: it did not exit).
  int run_child(const char *name, const char *closing = "") {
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
      if (null > 2) close(null);
      setenv(CHILD_CLOSED, closing, 1);
      for (const char *fd = closing; *fd; ++fd)
        close(*fd - '0');
      execl("/proc/self/exe", "/proc/self/exe", filter.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    const child_end end = child_wait(pid, std::chrono::seconds(60), name);
    const int status = end.status;
    EXPECT_TRUE(end.ended && WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    return end.ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
#endif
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

TEST_F(detach_child, exit_while_cancels_fail) {
  ASSERT_EQ(lib.sim_configure("quillbeam"), 0);
  ASSERT_EQ(lib.init(), 0);
  ASSERT_EQ(lib.open(0, 0, &token), B0);
  wait_for_notification_waits(1);
  ASSERT_EQ(lib.sim_fail("PlxPci_NotificationCancel", 1, -1, 513), 0);
  exit_process();
}

// An application thread waits without a limit when the process exits.
TEST_F(detach_child, exit_while_a_thread_waits_without_a_limit) {
  ASSERT_EQ(lib.sim_configure("quillbeam"), 0);
  ASSERT_EQ(lib.init(), 0);
  ASSERT_EQ(lib.open(0, 0, &token), B0);
  wait_for_notification_waits(1);
  std::thread([this] {
    wait_rec w{0, 0, 0x0001, 0, 0, 0, 0}; // no limit
    lib.ioctl(B0, QUILLBEAM_IOCTL_WAIT_EVENT, &w);
  }).detach();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    wait_rec s{0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0};
    ASSERT_EQ(lib.ioctl(B0, QUILLBEAM_IOCTL_WAIT_STATUS, &s), 0);
    if (s.count == 1) break;
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the wait was never listed";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  exit_process();
}

TEST_F(detach_exit, process_exit_while_a_thread_waits) {
  EXPECT_EQ(run_child("exit_while_a_thread_waits_without_a_limit"), 0);
  const log_body body = body_of(read_entries(log_path));
  ASSERT_FALSE(body.empty());
  EXPECT_EQ(body.back(), UNLOADED().front());
}

TEST_F(detach_exit, process_exit_unloads) {
  EXPECT_EQ(run_child("exit_with_a_board_open"), 0);
  EXPECT_EQ(body_of(read_entries(log_path)),
            cat({LOADING(), DEVICE_LOADED(), LOADED(), info_dump(1), UNLOADING(), UNLOADED()}));
}

// A notification whose cancel keeps failing at exit. On POSIX the thread,
// still running, cannot be shown to have ended: the record stays in place
// for it, so when the driver lets go of the thread later it touches nothing
// freed. On Windows the exit has ended the thread already: nothing waits for
// it and the record goes, after the one failed cancel of its release.
TEST_F(detach_exit, exit_while_the_cancel_keeps_failing) {
  EXPECT_EQ(run_child("exit_while_cancels_fail"), 0);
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
  if (EXIT_ENDS_THREADS_FIRST) {
    EXPECT_EQ(between, cancel);
    return;
  }
  EXPECT_TRUE(contains(between, cancel));
  // One stop, one verdict: the record is then kept, not torn down (which
  // would try the stop again).
  EXPECT_EQ(std::count(between.begin(), between.end(), verdict), 1);
  for (const log_entry &e : between)
    EXPECT_TRUE(e == verdict || std::find(cancel.begin(), cancel.end(), e) != cancel.end())
        << e.text;
}

// Whether any descriptor the child was started without is open now.
bool closed_descriptor_taken() {
#if defined(_WIN32)
  return false;
#else
  const char *closed = std::getenv(CHILD_CLOSED);
  for (const char *fd = closed ? closed : ""; *fd; ++fd)
    if (fcntl(*fd - '0', F_GETFD) != -1) return true;
  return false;
#endif
}

// Standard output to the file the parent names, for the calls that follow.
void output_to(const char *path) {
  std::fflush(stdout);
#if defined(_WIN32)
  const int fd = _open(path, _O_WRONLY | _O_CREAT | _O_TRUNC, _S_IREAD | _S_IWRITE);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(_dup2(fd, 1), 0);
  _close(fd);
#else
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(dup2(fd, 1), 1);
  close(fd);
#endif
}

// Every export on its main paths and a failing one, then the unload of a
// board whose notification cannot be cancelled: its record is kept and,
// once the driver has let go, released after the log has stopped. The
// application's standard output stays its own throughout, and what the
// application prints at the end does not land in the log.
TEST_F(detach_child, every_export_and_an_unload_after_the_detach) {
  if (const char *out = std::getenv(CHILD_OUT)) output_to(out);
  // Started with descriptors closed: none may be open yet, or the case
  // shows nothing.
  ASSERT_FALSE(closed_descriptor_taken()) << "a descriptor was taken before the load";
  EXPECT_EQ(lib.open(0, 0, &token), -19); // before the load
  ASSERT_EQ(lib.sim_configure("quillbeam"), 0);
  ASSERT_EQ(lib.init(), 0);
  EXPECT_FALSE(closed_descriptor_taken()) << "the load took a closed descriptor";
  char text[256] = {};
  EXPECT_GT(lib.read(QUILLBEAM_INFO_HANDLE, text, sizeof text), 0);
  ASSERT_EQ(lib.open(0, 0, &token), B0);
  wait_for_notification_waits(1);
  EXPECT_EQ(lib.ioctl(B0, 0xFFFFFFFFu, nullptr), -22);
  wait_rec w{0, 0, 0x0001, 0, 0, 10, 0}; // expires
  EXPECT_EQ(lib.ioctl(B0, QUILLBEAM_IOCTL_WAIT_EVENT, &w), 0);
  ASSERT_EQ(lib.sim_fail("PlxPci_NotificationCancel", 1, -1, 513), 0);
  EXPECT_EQ(lib.close(B0), 0); // the thread cannot be shown to have ended: it is kept
  EXPECT_FALSE(closed_descriptor_taken());
  lib.unload();
  std::printf("the application's own output\n");
  exit_process();
}

// Standard output redirected to a file, and closed from the start.
struct quiet_case {
  const char *name;
  const char *closing;
};

TEST_F(detach_exit, no_export_writes_to_standard_output) {
  const std::string out = log_path + ".out";
  for (const quiet_case &c :
       {quiet_case{"redirected to a file", ""}, quiet_case{"descriptor 1 closed", "1"},
        quiet_case{"descriptors 0 to 2 closed", "012"}}) {
    SCOPED_TRACE(c.name);
    std::remove(out.c_str());
#if defined(_WIN32)
    if (*c.closing) continue; // a Windows child gets its handles from its parent
    scoped_env child_out(CHILD_OUT, out.c_str());
    EXPECT_EQ(run_child("every_export_and_an_unload_after_the_detach"), 0);
#else
    scoped_env child_out(CHILD_OUT, *c.closing ? nullptr : out.c_str());
    EXPECT_EQ(run_child("every_export_and_an_unload_after_the_detach", c.closing), 0);
#endif
    if (!*c.closing) {
      // A Windows child's text-mode stdout ends its lines with CR LF.
      std::string text = read_file(out);
      std::erase(text, '\r');
      EXPECT_EQ(text, "the application's own output\n");
    }
    const log_lines log = read_log(log_path);
    EXPECT_EQ(find_line(log, "the application's own output"), -1);
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines.back(), UNLOADED().front().text);
    std::remove(log_path.c_str());
  }
  std::remove(out.c_str());
}
} // namespace
} // namespace qbtest
