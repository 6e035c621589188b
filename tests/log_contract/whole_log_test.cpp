// The log as its readers compare it: whole logs, header to last line, of the
// sequences they know (a load without a driver, a load and unload, three
// failed notification waits, a failing boost), line by line, with only the
// time stamps matched by their pattern. The boost's failures are reported
// once per process, so this suite has a process of its own.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dil/dil.h"
#include "quillbeam/sim.h"
#include "support/log_reader.h"
#include "support/test_env.h"
#include "support/wow64.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

using qbtest::log_body;
using qbtest::log_entry;

const std::string RULE(40, '=');

log_body stamped(const std::vector<std::string> &lines) {
  log_body out;
  for (const std::string &l : lines)
    out.push_back({true, l});
  return out;
}

void add(log_body *to, const log_body &lines) {
  to->insert(to->end(), lines.begin(), lines.end());
}

std::string exe_path() {
  char path[4096] = {};
#if defined(_WIN32)
  return std::string(path, GetModuleFileNameA(nullptr, path, sizeof path));
#else
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
#endif
}

std::string current_dir() {
  char path[4096] = {};
#if defined(_WIN32)
  return std::string(path, GetCurrentDirectoryA(sizeof path, path));
#else
  return getcwd(path, sizeof path) ? std::string(path) : std::string();
#endif
}

class whole_log : public ::testing::Test {
protected:
  void SetUp() override {
    path = ::testing::TempDir() + "qb_whole_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
    std::remove(path.c_str());
    qbtest::set_env("QUILLBEAM_DIL_LOG_FILE", path.c_str());
    qbtest::clear_env("QUILLBEAM_DIL_LOG_DIR");
    qbtest::clear_env("QUILLBEAM_DIL_LOG_DIAG");
  }
  void TearDown() override {
    qbtest::clear_env("QUILLBEAM_DIL_LOG_FILE");
    if (!HasFailure()) std::remove(path.c_str());
  }

  // The header: four empty lines, seven lines, an empty line; none stamped.
  log_body header() const {
    log_body out;
    for (const std::string &l :
         {std::string(), std::string(), std::string(), std::string(),
          std::string("QUILLBEAM Driver Interface Library"), std::string("DLL: quillbeam_dil.dll"),
          std::string("DLL Version: 2.4.91.1"), "Exe File: " + exe_path(),
          "Current Dir.: " + current_dir(), "Env. Var.: QUILLBEAM_DIL_LOG_FILE: " + path,
          std::string("Env. Var.: QUILLBEAM_DIL_LOG_DIR: "), std::string()})
      out.push_back({false, l});
    return out;
  }

  // The whole file once the unload has closed it, against `body` after the
  // header.
  void expect_log(const log_body &body) {
    log_body expected = header();
    add(&expected, body);
    const log_body logged = qbtest::read_entries(path);
    EXPECT_EQ(logged, expected);
  }

  std::string path;
};

const std::string BANNER = "Driver DLL (DIL) ";
const std::string VERSION = " version 2.4.91.1";

log_body loaded_one_board() {
  log_body out = stamped(
      {BANNER + "loading:" + VERSION, "Device loaded:  QUILLBEAM", BANNER + "loaded: " + VERSION});
  for (const std::string &l :
       {std::string(), std::string("version: 2.4.91.1"),
        "32-bit support: " + qbtest::support_32bit(), std::string("boards: 1"),
        std::string("models: QUILLBEAM"), std::string()})
    out.push_back({false, l});
  return out;
}

log_body unloaded() {
  return stamped({BANNER + "unloading:" + VERSION, BANNER + "unloaded: " + VERSION});
}

