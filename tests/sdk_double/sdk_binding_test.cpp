// The `sdk` backend's own cases, with the stand-in for the SDK's library:
// what the load does when the library is missing, lacks a call, reports
// another version or a region the library cannot map, and the log line that
// says which library the load found.
#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/deadline.h"
#include "support/dil_harness.h"
#include "support/records.h"

namespace {

using qbtest::find_line;
using qbtest::read_log;
using qbtest::scoped_env;

class sdk_binding : public qbtest::sim_fixture {
protected:
  // The attach line, which these cases read, is a diagnostic line.
  scoped_env diag{"QUILLBEAM_DIL_LOG_DIAG", "1"};
  // The log line that starts with `prefix`, or "".
  std::string line_starting(const std::string &prefix) {
    for (const std::string &line : log().lines)
      if (line.rfind(prefix, 0) == 0) return line;
    return "";
  }

  // The stand-in loaded next to the library, for its hardware-side calls;
  // the library finds the same image when it loads it by this path.
  void *stand_in = nullptr;
  void TearDown() override {
    sim_fixture::TearDown();
    if (stand_in) qbtest::dil_library::close_library(stand_in);
  }
  template <typename F> F stand_in_call(const char *name) {
    if (!stand_in) stand_in = qbtest::dil_library::open_library(QB_SDK_DOUBLE_PATH);
    EXPECT_NE(stand_in, nullptr) << QB_SDK_DOUBLE_PATH;
    F fn = stand_in ? qbtest::dil_library::symbol<F>(stand_in, name) : nullptr;
    EXPECT_NE(fn, nullptr) << name;
    return fn;
  }
};

TEST_F(sdk_binding, found_library_drives_its_boards_and_says_so) {
  scoped_env plx("QUILLBEAM_PLX", ("sdk:" + std::string(QB_SDK_DOUBLE_PATH)).c_str());
  ASSERT_EQ(lib.init(), 0);
  int token = 0;
  int handle = lib.open(0, 0, &token);
  EXPECT_GT(handle, 0);
  EXPECT_EQ(lib.close(handle), 0);
  // The calls went through the library's own entry points.
  EXPECT_GE(lib.sim_calls("PlxPci_DeviceOpen"), 1);
  EXPECT_GE(lib.sim_calls("PlxPci_NotificationCancel"), 1);
  lib.unload();
  EXPECT_EQ(line_starting("PLX driver: "),
            "PLX driver: sdk (" + std::string(QB_SDK_DOUBLE_PATH) + ")");
}

// The load takes the path of a machine without the driver, and the log's
// attach line names the library and why it was not used.
struct failing_library {
  const char *name;
  std::string setting;
  std::string reason; // in the attach line
};

class sdk_binding_failure : public sdk_binding,
                            public ::testing::WithParamInterface<failing_library> {};

TEST_P(sdk_binding_failure, falls_back_to_no_driver) {
  const failing_library &c = GetParam();
  scoped_env plx("QUILLBEAM_PLX", ("sdk:" + c.setting).c_str());
  EXPECT_EQ(lib.init(), -19);
  lib.unload();
  const std::string line = line_starting("PLX driver: ");
  EXPECT_EQ(line.rfind("PLX driver: none (sdk:" + c.setting + ": " + c.setting + ": ", 0), 0u)
      << line;
  EXPECT_NE(line.find(c.reason), std::string::npos) << line;
  const qbtest::log_lines lines = log();
  EXPECT_GE(find_line(lines, "Device driver not loaded!"), 0);
  EXPECT_GE(find_line(lines, "No devices loaded."), 0);
}

INSTANTIATE_TEST_SUITE_P(
    cases, sdk_binding_failure,
    ::testing::Values(failing_library{"no_library", "/nonexistent/PlxApi720.dll", ""},
                      failing_library{"lacks_a_call", QB_SDK_LACKING_PATH,
                                      "no PlxPci_NotificationCancel in it"}),
    [](const ::testing::TestParamInfo<failing_library> &info) { return info.param.name; });

// A path too long for the line is cut in its middle; why it was not used
// stays whole.
TEST_F(sdk_binding, a_long_path_is_cut_and_the_reason_kept) {
  std::string path = "/nonexistent/";
  for (int i = 0; i < 120; ++i)
    path += "long/";
  path += "PlxApi720.dll";
  scoped_env plx("QUILLBEAM_PLX", ("sdk:" + path).c_str());
  EXPECT_EQ(lib.init(), -19);
  lib.unload();
  const std::string line = line_starting("PLX driver: ");
  EXPECT_EQ(line.rfind("PLX driver: none (sdk:/nonexistent", 0), 0u) << line;
  EXPECT_NE(line.find("..."), std::string::npos) << line;
  EXPECT_LT(line.size(), 256u) << line;
#if defined(_WIN32)
  EXPECT_TRUE(
      std::regex_search(line, std::regex("PlxApi720.dll: cannot be loaded \\(error [0-9]+\\)\\)$")))
      << line;
#else
  const std::string reason =
      "PlxApi720.dll: cannot open shared object file: No such file or directory)";
  ASSERT_GT(line.size(), reason.size()) << line;
  EXPECT_EQ(line.substr(line.size() - reason.size()), reason) << line;
#endif
}

TEST_F(sdk_binding, another_sdk_version_fails_the_load) {
  auto set_version = stand_in_call<void (*)(int, int, int)>("quillbeam_sim_set_api_version");
  ASSERT_NE(set_version, nullptr);
  set_version(7, 1, 1);
  scoped_env plx("QUILLBEAM_PLX", ("sdk:" + std::string(QB_SDK_DOUBLE_PATH)).c_str());
  EXPECT_EQ(lib.init(), -19);
  set_version(7, 2, 5);
  EXPECT_EQ(lib.sim_calls("PlxPci_DeviceFind"), 0);
  lib.unload();
  const qbtest::log_lines lines = log();
  EXPECT_GE(find_line(lines, "PLX version mismatch (expected 7.2.5, got 7.1.1)."), 0);
}

// A region whose size needs more than 32 bits is refused, not cut short.
TEST_F(sdk_binding, region_above_four_gib_is_refused) {
  auto bar_high = stand_in_call<void (*)(unsigned)>("quillbeam_sdk_double_bar_high");
  ASSERT_NE(bar_high, nullptr);
  bar_high(1);
  scoped_env plx("QUILLBEAM_PLX", ("sdk:" + std::string(QB_SDK_DOUBLE_PATH)).c_str());
  EXPECT_EQ(lib.init(), -19);
  bar_high(0);
  lib.unload();
  const qbtest::log_lines lines = log();
  EXPECT_GE(find_line(lines, "BAR0 access failure."), 0);
  EXPECT_GE(find_line(lines, "Error Code: 521 (0x209, PLX_STATUS_INVALID_SIZE)"), 0)
      << qbtest::read_file(log_path);
}

// The notification thread asks for no limit (0xFFFFFFFF ms). Where the SDK's
// own "no limit" is another value, that wait ends after 49.7 days with a
// time-out status: the thread waits again, quietly, and the board's events
// still end its waits. Here the stand-in ends each wait after a time of its
// own. A time-out answered at once is a driver failing, reported as such.
struct limit_case {
  const char *name;
  long long longest_ms; // the stand-in's longest notification wait
  bool reported;        // the time-outs are reported as wait failures
};

class sdk_wait_limit : public sdk_binding, public ::testing::WithParamInterface<limit_case> {};

TEST_P(sdk_wait_limit, the_thread_waits_again_and_events_still_arrive) {
  using namespace std::chrono_literals;
  const limit_case &c = GetParam();
  auto longest = stand_in_call<void (*)(long long)>("quillbeam_sdk_double_longest_wait");
  auto waits = stand_in_call<void (*)(int *, int *)>("quillbeam_sdk_double_waits");
  auto raise = stand_in_call<int (*)(int, unsigned)>("quillbeam_sim_raise_status");
  ASSERT_TRUE(longest && waits && raise);
  scoped_env plx("QUILLBEAM_PLX", ("sdk:" + std::string(QB_SDK_DOUBLE_PATH)).c_str());
  ASSERT_EQ(lib.init(), 0);
  int before = 0;
  waits(nullptr, &before);
  longest(c.longest_ms);
  int token = 0;
  const int board = lib.open(0, 0, &token);
  ASSERT_EQ(board, QUILLBEAM_BOARD_HANDLE(0));
  std::int32_t bits = 0x0001;
  ASSERT_EQ(lib.ioctl(board, QUILLBEAM_IOCTL_IRQ_ENABLE, &bits), 0);
  {
    qbtest::deadline d("two notification waits ended by the stand-in's limit", 60s);
    for (int cut = before; cut < before + 2; waits(nullptr, &cut))
      std::this_thread::sleep_for(5ms);
  }
  // Board event 1, raised once the wait is listed.
  std::thread raiser([&] {
    for (;;) {
      wait_rec s{0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0};
      if (lib.ioctl(board, QUILLBEAM_IOCTL_WAIT_STATUS, &s) != 0 || s.count >= 1) break;
      std::this_thread::sleep_for(1ms);
    }
    raise(0, 0x0001);
  });
  wait_rec w = qbtest::make_wait(0, 0x0001, 20000);
  int result;
  {
    qbtest::deadline d("the board wait, and its event", 30s);
    result = lib.ioctl(board, QUILLBEAM_IOCTL_WAIT_EVENT, &w);
    raiser.join();
  }
  longest(-1);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(w.board_events, 0x0001u);
  EXPECT_EQ(lib.close(board), 0);
  lib.unload();
  const int report = find_line(log(), "Notification wait failure on device 0.");
  EXPECT_EQ(report >= 0, c.reported) << qbtest::read_file(log_path);
}

INSTANTIATE_TEST_SUITE_P(cases, sdk_wait_limit,
                         ::testing::Values(limit_case{"limit_ran_out", 1100, false},
                                           limit_case{"time_out_at_once", 0, true}),
                         [](const ::testing::TestParamInfo<limit_case> &info) {
                           return info.param.name;
                         });

// With nothing chosen, Windows looks for the SDK's library first; where it
// is not installed the load is that of a machine without the driver, and
// the log says which names were tried. Linux takes the SDK only when asked;
// it looks for vfio-pci, which this machine lacks.
TEST_F(sdk_binding, unset_setting_without_the_sdk) {
  scoped_env plx("QUILLBEAM_PLX", nullptr);
  EXPECT_EQ(lib.init(), -19);
  lib.unload();
  const std::string line = line_starting("PLX driver: ");
#if defined(_WIN32)
  EXPECT_EQ(line.rfind("PLX driver: none (sdk: PlxApi720.dll: cannot be loaded (error 126); "
                       "PlxApi725.dll: ",
                       0),
            0u)
      << line;
#else
  EXPECT_EQ(line.rfind("PLX driver: none (vfio: /dev/vfio/vfio cannot be opened", 0), 0u) << line;
#endif
  EXPECT_GE(find_line(log(), "Device driver not loaded!"), 0);
}

// A driver that finds a device for every number while every open fails:
// the walk ends once as many devices in a row as the table has slots have
// failed alike, and the log holds ten full reports and the count of the
// rest, not one report for each of 65,536 numbers.
TEST_F(sdk_binding, driver_that_finds_every_number_while_every_open_fails) {
  auto find_every = stand_in_call<void (*)(int)>("quillbeam_sdk_double_find_every");
  ASSERT_NE(find_every, nullptr);
  find_every(1);
  scoped_env plx("QUILLBEAM_PLX", ("sdk:" + std::string(QB_SDK_DOUBLE_PATH)).c_str());
  scoped_env no_diag("QUILLBEAM_DIL_LOG_DIAG", nullptr);
  EXPECT_EQ(lib.init(), -19);
  find_every(0);
  EXPECT_EQ(lib.sim_calls("PlxPci_DeviceFind"), 32);
  EXPECT_EQ(lib.sim_calls("PlxPci_DeviceOpen"), 32);
  lib.unload();

  const std::string rule(40, '=');
  std::vector<std::string> expected = {"Driver DLL (DIL) loading: version 2.4.91.1"};
  for (int device = 0; device < 10; ++device) {
    const std::vector<std::string> report = {rule,
                                             "Pre-open failure on index 0.",
                                             "Function: PlxPci_DeviceOpen()",
                                             "Error Code: 513 (0x201, PLX_STATUS_FAILED)",
                                             "PCI Bus: 1",
                                             "PCI Slot: " + std::to_string(device),
                                             "PCI Function: 0",
                                             "Source: line 28 in os_open",
                                             rule};
    expected.insert(expected.end(), report.begin(), report.end());
  }
  for (const char *line : {"Pre-open failure on index 0 repeated 22 times.",
                           "Device enumeration stopped at index 31: the last 32 devices failed "
                           "alike.",
                           "No devices loaded.", "Driver DLL (DIL) load failure: version 2.4.91.1"})
    expected.push_back(line);
  const qbtest::log_lines lines = log();
  ASSERT_GE(lines.lines.size(), 12u);
  const std::vector<std::string> body(lines.lines.begin() + 12, lines.lines.end());
  EXPECT_EQ(body, expected);
  for (std::size_t i = 0; i < body.size() && i < expected.size(); ++i)
    if (body[i] != expected[i]) {
      ADD_FAILURE() << "line " << i << ": \"" << body[i] << "\", not \"" << expected[i] << "\"";
      break;
    }
}

} // namespace
