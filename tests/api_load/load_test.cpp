// quillbeam_dil_init on the simulated bus: what it returns and what the log
// holds afterwards, line by line, for every way a load can go, and what the
// load does to devices it does not keep.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include "load_fixture.h"

namespace qbtest {
namespace {

using calls = std::vector<std::pair<const char *, int>>;

// One row of the load table: the bus, the planned faults and the API version that go in, then the
// result, call counts and log expected out. Three rows are filled by position, not by field name,
// so reordering the fields would change what those rows mean.
struct load_case {
  const char *name;
  std::string list;
  // Each fault reads operation, first failing call, number of failures, status:
  // {"PlxPci_PciBarMap", 3, 1, 524} makes the third mapping fail once with 524. A count of -1
  // keeps the operation failing for the rest of the load.
  std::vector<fault> faults;
  std::array<int, 3> api;
  int result;
  int boards;    // kept, when the load succeeds
  // Only the operations listed here are compared, and the comparison comes before the unload. That
  // is why closing_at_unload_fails expects 0 PlxPci_DeviceClose calls although its log shows a
  // close that failed.
  calls counts;  // PLX calls made by the load
  log_body body; // the log after the header, once unloaded
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// load_case. Without it a failing row would be printed as raw bytes instead of by its name.
void PrintTo(const load_case &c, std::ostream *os) {
  *os << c.name;
}

// The tail shared by loads that succeed, from the loaded banner on: one banner, six lines of
// information text, two unload banners. The loading banner and the device lines stay with the row,
// because reports can fall between them.
log_body loaded_and_unloaded(int boards) {
  return cat({LOADED(), info_dump(boards), UNLOADING(), UNLOADED()});
}
// The tail of a load that keeps no board. The rows still go through an unload before the log is
// read, so ending here also asserts that such an unload writes no banners.
log_body failed() {
  return cat({NO_DEVICES(), LOAD_FAILURE()});
}

// A single stamped line without a frame. In the rows it follows the framed report that gives the
// reason for the same BAR.
log_body access_error(int bar) {
  return S({"quillbeam: BAR" + std::to_string(bar) + " access error."});
}
// The number counts from zero, so the second board is index 1. When a PLX call caused the failure
// the code is its status negated, as 524 becomes -524; the zero BAR2 address gives -14 and the
// bridge check -130.
log_body add_failure(int number, int code) {
  return error_report("Failed to add device (index " + std::to_string(number) + ").",
                      "qor_init_dev_create", code, 234, "os_init");
}

// GoogleTest calls this while it registers the tests, before any fixture object exists. The rows
// are therefore built from the text helpers alone and cannot ask the loaded library for anything.
std::vector<load_case> load_cases() {
  // Device 0 works out to bus 1, slot 4 and device 1 to bus 1, slot 5, both function 0. They are
  // named locals because plx_report takes a pointer, where null means a report without location
  // lines.
  const pci_location dev0 = sim_location(0);
  const pci_location dev1 = sim_location(1);
  // The search counts include the call that ends the walk: one board takes 2 finds, three foreign
  // devices take 4 and an empty bus takes 1. Each board that loads maps two BARs, 0 and 2, so two
  // boards make 4 mappings, and in second_board_fails_to_add the third mapping is BAR0 of the
  // second board.
  std::vector<load_case> cases = {
      {.name = "one_board",
       .list = "quillbeam",
       .faults = {},
       .api = {7, 2, 5},
       .result = 0,
       .boards = 1,
       .counts = {{"PlxPci_DeviceFind", 2}, {"PlxPci_DeviceOpen", 1}, {"PlxPci_PciBarMap", 2}},
       .body = cat({LOADING(), DEVICE_LOADED(), loaded_and_unloaded(1)})},
      {.name = "boards_around_another_device",
       .list = "quillbeam,pci:8086:100e,quillbeam",
       .faults = {},
       .api = {7, 2, 5},
       .result = 0,
       .boards = 2,
       .counts = {{"PlxPci_DeviceOpen", 3}, {"PlxPci_DeviceClose", 1}, {"PlxPci_PciBarMap", 4}},
       .body = cat({LOADING(), DEVICE_LOADED(), DEVICE_LOADED(), loaded_and_unloaded(2)})},
      {.name = "api_7_2_4",
       .list = "quillbeam",
       .faults = {},
       .api = {7, 2, 4},
       .result = -19,
       .boards = 0,
       .counts = {{"PlxPci_DeviceFind", 0}},
       .body = cat({LOADING(),
                    plx_report("PLX version mismatch (expected 7.2.5, got 7.2.4).",
                               "PlxPci_ApiVersion", 518, nullptr, 51, "os_init"),
                    failed()})},
      {.name = "api_8_2_5",
       .list = "quillbeam",
       .faults = {},
       .api = {8, 2, 5},
       .result = -19,
       .boards = 0,
       .counts = {{"PlxPci_DeviceFind", 0}},
       .body = cat({LOADING(),
                    plx_report("PLX version mismatch (expected 7.2.5, got 8.2.5).",
                               "PlxPci_ApiVersion", 518, nullptr, 51, "os_init"),
                    failed()})},
      {.name = "api_7_3_5",
       .list = "quillbeam",
       .faults = {},
       .api = {7, 3, 5},
       .result = -19,
       .boards = 0,
       .counts = {{"PlxPci_DeviceFind", 0}},
       .body = cat({LOADING(),
                    plx_report("PLX version mismatch (expected 7.2.5, got 7.3.5).",
                               "PlxPci_ApiVersion", 518, nullptr, 51, "os_init"),
                    failed()})},
      {.name = "version_not_read",
       .list = "quillbeam",
       .faults = {{"PlxPci_ApiVersion", 1, 1, 513}},
       .api = {7, 2, 5},
       .result = -19,
       .boards = 0,
       .counts = {{"PlxPci_DeviceFind", 0}},
       .body = cat({LOADING(),
                    plx_report("Version retrieval failure.", "PlxPci_ApiVersion", 513, nullptr, 36,
                               "os_init"),
                    failed()})},
      // Every device is opened, looked at, closed and dropped without a word.
      {.name = "no_board_of_this_model",
       .list = "pci:8086:100e,pci:10b5:9056:10b5:1234,pci:10b5:9656",
       .faults = {},
       .api = {7, 2, 5},
       .result = -19,
       .boards = 0,
       .counts = {{"PlxPci_DeviceFind", 4},
                  {"PlxPci_DeviceOpen", 3},
                  {"PlxPci_DeviceClose", 3},
                  {"PlxPci_PciBarProperties", 0}},
       .body = cat({LOADING(), failed()})},
      {.name = "empty_bus",
       .list = "",
       .faults = {},
       .api = {7, 2, 5},
       .result = -19,
       .boards = 0,
       .counts = {{"PlxPci_DeviceFind", 1}},
       .body = cat({LOADING(), failed()})},
      {"second_board_fails_to_add",
       "quillbeam,quillbeam",
       {{"PlxPci_PciBarMap", 3, 1, 524}},
       {7, 2, 5},
       0,
       1,
       // Its BAR2 was mapped after the BAR0 failure, and is given back.
       {{"PlxPci_PciBarMap", 4}, {"PlxPci_PciBarUnmap", 1}, {"PlxPci_DeviceClose", 1}},
       cat({LOADING(), DEVICE_LOADED(),
            plx_report("100. _bar_mem_acquire(): BAR0 mapping failure.", "PlxPci_PciBarMap", 524,
                       &dev1, 107, "os_bar"),
            access_error(0), add_failure(1, -524), loaded_and_unloaded(1)})},
      {.name = "search_fails_after_a_board",
       .list = "quillbeam,quillbeam",
       .faults = {{"PlxPci_DeviceFind", 2, 1, 513}},
       .api = {7, 2, 5},
       .result = 0,
       .boards = 1,
       .counts = {{"PlxPci_DeviceFind", 2}},
       .body = cat({LOADING(), DEVICE_LOADED(),
                    plx_report("Device enumeration error (index 1).", "PlxPci_DeviceFind", 513,
                               nullptr, 104, "os_init"),
                    loaded_and_unloaded(1)})},
      {.name = "driver_gone_after_a_board",
       .list = "quillbeam,quillbeam",
       .faults = {{"PlxPci_DeviceFind", 2, 1, 516}},
       .api = {7, 2, 5},
       .result = 0,
       .boards = 1,
       .counts = {{"PlxPci_DeviceFind", 2}},
       .body = cat({LOADING(), DEVICE_LOADED(),
                    plx_report("Device driver not loaded!", "PlxPci_DeviceFind", 516, nullptr, 93,
                               "os_init"),
                    loaded_and_unloaded(1)})},
      {.name = "search_fails_at_once",
       .list = "quillbeam",
       .faults = {{"PlxPci_DeviceFind", 1, 1, 533}},
       .api = {7, 2, 5},
       .result = -19,
       .boards = 0,
       .counts = {{"PlxPci_DeviceOpen", 0}},
       .body = cat({LOADING(),
                    plx_report("Device enumeration error (index 0).", "PlxPci_DeviceFind", 533,
                               nullptr, 104, "os_init"),
                    failed()})},
      // Not opened: not taken, not closed, its bridge never touched.
      {.name = "device_object_does_not_open",
       .list = "quillbeam",
       .faults = {{"PlxPci_DeviceOpen", 1, 1, 513}},
       .api = {7, 2, 5},
       .result = -19,
       .boards = 0,
       .counts = {{"PlxPci_DeviceClose", 0},
                  {"PlxPci_InterruptDisable", 0},
                  {"PlxPci_PciBarProperties", 0}},
       .body = cat({LOADING(),
                    plx_report("Pre-open failure on index 0.", "PlxPci_DeviceOpen", 513, &dev0, 28,
                               "os_open"),
                    failed()})},
      // The slot that the first device held is free again for the second.
      {.name = "first_does_not_open_second_does",
       .list = "quillbeam,quillbeam",
       .faults = {{"PlxPci_DeviceOpen", 1, 1, 513}},
       .api = {7, 2, 5},
       .result = 0,
       .boards = 1,
       .counts = {{"PlxPci_DeviceOpen", 2}},
       .body = cat({LOADING(),
                    plx_report("Pre-open failure on index 0.", "PlxPci_DeviceOpen", 513, &dev0, 28,
                               "os_open"),
                    DEVICE_LOADED(), loaded_and_unloaded(1)})},
      // BARs 3 to 5 are still read after BAR2 fails; BAR0 is given back.
      {.name = "bar2_properties_fail",
       .list = "quillbeam",
       .faults = {{"PlxPci_PciBarProperties", 3, 1, 513}},
       .api = {7, 2, 5},
       .result = -19,
       .boards = 0,
       .counts = {{"PlxPci_PciBarProperties", 6}, {"PlxPci_PciBarUnmap", 1}},
       .body = cat({LOADING(),
                    plx_report("BAR2 access failure.", "PlxPci_PciBarProperties", 513, &dev0, 168,
                               "os_bar"),
                    access_error(2), add_failure(0, -513), failed()})},
      {.name = "no_bar_properties_at_all",
       .list = "quillbeam",
       .faults = {{"PlxPci_PciBarProperties", 1, -1, 515}},
       .api = {7, 2, 5},
       .result = -19,
       .boards = 0,
       .counts = {{"PlxPci_PciBarProperties", 6}, {"PlxPci_PciBarMap", 0}},
       .body =
           [&] {
             log_body b = LOADING();
             // A BAR that fails does not stop the pass over the others, so the log holds six pairs
             // of framed report and access error. With nine lines to a report and one to the error
             // that is 60 lines.
             for (int bar = 0; bar < 6; ++bar)
               b = cat({b,
                        plx_report("BAR" + std::to_string(bar) + " access failure.",
                                   "PlxPci_PciBarProperties", 515, &dev0, 168, "os_bar"),
                        access_error(bar)});
             // However many BARs failed, the device gets one add failure, here with status 515
             // negated. No mapping was made, so no unmapping is expected either.
             return cat({b, add_failure(0, -515), failed()});
           }()},
      // A board of this model without a BAR2 (the other device kind): its
      // base address reads as zero.
      {.name = "bar2_not_implemented",
       .list = "pci:10b5:9056:10b5:3460",
       .faults = {},
       .api = {7, 2, 5},
       .result = -19,
       .boards = 0,
       .counts = {{"PlxPci_PciBarProperties", 6},
                  {"PlxPci_PciBarMap", 1},
                  {"PlxPci_PciBarUnmap", 1}},
       .body = cat({LOADING(),
                    error_report("78. _bar_mem_acquire(): BAR2 physical address is zero.", nullptr,
                                 -14, 80, "os_bar"),
                    access_error(2), add_failure(0, -14), failed()})},
      // The release's own failure comes before the load's report.
      {.name = "unmapping_fails_at_release",
       .list = "quillbeam",
       .faults = {{"PlxPci_PciBarProperties", 3, 1, 513}, {"PlxPci_PciBarUnmap", 1, 1, 522}},
       .api = {7, 2, 5},
       .result = -19,
       .boards = 0,
       .counts = {{"PlxPci_PciBarUnmap", 1}},
       .body = cat(
           {LOADING(),
            plx_report("BAR2 access failure.", "PlxPci_PciBarProperties", 513, &dev0, 168,
                       "os_bar"),
            access_error(2),
            plx_report("BAR0 unmapping failure.", "PlxPci_PciBarUnmap", 522, &dev0, 230, "os_bar"),
            add_failure(0, -513), failed()})},
      {.name = "closing_a_dropped_device_fails",
       .list = "pci:8086:100e,quillbeam",
       .faults = {{"PlxPci_DeviceClose", 1, 1, 513}},
       .api = {7, 2, 5},
       .result = 0,
       .boards = 1,
       .counts = {{"PlxPci_DeviceClose", 1}},
       .body = cat({LOADING(),
                    plx_report("Post-close failure on device 0.", "PlxPci_DeviceClose", 513, &dev0,
                               32, "os_close"),
                    DEVICE_LOADED(), loaded_and_unloaded(1)})},
      // The unload goes on past a board whose object does not close.
      {.name = "closing_at_unload_fails",
       .list = "quillbeam",
       .faults = {{"PlxPci_DeviceClose", 1, 1, 513}},
       .api = {7, 2, 5},
       .result = 0,
       .boards = 1,
       .counts = {{"PlxPci_DeviceClose", 0}},
       .body = cat({LOADING(), DEVICE_LOADED(), LOADED(), info_dump(1), UNLOADING(),
                    plx_report("Post-close failure on device 0.", "PlxPci_DeviceClose", 513, &dev0,
                               32, "os_close"),
                    UNLOADED()})},
  };

  // The bridge check reads the device id again, after the four
  // identification reads and the six BAR reads; a failed read answers a
  // value that is no accepted bridge.
  {
    // The device id is the upper half of the first configuration register. A failed read gives
    // 0xFFFFFFFF, so the shift and mask leave 0xFFFF, which is the id the log line must show.
    const unsigned value = (sim_failed_config_read_value() >> 16) & 0xFFFF;
    char line[96];
    std::snprintf(line, sizeof line, "33. qor_endian_init: PLX device not supported: 0x%04X)",
                  value);
    // The eleventh read is the one that follows 4 identification and 6 BAR reads, and the expected
    // count of 11 also shows that no read comes after it. The add failure carries the check's own
    // code -130, not the read's status 513 negated.
    cases.push_back({"bridge_check_fails",
                     "quillbeam",
                     {{"PlxPci_PciRegisterRead", 11, 1, 513}},
                     {7, 2, 5},
                     -19,
                     0,
                     {{"PlxPci_PciRegisterRead", 11}},
                     cat({LOADING(),
                          plx_report("PCI register read failure at offset 0x0.",
                                     "PlxPci_PciRegisterRead", 513, &dev0, 266, "os_reg"),
                          S({line}), add_failure(0, -130), failed()})});
  }

  // 40 boards: 32 fill the table, the 33rd is refused and ends the walk.
  {
    // The first name goes in without a comma and the loop starts at 1 to add 39 more, giving 40
    // entries with no empty one among them.
    std::string list = "quillbeam";
    for (int i = 1; i < 40; ++i)
      list += ",quillbeam";
    log_body b = LOADING();
    for (int i = 0; i < 32; ++i)
      b = cat({b, DEVICE_LOADED()});
    // The 33rd device is found but not opened, hence 33 finds against 32 opens, and the last seven
    // are not even searched for. A full table is no failure: the result stays 0, the 32 boards are
    // kept, and the refusal is one plain sentence in the log without a framed report.
    cases.push_back(
        {"table_full",
         list,
         {},
         {7, 2, 5},
         0,
         32,
         {{"PlxPci_DeviceFind", 33}, {"PlxPci_DeviceOpen", 32}},
         cat({b, S({"quillbeam: Too many devices were found."}), loaded_and_unloaded(32)})});
  }
  return cases;
}

// WithParamInterface supplies GetParam, and each row runs as a test of its own on a new fixture
// object, so faults and call counts from one row do not reach the next.
class load_table : public load_fixture, public ::testing::WithParamInterface<load_case> {};

// The order of the checks matters. Call counts and the information text need the library still
// loaded, while the log is complete only after the unload, so body_after_unload has to come last.
TEST_P(load_table, result_calls_and_log) {
  const load_case &c = GetParam();
  // An EXPECT rather than an ASSERT, so that a wrong result still lets the log be compared, which
  // usually tells more about what went wrong.
  EXPECT_EQ(start_with(c.list.c_str(), c.faults, c.api), c.result);
  for (const auto &[operation, count] : c.counts)
    EXPECT_EQ(lib.sim_calls(operation), count) << operation;
  // A load that failed has no text to compare, so boards is not looked at for it. The read leaves
  // out the final newline: a text of 75 characters comes back as its first 74.
  if (c.result == 0) {
    const std::string text = info_text(c.boards);
    EXPECT_EQ(read_info(), text.substr(0, text.size() - 1));
  }
  EXPECT_EQ(body_after_unload(), c.body);
}

// The row's name becomes the end of the test's name, as in
// loads/load_table.result_calls_and_log/one_board. GoogleTest accepts only letters, digits and
// underscores there, and the names must differ from each other.
INSTANTIATE_TEST_SUITE_P(loads, load_table, ::testing::ValuesIn(load_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- the two scenarios an application meets first --------------------------------

class load : public load_fixture {
protected:
  // Compares the first twelve entries, text and missing stamp alike. A failed ASSERT in here
  // leaves only this helper, not the test that called it; the caller goes on, and body_of then
  // answers a short log with an empty body.
  void expect_header(const log_body &all) {
    ASSERT_GE(all.size(), HEADER_LINES);
    const log_body head(all.begin(), all.begin() + HEADER_LINES);
    // The two lists hold 7 and 5 lines, which together make HEADER_LINES. The library runs inside
    // the test process, so executable and directory are the test's own, and the log directory's
    // line ends after its colon because the fixture leaves that variable unset.
    EXPECT_EQ(head, cat({P({"", "", "", "", "QUILLBEAM Driver Interface Library",
                            "DLL: quillbeam_dil.dll", "DLL Version: 2.4.91.1"}),
                         P({"Exe File: " + exe_path(), "Current Dir.: " + current_dir(),
                            "Env. Var.: QUILLBEAM_DIL_LOG_FILE: " + log_path,
                            "Env. Var.: QUILLBEAM_DIL_LOG_DIR: ", ""})}));
  }
  static std::string exe_path() {
    char path[4096] = {};
#if defined(_WIN32)
    // A null module handle asks for the executable of the process, not for the DLL.
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    return std::string(path, n);
#else
    // readlink does not write a terminating NUL, so the string is built from the returned length.
    // A failure returns -1 and ends as an empty string.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
#endif
  }
  static std::string current_dir() {
    char path[4096] = {};
#if defined(_WIN32)
    const DWORD n = GetCurrentDirectoryA(sizeof path, path);
    return std::string(path, n);
#else
    // getcwd answers null on failure, and a std::string must not be built from null, hence the
    // empty string instead.
    return getcwd(path, sizeof path) ? std::string(path) : std::string();
#endif
  }
};

TEST_F(load, two_boards_behind_the_driver_setting) {
  // start_with is not used here: the list after "sim:" in this variable describes the bus, so it
  // has to be set before init.
  scoped_env plx("QUILLBEAM_PLX", "sim:quillbeam,pci:8086:100e,quillbeam");
  ASSERT_EQ(lib.init(), 0);
  const std::string text = read_info();
  // The newline in the searched text keeps a count such as 20 from passing for 2. The models line
  // is searched without one, because it is the last line and the read drops its newline.
  EXPECT_NE(text.find("boards: 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("models: QUILLBEAM,QUILLBEAM"), std::string::npos) << text;
  lib.unload();
  const log_body all = read_entries(log_path);
  expect_header(all);
  EXPECT_EQ(body_of(all), cat({LOADING(), DEVICE_LOADED(), DEVICE_LOADED(), LOADED(), info_dump(2),
                               UNLOADING(), UNLOADED()}));
}

// Windows looks for the PLX SDK's library first, and says why it found none.
#if defined(_WIN32)
const log_body NO_SDK_LIBRARY =
    S({"PLX driver: none (sdk: " + sdk_dll("PlxApi720") + ": cannot be loaded (error 126); " +
       sdk_dll("PlxApi725") + ": cannot be loaded (error 126); " + sdk_dll("PlxApi") +
       ": cannot be loaded (error 126))"});
#else
// An empty body adds nothing when joined by cat, so one expected log serves both platforms.
const log_body NO_SDK_LIBRARY = {};
#endif

// Linux looks for vfio-pci, and says why it is not used; empty on a machine
// that has it.
std::string no_vfio() {
#if defined(_WIN32)
  // Three answers are possible: "-" where vfio does not apply, an empty string where the node
  // opens, and otherwise the line expected in the log.
  return "-";
#else
  const int fd = ::open("/dev/vfio/vfio", O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return "";
  }
  // The reason is taken from this process's own attempt, so the expected line follows the machine:
  // a missing node and a refused permission give different texts. This relies on the library's
  // attempt failing in the same way.
  return std::string("PLX driver: none (vfio: /dev/vfio/vfio cannot be opened (") +
         std::strerror(errno) +
         "): vfio-pci is not loaded (modprobe vfio-pci) or the node is not accessible)";
#endif
}

// The driver's choice reaches the log only with the diagnostic setting on,
// as a line of its own after the loading banner; every other line is the
// same either way.
TEST_F(load, without_a_plx_driver) {
  if (dil_library::sdk_double()) GTEST_SKIP() << "the SDK's library stands in for the driver";
  const std::string vfio = no_vfio();
  if (vfio.empty()) GTEST_SKIP() << "this machine has vfio: the vfio suite covers the unset case";
  // The "-" must not end up as a log line, so it turns into an empty body here; any other text is
  // one stamped line.
  const log_body NO_VFIO = vfio == "-" ? log_body{} : S({vfio});
  scoped_env plx("QUILLBEAM_PLX", nullptr);
  struct diag_case {
    const char *setting;
    bool lines;
  };
  // Unset, "0" and the empty string leave the diagnostic lines off, while "1" and "yes" turn them
  // on. The setting is not limited to numbers.
  for (const diag_case &c : {diag_case{nullptr, false}, diag_case{"0", false}, diag_case{"", false},
                             diag_case{"1", true}, diag_case{"yes", true}}) {
    SCOPED_TRACE(c.setting ? c.setting : "(unset)");
    // Sessions are appended to an existing log. Without the removal the second round would find
    // the first round's header and body at the top of the file.
    std::remove(log_path.c_str());
    scoped_env diag("QUILLBEAM_DIL_LOG_DIAG", c.setting);
    EXPECT_EQ(lib.init(), -19);
    std::vector<char> buffer(64, '\x7F');
    EXPECT_EQ(lib.read(QUILLBEAM_INFO_HANDLE, buffer.data(), 64), 1); // nothing was built
    EXPECT_EQ(buffer[0], '\0');
    lib.unload();
    const log_body all = read_entries(log_path);
    expect_header(all);
    // Only one of the two parts has a line on a given platform: the SDK line on Windows, the vfio
    // line elsewhere.
    const log_body attach = c.lines ? cat({NO_SDK_LIBRARY, NO_VFIO}) : log_body{};
    EXPECT_EQ(body_of(all), cat({LOADING(), attach,
                                 plx_report("Device driver not loaded!", "PlxPci_DeviceFind", 516,
                                            nullptr, 93, "os_init"),
                                 NO_DEVICES(), LOAD_FAILURE()}));
    // The unload above took the library away, so it is loaded again for the next round. This is an
    // ASSERT because that round calls straight into it.
    ASSERT_TRUE(lib.load());
  }
}

// Every line after the header carries a well-formed stamp except the
// information text, which goes to the file as it is.
TEST_F(load, stamps_on_every_line_but_the_information_text) {
  ASSERT_EQ(start_with("quillbeam", {}), 0);
  lib.unload();
  const log_lines log = read_log(log_path);
  const log_body all = read_entries(log_path);
  // Counting starts behind the header, whose twelve lines are unstamped too and would otherwise be
  // added to the result.
  const long plain = std::count_if(all.begin() + HEADER_LINES, all.end(),
                                   [](const log_entry &e) { return !e.stamped; });
  EXPECT_EQ(plain, 6); // the empty line, four lines, the empty line
  // A second tally, made by read_log, has to agree. The body has 11 lines here: loading, device
  // loaded, loaded, six of information text, and two for the unload. That leaves 5 stamped.
  EXPECT_EQ(log.stamped, static_cast<int>(all.size() - HEADER_LINES) - 6);
}

TEST_F(load, second_init_while_loaded_changes_nothing) {
  ASSERT_EQ(start_with("quillbeam", {}), 0);
  ASSERT_EQ(lib.open(0, 1, &token), QUILLBEAM_BOARD_HANDLE(0));
  // Both counts are taken after the first load, so equal values later show that the second init
  // neither searched the bus nor opened a device again.
  const int finds = lib.sim_calls("PlxPci_DeviceFind");
  const int opens = lib.sim_calls("PlxPci_DeviceOpen");
  EXPECT_EQ(lib.init(), 0);
  EXPECT_EQ(lib.sim_calls("PlxPci_DeviceFind"), finds);
  EXPECT_EQ(lib.sim_calls("PlxPci_DeviceOpen"), opens);
  const std::string text = info_text(1);
  EXPECT_EQ(read_info(), text.substr(0, text.size() - 1));
  // The open made before is still counted: a shared open joins it.
  EXPECT_EQ(lib.open(0, 1, &token), QUILLBEAM_BOARD_HANDLE(0));
  // Two opens were made, one on each side of the second init, so two closes must succeed. Had init
  // reset the open count, the second close would have nothing left to close.
  EXPECT_EQ(lib.close(QUILLBEAM_BOARD_HANDLE(0)), 0);
  EXPECT_EQ(lib.close(QUILLBEAM_BOARD_HANDLE(0)), 0);
  EXPECT_EQ(body_after_unload(),
            cat({LOADING(), DEVICE_LOADED(), LOADED(), info_dump(1), UNLOADING(), UNLOADED()}));
}

// The fault covers only the first search, so the second init finds the board without the bus being
// configured again. The log must show both attempts.
TEST_F(load, init_again_after_a_failed_load) {
  EXPECT_EQ(start_with("quillbeam", {{"PlxPci_DeviceFind", 1, 1, 513}}), -19);
  // Nothing was loaded: no board answers.
  EXPECT_EQ(lib.open(0, 0, &token), -19);
  EXPECT_EQ(lib.ioctl(QUILLBEAM_BOARD_HANDLE(0), QUILLBEAM_IOCTL_INITIALIZE, nullptr), -19);
  EXPECT_EQ(lib.close(QUILLBEAM_BOARD_HANDLE(0)), -19);
  EXPECT_EQ(lib.init(), 0);
  const std::string text = info_text(1);
  EXPECT_EQ(read_info(), text.substr(0, text.size() - 1));
  lib.unload();
  // Two sessions in the one file, each with its header; banners of the
  // unload only for the one that loaded.
  const log_body all = read_entries(log_path);
  // Compares whole entries, not parts of them, so the "loaded:" banner is not counted inside
  // "unloaded:". Taking front() is enough because the bodies passed in are one line long.
  const auto count = [&](const log_body &line) {
    return std::count(all.begin(), all.end(), line.front());
  };
  EXPECT_EQ(count(P({"QUILLBEAM Driver Interface Library"})), 2);
  EXPECT_EQ(count(LOADING()), 2);
  EXPECT_EQ(count(LOAD_FAILURE()), 1);
  EXPECT_EQ(count(LOADED()), 1);
  EXPECT_EQ(count(UNLOADING()), 1);
  EXPECT_EQ(count(UNLOADED()), 1);
  EXPECT_EQ(all.back(), UNLOADED().front());
}

// The load's register accesses on a board end with the bridge's byte order:
// one byte 0 to its endian register, the only access to region 0.
TEST_F(load, sets_the_bridge_byte_order) {
  ASSERT_EQ(start_with("quillbeam", {}), 0);
  const std::vector<quillbeam_sim_access> accesses = trace(0);
  ASSERT_FALSE(accesses.empty());
  const quillbeam_sim_access &last = accesses.back();
  EXPECT_EQ(last.write, 1);
  EXPECT_EQ(last.bar, 0);
  EXPECT_EQ(last.width, 1);
  EXPECT_EQ(last.offset, 0x0Cu);
  EXPECT_EQ(last.value, 0u);
  // The count runs over the whole trace. A result of 1 means that the last access, checked above,
  // is the only one to region 0.
  EXPECT_EQ(std::count_if(accesses.begin(), accesses.end(),
                          [](const quillbeam_sim_access &a) { return a.bar == 0; }),
            1);
}

// Devices the load does not keep may belong to another driver: their
// bridges and registers are left exactly as they were.
TEST_F(load, devices_not_taken_are_not_touched) {
  // The bus is configured directly, not through start_with, because the bridge sources have to be
  // read between the configuration and the init.
  ASSERT_EQ(lib.sim_configure("pci:10b5:9056:10b5:1234,quillbeam,pci:8086:100e"), 0);
  // Indexed by device number. Element 1 belongs to the board that is kept, so it stays 0 and is
  // not compared.
  unsigned before[3] = {};
  for (int dev : {0, 2})
    ASSERT_EQ(lib.sim_bridge_sources(dev, &before[dev]), 0);
  ASSERT_EQ(lib.init(), 0);
  for (int dev : {0, 2}) {
    SCOPED_TRACE(dev);
    unsigned after = 0;
    ASSERT_EQ(lib.sim_bridge_sources(dev, &after), 0);
    EXPECT_EQ(after, before[dev]);
    // These devices were opened and identified during the load, yet none of that may show up as a
    // register access.
    EXPECT_TRUE(trace(dev).empty());
  }
}

TEST_F(load, devices_not_taken_see_no_interrupt_operation) {
  EXPECT_EQ(start_with("pci:10b5:9056:10b5:1234,pci:8086:100e", {}), -19);
  // These counts cover all devices together, so the bus must hold no board of this model: a single
  // one would add two BAR mappings of its own and hide whose calls they were.
  for (const char *op : {"PlxPci_InterruptDisable", "PlxPci_InterruptEnable",
                         "PlxPci_NotificationRegisterFor", "PlxPci_PciBarMap"})
    EXPECT_EQ(lib.sim_calls(op), 0) << op;
  EXPECT_TRUE(trace(0).empty());
  EXPECT_TRUE(trace(1).empty());
}

} // namespace
} // namespace qbtest