// No simulated bus is set up yet in this process, and the PLX SDK's library
// named is not there: the load meets no driver.
TEST_F(whole_log, a_load_without_a_driver) {
  qbtest::set_env("QUILLBEAM_PLX", "sdk:/nonexistent/libPlxApi.so");
  EXPECT_EQ(quillbeam_dil_init(), -19);
  qbtest::clear_env("QUILLBEAM_PLX");
  expect_log(stamped({BANNER + "loading:" + VERSION, RULE, "Device driver not loaded!",
                      "Function: PlxPci_DeviceFind()",
                      "Error Code: 516 (0x204, PLX_STATUS_NO_DRIVER)", "Source: line 93 in os_init",
                      RULE, "No devices loaded.", BANNER + "load failure:" + VERSION}));
}

TEST_F(whole_log, a_load_and_unload) {
  ASSERT_EQ(quillbeam_sim_configure("quillbeam"), 0);
  ASSERT_EQ(quillbeam_dil_init(), 0);
  dil_unload();
  log_body body = loaded_one_board();
  add(&body, unloaded());
  expect_log(body);
}

// Waits up to 30 s for the count of `operation` to reach `count`.
bool calls_reach(const char *operation, int count) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (quillbeam_sim_calls(operation) < count) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Three failed waits in a row are three full reports, in order, and no
// summary: a flood starts only after ten.
TEST_F(whole_log, three_notification_wait_failures) {
  ASSERT_EQ(quillbeam_sim_configure("quillbeam"), 0);
  ASSERT_EQ(quillbeam_dil_init(), 0);
  int token = 0;
  const int board = quillbeam_dil_open(0, 0, &token);
  ASSERT_EQ(board, QUILLBEAM_BOARD_HANDLE(0));
  ASSERT_TRUE(calls_reach("PlxPci_NotificationWait", 1));
  const int waits = quillbeam_sim_calls("PlxPci_NotificationWait");
  ASSERT_EQ(quillbeam_sim_fail("PlxPci_NotificationWait", 1, 3, 513), 0);
  ASSERT_EQ(quillbeam_sim_raise_dma(0, 0), 0); // ends the wait in progress
  // The three failures, then the wait that blocks again.
  ASSERT_TRUE(calls_reach("PlxPci_NotificationWait", waits + 4));
  ASSERT_EQ(quillbeam_dil_close(board), 0);
  dil_unload();

  log_body body = loaded_one_board();
  for (int failure = 0; failure < 3; ++failure)
    add(&body, stamped({RULE, "Notification wait failure on device 0.",
                        "Function: PlxPci_NotificationWait()",
                        "Error Code: 513 (0x201, PLX_STATUS_FAILED)", "PCI Bus: 1", "PCI Slot: 4",
                        "PCI Function: 0", "Source: line 107 in os_irq", RULE}));
  add(&body, unloaded());
  expect_log(body);
}

// The thread's raise fails in every boost: one report for the process, with
// its two further lines, however many calls fail the same way. (On Windows
// the real kernel services cannot be told to fail.)
#if !defined(_WIN32)
TEST_F(whole_log, a_boost_failure) {
  ASSERT_EQ(quillbeam_sim_configure("quillbeam"), 0);
  ASSERT_EQ(quillbeam_dil_init(), 0);
  int token = 0;
  for (int call = 0; call < 3; ++call) {
    qbwin::standin::fail("SetThreadPriority", 1, 5);
    const int board = quillbeam_dil_open(0, 1, &token);
    qbwin::standin::reset_failures();
    ASSERT_EQ(board, QUILLBEAM_BOARD_HANDLE(0));
    ASSERT_EQ(quillbeam_dil_close(board), 0);
  }
  dil_unload();

  log_body body = loaded_one_board();
  add(&body,
      stamped({RULE, "Failure adjusting thread's priority to Time Critical.",
               "Function: SetThreadPriority()", "Error Code: 0x5", "Source: line 127 in os_thread",
               RULE, "This error is reported only once per application.",
               "Driver performance may be degraded."}));
  add(&body, unloaded());
  expect_log(body);
}
#endif

} // namespace
