// The log: file choice, header, stamped lines, the line writer, os_printf's
// limits, the framed reports and the result mappings.
#include <atomic>
#include <cstring>
#include <thread>

#include "os_test.h"
#include "support/board_model.h"

namespace {

using namespace os_test;

// Compiled once, on the first call, and shared after that. Groups 1 to 3 are year, month and day,
// and groups 4 to 7 are hour, minute, second and millisecond; log_file_choice reads them by
// number, so their order matters.
const std::regex &generated_pattern() {
  static const std::regex pattern(
      R"(^quillbeam_dil_log_([0-9]{4})([0-9]{2})([0-9]{2})_([0-9]{2})\.([0-9]{2})\.([0-9]{2})\.([0-9]{3})\.txt$)");
  return pattern;
}

// Looks at the entries of `dir` itself and not below it, so a log in root/cwd does not count as
// one in root. A missing directory gives an empty list instead of an exception.
std::vector<fs::path> generated_in(const fs::path &dir) {
  std::vector<fs::path> found;
  if (!fs::is_directory(dir)) return found;
  for (const auto &entry : fs::directory_iterator(dir))
    if (entry.is_regular_file() &&
        std::regex_match(entry.path().filename().string(), generated_pattern()))
      found.push_back(entry.path());
  return found;
}

// A path of exactly `length` characters below `base` whose parent exists.
std::string path_of_length(const fs::path &base, std::size_t length) {
  // `length` must exceed the base's own length, since the differences below are unsigned. With a
  // base of 40 and a length of 1021, four rounds of 201 characters give 844, and the last part
  // adds a slash and 176 characters.
  std::string path = base.string();
  EXPECT_GT(length, path.size() + 60);
  // Stopping at 250 keeps the last name below the usual limit of 255 characters for one name. A
  // round takes 201 away from more than 250, so at least 50 characters remain for the slash and
  // the name.
  while (length - path.size() > 250) {
    path += "/" + std::string(200, 'd');
  }
  const std::string parent = path;
  path += "/" + std::string(length - path.size() - 1, 'f');
  // The last part is left uncreated: the caller decides whether it becomes the log file or a
  // directory.
  fs::create_directories(parent);
  EXPECT_EQ(path.size(), length);
  return path;
}

// Compares whole lines, so a header line with an empty value must match up to its trailing space.
bool has_line(const std::vector<std::string> &lines, const std::string &line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

using log_test = os_fixture;

// Both runs use the same path, so the second header has to follow the first run's line instead of
// replacing it.
TEST_F(log_test, header_then_stamped_lines_and_runs_append) {
  for (int run = 0; run < 2; ++run) {
    log_start();
    // The result counts the formatted text with its line end but without the stamp: "run 0 of two"
    // is 12 characters, and the line feed makes 13.
    EXPECT_EQ(os_printf("run %d of %s\n", run, "two"), 13);
    os_log_stop();
  }
  const auto lines = lines_of(file_read(log_path()));
  const std::string exe_prefix = "Exe File: ";
  std::size_t at = 0;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    // One run is 13 lines: four empty, seven of header, one empty and the stamped one. This has to
    // be an ASSERT, because the checks below index up to at + 12.
    ASSERT_GE(lines.size(), at + 13);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(lines[at + i], "");
    EXPECT_EQ(lines[at + 4], "QUILLBEAM Driver Interface Library");
    EXPECT_EQ(lines[at + 5], "DLL: quillbeam_dil.dll");
    EXPECT_EQ(lines[at + 6], "DLL Version: 2.4.91.1");
    EXPECT_EQ(lines[at + 7].rfind(exe_prefix, 0), 0u);
    // The directory of the test program depends on where it was built, so just the end of the path
    // is checked.
    EXPECT_TRUE(lines[at + 7].ends_with("test_os")) << lines[at + 7];
    EXPECT_EQ(lines[at + 8], "Current Dir.: " + (root / "cwd").string());
    EXPECT_EQ(lines[at + 9], "Env. Var.: QUILLBEAM_DIL_LOG_FILE: " + log_path().string());
    EXPECT_EQ(lines[at + 10], "Env. Var.: QUILLBEAM_DIL_LOG_DIR: ");
    EXPECT_EQ(lines[at + 11], "");
    const std::vector<std::string> run_lines(lines.begin() + at + 12, lines.begin() + at + 13);
    EXPECT_EQ(stamped_texts(run_lines, 0),
              std::vector<std::string>{"run " + std::to_string(run) + " of two"});
    at += 13;
  }
  EXPECT_EQ(lines.size(), at);
}

TEST_F(log_test, stamp_is_the_local_time) {
  SYSTEMTIME before;
  SYSTEMTIME after;
  log_start();
  // The two clock readings enclose this call, so the stamp has to fall between them, give or take
  // the second allowed below.
  GetLocalTime(&before);
  os_printf("stamped\n");
  GetLocalTime(&after);
  os_log_stop();
  const auto lines = lines_of(file_read(log_path()));
  const std::string &line = lines.back();
  std::smatch match;
  ASSERT_TRUE(std::regex_search(line, match, stamp_pattern())) << line;
  // Seconds since midnight make the times comparable as single numbers: 9:05:07 becomes (9 * 60 +
  // 5) * 60 + 7 = 32707.
  const auto seconds_of = [](int h, int m, int s) { return (h * 60 + m) * 60 + s; };
  const int stamped = seconds_of(std::stoi(match[1]), std::stoi(match[2]), std::stoi(match[3]));
  EXPECT_GE(stamped, seconds_of(before.wHour, before.wMinute, before.wSecond) - 1);
  EXPECT_LE(stamped, seconds_of(after.wHour, after.wMinute, after.wSecond) + 1);
  // The stamp pads the hour with a space, not a zero, so a morning hour below ten shows it in the
  // first column.
  if (before.wHour < 10) {
    EXPECT_EQ(line[0], ' ');
  }
}

// `text` is what one os_printf call is given; `lines` is what the log must then hold, stamps taken
// off.
struct writer_case {
  const char *name;
  std::string text;
  std::vector<std::string> lines;
};

TEST_F(log_test, line_writer_cuts_at_every_line_end_and_skips_empty_lines) {
  // With "\nnext" the whole text is 2045 characters, which still fits os_printf's own limit of
  // 2047. So this case tests the cut of a single line: 14 of stamp and 2040 of text would be 2054,
  // and 2033 of the text remain.
  const std::string long_line(2040, 'x');
  const std::vector<writer_case> cases = {
      {"cr lf, cr, lf and an empty line", "a\r\nb\rc\n\nd", {"a", "b", "c", "d"}},
      {"no final line end", "no end", {"no end"}},
      {"only line ends", "\n\r\n\r\r\n\n", {}},
      // The stamp takes 14 characters of the 2047.
      {"stamp and line cut to 2047", long_line + "\nnext", {long_line.substr(0, 2033), "next"}},
      {"2047 characters still fit", std::string(2047, 'y'), {std::string(2033, 'y')}},
      {"2048 characters do not", std::string(2048, 'z'), {"os_printf failure"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    log_start();
    // The text goes in as an argument, so the formatted length equals its size and nothing in it
    // is read as a conversion.
    const int consumed = os_printf("%s", c.text.c_str());
    const auto texts = log_stop_texts();
    EXPECT_EQ(texts, c.lines);
    const bool failed = c.text.size() > 2047;
    // The result covers the whole text, line ends and cut characters included: 2045 for the long
    // line, though 2037 characters of it are logged. An over-long text is replaced by "os_printf
    // failure", whose 17 characters are the result.
    EXPECT_EQ(consumed, failed ? 17 : static_cast<int>(c.text.size()));
    const std::string raw = file_read(log_path());
    // The writer ends the last line itself, even when the text did not.
    EXPECT_EQ(raw.back(), '\n');
    // Without lines of its own, the case leaves the header at the end of the file, and there is
    // nothing to measure.
    if (!c.lines.empty()) {
      const auto last = lines_of(raw).back();
      EXPECT_LE(last.size(), 2047u);
    }
    // The log appends, so a file left here would carry this case's lines into the next one.
    fs::remove(log_path());
  }
}

TEST_F(log_test, null_format_prints_nothing) {
  const char *none = nullptr;
  testing::internal::CaptureStdout();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-zero-length"
  // Tried both before the start and, below, while the log runs: the result is 0 either way.
  EXPECT_EQ(os_printf(none), 0);
  log_start();
  EXPECT_EQ(os_printf(none), 0);
#pragma GCC diagnostic pop
  os_printf("after\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(log_stop_texts(), std::vector<std::string>{"after"});
}

// The application's standard output is its own: outside the log's life a
// line goes nowhere, on neither stream.
TEST_F(log_test, before_start_and_after_stop_nothing_is_written) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  os_printf("before %d\n", 1);
  // The three kinds of report are tried without a log. They still have to return their mapped
  // result, as the third shows with -513 for status 513, because callers pass it on as the error.
  os_error_report_win("Win.", "F", 0xABCu, 9, "..\\os_w");
  os_error_report("Plain.", "G", 4, 10, "..\\os_p");
  EXPECT_EQ(os_error_report_plx("Plx.", "H", 513, nullptr, 11, "..\\os_x"), -513);
  log_start();
  os_printf("during\n");
  os_log_stop();
  os_printf("after\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const auto lines = lines_of(file_read(log_path()));
  // Just "during" is found, so text from before the start is not kept and written later.
  EXPECT_EQ(stamped_texts(lines, header_end(lines)), std::vector<std::string>{"during"});
}

// One setting of the two variables and the place where the log must appear. `used` is compared
// with "f.txt" and with the directories ".", "logs" and "cwd", all below root.
struct choice_case {
  const char *name;
  const char *log_file; // below the test's directory (or none)
  bool as_is;           // the log file value exactly as written, not below it
  const char *log_dir;
  const char *used; // "f.txt", or the directory that gets a generated name
};

// The places are tried in order: the file, the directory part of the file's value, the directory
// variable, the current directory. With the file set to root/logs, a directory, the open fails and
// the directory part, root, gets a generated name. With the bare name "sub" there is no such part
// and no directory variable, so the log lands in cwd.
TEST_F(log_test, log_file_choice) {
  const std::vector<choice_case> cases = {
      {.name = "neither variable",
       .log_file = nullptr,
       .as_is = false,
       .log_dir = nullptr,
       .used = "cwd"},
      {.name = "only the directory",
       .log_file = nullptr,
       .as_is = false,
       .log_dir = "logs",
       .used = "logs"},
      {.name = "only the file",
       .log_file = "f.txt",
       .as_is = false,
       .log_dir = nullptr,
       .used = "f.txt"},
      {.name = "both: the file wins",
       .log_file = "f.txt",
       .as_is = false,
       .log_dir = "logs",
       .used = "f.txt"},
      {.name = "file is a directory without separator: its directory part",
       .log_file = "logs",
       .as_is = false,
       .log_dir = nullptr,
       .used = "."},
      {.name = "file in a missing directory: then the directory variable",
       .log_file = "missing/f.txt",
       .as_is = false,
       .log_dir = "logs",
       .used = "logs"},
      {.name = "file without a separator: no directory part, on to the current directory",
       .log_file = "sub",
       .as_is = true,
       .log_dir = nullptr,
       .used = "cwd"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root / "logs");
    fs::remove_all(root / "cwd");
    fs::create_directories(root / "logs");
    // "sub" exists as a directory so that the case naming it cannot open it as a file.
    fs::create_directories(root / "cwd" / "sub");
    // The old current directory was removed just above, so the process has to enter the new one;
    // in the removed one no log file could be created.
    fs::current_path(root / "cwd");
    // Root itself is kept between the cases, so logs generated directly in it are removed one by
    // one. Otherwise the count of one below would fail.
    for (const auto &stale : generated_in(root))
      fs::remove(stale);
    fs::remove(root / "f.txt");

    std::string file_value;
    if (c.log_file) {
      file_value = c.as_is ? std::string(c.log_file) : (root / c.log_file).string();
      env_set(LOG_FILE_VARIABLE, file_value);
    } else {
      env_unset(LOG_FILE_VARIABLE);
    }
    // An unset variable is shown in the header with an empty value, so the same string serves for
    // the comparison below.
    const std::string dir_value = c.log_dir ? (root / c.log_dir).string() : "";
    if (c.log_dir)
      env_set(LOG_DIR_VARIABLE, dir_value);
    else
      env_unset(LOG_DIR_VARIABLE);

    SYSTEMTIME utc_before;
    SYSTEMTIME utc_after;
    // UTC is read before and after the run because midnight may pass in between; the date in the
    // name may match either reading.
    GetSystemTime(&utc_before);
    ASSERT_EQ(os_log_start(), 0);
    os_printf("chosen\n");
    os_log_stop();
    GetSystemTime(&utc_after);

    const std::string used = c.used;
    fs::path log;
    // All three directories are searched, so a log in the wrong place or a second one beside the
    // right one fails the case.
    for (const char *dir : {".", "logs", "cwd"}) {
      const auto found = generated_in(root / dir);
      if (used == dir) {
        ASSERT_EQ(found.size(), 1u) << dir;
        log = found[0];
      } else {
        EXPECT_TRUE(found.empty()) << dir;
      }
    }
    // Checked both ways: f.txt must also be absent when another place is used.
    EXPECT_EQ(fs::exists(root / "f.txt"), used == "f.txt");
    if (used == "f.txt") log = root / "f.txt";

    const auto lines = lines_of(file_read(log));
    EXPECT_TRUE(has_line(lines, "Env. Var.: QUILLBEAM_DIL_LOG_FILE: " + file_value));
    EXPECT_TRUE(has_line(lines, "Env. Var.: QUILLBEAM_DIL_LOG_DIR: " + dir_value));
    EXPECT_EQ(stamped_texts(lines, header_end(lines)), std::vector<std::string>{"chosen"});

    if (used != "f.txt") {
      // The date is UTC's, the time of day the local clock's.
      std::smatch name;
      const std::string file_name = log.filename().string();
      ASSERT_TRUE(std::regex_match(file_name, name, generated_pattern()));
      const auto date = std::stoi(name[1]) * 10000 + std::stoi(name[2]) * 100 + std::stoi(name[3]);
      EXPECT_TRUE(date == utc_before.wYear * 10000 + utc_before.wMonth * 100 + utc_before.wDay ||
                  date == utc_after.wYear * 10000 + utc_after.wMonth * 100 + utc_after.wDay);
      EXPECT_LT(std::stoi(name[4]), 24);
      EXPECT_LT(std::stoi(name[7]), 1000);
    }
  }
}

// `used` and `too_long` are separate because 1024 characters are neither used nor reported as too
// long.
struct length_case {
  const char *variable;
  std::size_t length;
  bool used;
  bool too_long; // the header says so
};

TEST_F(log_test, values_of_1021_characters_are_used_longer_ones_are_not) {
  const std::vector<length_case> cases = {
      {LOG_FILE_VARIABLE, 1021, true, false}, {LOG_FILE_VARIABLE, 1022, false, true},
      {LOG_FILE_VARIABLE, 1023, false, true}, {LOG_FILE_VARIABLE, 1024, false, false},
      {LOG_DIR_VARIABLE, 1021, true, false},  {LOG_DIR_VARIABLE, 1022, false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.variable) + " " + std::to_string(c.length));
    // Clears the previous case's tree and its logs in the current directory, since the counts
    // below expect one new file at most.
    fs::remove_all(root / "long");
    for (const auto &stale : generated_in(root / "cwd"))
      fs::remove(stale);
    const bool is_file = std::strcmp(c.variable, LOG_FILE_VARIABLE) == 0;
    const std::string value = path_of_length(root / "long", c.length);
    // path_of_length made just the parent; a log can be generated in the directory only once it
    // exists.
    if (!is_file) fs::create_directories(value);
    env_unset(LOG_FILE_VARIABLE);
    env_unset(LOG_DIR_VARIABLE);
    env_set(c.variable, value);

    ASSERT_EQ(os_log_start(), 0);
    os_printf("long\n");
    os_log_stop();

    fs::path log;
    if (is_file) {
      // A refused value must not leave a file at its path either.
      EXPECT_EQ(fs::exists(value), c.used);
      log = c.used ? fs::path(value) : fs::path();
    } else {
      const auto found = generated_in(value);
      EXPECT_EQ(found.size(), c.used ? 1u : 0u);
      if (c.used && !found.empty()) log = found[0];
    }
    const auto in_cwd = generated_in(root / "cwd");
    // A value that is not used sends the log to the current directory, whichever variable held it.
    EXPECT_EQ(in_cwd.size(), c.used ? 0u : 1u);
    if (!c.used && !in_cwd.empty()) log = in_cwd[0];
    ASSERT_FALSE(log.empty());

    const auto lines = lines_of(file_read(log));
    const std::string name = c.variable;
    // From 1024 characters on the header shows the variable as if it were empty. At 1022 and 1023
    // it still shows the value and adds the line about its length.
    const bool readable = c.length < 1024;
    EXPECT_TRUE(has_line(lines, "Env. Var.: " + name + ": " + (readable ? value : "")));
    // The limit named in the message is itself refused: 1022 is too long, and 1021 is the longest
    // value used.
    const std::string too_long = "Env Var: " + name + ": Length is " + std::to_string(c.length) +
                                 ", which is too long. The limit is 1022.";
    EXPECT_EQ(has_line(lines, too_long), c.too_long);
    EXPECT_EQ(stamped_texts(lines, header_end(lines)), std::vector<std::string>{"long"});
  }
}

TEST_F(log_test, over_long_current_directory_is_reported_and_not_used) {
  const std::string dir = path_of_length(root / "deep", 1022);
  fs::create_directories(dir);
  fs::current_path(dir);
  ASSERT_EQ(os_log_start(), 0);
  os_printf("deep\n");
  os_log_stop();
  // Skipped as the current directory, the file still lands here through ".".
  const auto found = generated_in(dir);
  ASSERT_EQ(found.size(), 1u);
  const auto lines = lines_of(file_read(found[0]));
  // The directory is printed in full even though it is refused; the line about its length comes in
  // addition.
  EXPECT_TRUE(has_line(lines, "Current Dir.: " + dir));
  EXPECT_TRUE(
      has_line(lines, "Current Dir.: Length is 1022, which is too long. The limit is 1022."));
  EXPECT_EQ(stamped_texts(lines, header_end(lines)), std::vector<std::string>{"deep"});
}

// The console is standard error: standard output stays the application's.
TEST_F(log_test, no_file_at_all_sends_everything_to_the_console) {
  // A current directory that no longer exists: no attempt can open a file.
  fs::create_directories(root / "gone");
  // The directory must exist to be entered, so it is removed afterwards, with the process still in
  // it.
  fs::current_path(root / "gone");
  fs::remove(root / "gone");

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ASSERT_EQ(os_log_start(), 0);
  os_printf("to the console\n");
  os_log_dump_info("information text");
  os_log_stop();
  const auto lines = lines_of(testing::internal::GetCapturedStderr());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  // Eight header lines and one stamped line. The empty lines that surround the header in a file
  // are absent, and so is the information text, which does not go to the console.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "QUILLBEAM Driver Interface Library");
  EXPECT_EQ(lines[1], "DLL: quillbeam_dil.dll");
  EXPECT_EQ(lines[2], "DLL Version: 2.4.91.1");
  EXPECT_EQ(lines[3].rfind("Exe File: ", 0), 0u);
  EXPECT_EQ(lines[4].rfind("Current Dir.:", 0), 0u);
  EXPECT_EQ(lines[5], "Env. Var.: QUILLBEAM_DIL_LOG_FILE: ");
  EXPECT_EQ(lines[6], "Env. Var.: QUILLBEAM_DIL_LOG_DIR: ");
  EXPECT_EQ(lines[7], "All log output going to the console.");
  EXPECT_EQ(stamped_texts(lines, 8), std::vector<std::string>{"to the console"});
}

TEST_F(log_test, information_text_goes_to_the_file_unstamped) {
  log_start();
  os_printf("before\n");
  os_log_dump_info("boards: 2\nmodels: QUILLBEAM,QUILLBEAM");
  os_log_dump_info(nullptr);
  os_log_stop();
  const std::string raw = file_read(log_path());
  // The raw text is compared because these lines have no stamp. An empty line is put before the
  // information and a line end after it, and the null text adds nothing.
  EXPECT_TRUE(raw.ends_with(": before\n\nboards: 2\nmodels: QUILLBEAM,QUILLBEAM\n")) << raw;
}

// ---- reports ---------------------------------------------------------------------

struct report_case {
  const char *name;
  int (*report)();
  int result;
  std::vector<std::string> lines; // between the two rules
};

TEST_F(log_test, reports_in_the_log) {
  // Static, because the reports below are plain function pointers, and a lambda that captures
  // cannot become one.
  static const plx_device_key key = [] {
    plx_device_key k{};
    k.bus = 3;
    k.slot = 14;
    k.function = 1;
    return k;
  }();
  // The source name is what follows the last backslash: "..\\a\\b\\os_bar" gives os_bar, and
  // "plain" stays as it is. A null message or function leaves its line out, and so does a PLX
  // status of 0 its error code.
  const std::vector<report_case> cases = {
      {"report",
       [] {
         return os_error_report("Failed to add.", "qor_init_dev_create", -19, 234, "..\\os_init");
       },
       -19,
       {"Failed to add.", "Function: qor_init_dev_create()", "Error Code: -19",
        "Source: line 234 in os_init"}},
      {"report without a function",
       [] { return os_error_report("No function.", nullptr, 7, 12, "..\\os_x"); },
       7,
       {"No function.", "Source: line 12 in os_x"}},
      {"plx with status",
       [] {
         return os_error_report_plx("Device driver not loaded!", "PlxPci_DeviceFind",
                                    PLX_STATUS_NO_DRIVER, nullptr, 93, "..\\os_init");
       },
       -516,
       {"Device driver not loaded!", "Function: PlxPci_DeviceFind()",
        "Error Code: 516 (0x204, PLX_STATUS_NO_DRIVER)", "Source: line 93 in os_init"}},
      {"plx status 0 with a device key",
       [] { return os_error_report_plx("Keyed.", "PlxPci_X", 0, &key, 5, "..\\a\\b\\os_bar"); },
       -QUILLBEAM_EIO, // a failure all the same
       {"Keyed.", "Function: PlxPci_X()", "PCI Bus: 3", "PCI Slot: 14", "PCI Function: 1",
        "Source: line 5 in os_bar"}},
      {"plx unrecognized status, no message, no function",
       [] { return os_error_report_plx(nullptr, nullptr, 600, nullptr, 6, "plain"); },
       -600,
       {"Error Code: 600 (0x258, Unrecognized value.)", "Source: line 6 in plain"}},
      {"win",
       [] {
         // A Windows code is offset by 1000 and negated, so 8 gives -1008, while the report itself
         // shows the code unchanged in hexadecimal.
         return os_error_report_win("Semaphore creation failure.", "CreateSemaphore", 8, 72,
                                    "..\\os_sem");
       },
       -1008,
       {"Semaphore creation failure.", "Function: CreateSemaphore()", "Error Code: 0x8",
        "Source: line 72 in os_sem"}},
      {"win code 0",
       [] { return os_error_report_win("Zero.", "F", 0, 1, "..\\s"); },
       0,
       {"Zero.", "Function: F()", "Error Code: 0x0", "Source: line 1 in s"}},
      {"win code 5",
       [] { return os_error_report_win("Five.", "F", 5, 2, "..\\s"); },
       -1005,
       {"Five.", "Function: F()", "Error Code: 0x5", "Source: line 2 in s"}},
      {"message is text, never a format",
       [] { return os_error_report("100% %s %n %d", "f%s", 1, 3, "..\\%s"); },
       1,
       {"100% %s %n %d", "Function: f%s()", "Error Code: 1", "Source: line 3 in %s"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    log_start();
    EXPECT_EQ(c.report(), c.result);
    auto expected = c.lines;
    // Each report is framed by a rule above and below; the cases list what stands between.
    expected.insert(expected.begin(), RULE);
    expected.push_back(RULE);
    EXPECT_EQ(log_stop_texts(), expected);
    fs::remove(log_path());
  }
}

TEST(log_results, plx_mapping_and_names) {
  EXPECT_EQ(os_result_from_plx(517), -517);
  EXPECT_EQ(os_result_from_plx(513), -513);
  // No failure may read as success: statuses of 0 and below give -EIO.
  EXPECT_EQ(os_result_from_plx(0), -QUILLBEAM_EIO);
  EXPECT_EQ(os_result_from_plx(-4), -QUILLBEAM_EIO);
  EXPECT_EQ(os_result_from_plx(600), -600);
  // 511 and 540 lie just outside the named range, 512 and 539 are its ends, so a table shifted by
  // one entry fails here.
  EXPECT_STREQ(os_plx_status_name(511), "Unrecognized value.");
  EXPECT_STREQ(os_plx_status_name(512), "PLX_STATUS_OK");
  EXPECT_STREQ(os_plx_status_name(524), "PLX_STATUS_INSUFFICIENT_RES");
  EXPECT_STREQ(os_plx_status_name(539), "PLX_STATUS_RSVD_LAST_ERROR");
  EXPECT_STREQ(os_plx_status_name(540), "Unrecognized value.");
}

// The code is taken as a signed 32-bit number, 1000 is added and a positive sum is negated.
// 0xFFFFFFFF is -1, so the sum 999 gives -999. 0x80000000 gives -2147482648, which is kept.
// 0xFFFFFC18 is -1000, whose sum of 0 would read as success, so it gives -1000.
TEST(log_results, windows_mapping) {
  const std::vector<std::pair<DWORD, int>> cases = {
      {0, 0},
      {5, -1005},
      {298, -1298},
      {0xFFFFFFFFu, -999},        // a failed wait
      {0x80000000u, -2147482648}, // the sum is negative already
      {0xFFFFFC18u, -1000},       // the one sum of 0: still a failure
  };
  for (const auto &[code, result] : cases)
    EXPECT_EQ(os_result_from_win(code), result) << code;
}

// ---- start, stop and the output semaphore ------------------------------------------

// Without its semaphore the log cannot start: nothing is written, the
// semaphore's report included, and the library does not write to the
// application's output instead.
TEST_F(log_test, start_fails_when_the_output_semaphore_cannot_be_made) {
  env_set(LOG_FILE_VARIABLE, log_path().string());
  // Makes one creation fail with code 8, which the Windows mapping turns into the -1008 expected
  // from the start.
  qbwin::standin::fail("CreateSemaphoreA", 1, 8);
  testing::internal::CaptureStdout();
  EXPECT_EQ(os_log_start(), -1008);
  EXPECT_EQ(os_log_started(), 0);
  os_printf("nowhere\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The variable names a usable path, so the missing file shows that the failed start left none
  // behind.
  EXPECT_FALSE(fs::exists(log_path()));
}

TEST_F(log_test, stop_reports_a_period_that_does_not_end) {
  // A running log holds a timer period of its own, so the count is taken before the start and
  // compared with one more.
  const long periods = qbwin::standin::timer_periods();
  log_start();
  EXPECT_EQ(qbwin::standin::timer_periods(), periods + 1);
  qbwin::standin::fail("timeEndPeriod", 1, TIMERR_NOCANDO);
  EXPECT_EQ(os_log_stop(), -34);
  // The stop completed the rest: the log is closed and stopped.
  EXPECT_EQ(os_log_started(), 0);
  testing::internal::CaptureStdout();
  os_printf("after stop\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The failure comes back as the result alone: the file still ends with the header, with no
  // report after it.
  EXPECT_TRUE(file_read(log_path()).ends_with("Env. Var.: QUILLBEAM_DIL_LOG_DIR: \n\n"));
  // Stopping a log that is already stopped is allowed and gives 0.
  EXPECT_EQ(os_log_stop(), 0);
}

// The semaphore's report, the lock failure's line and the call's own text
// go to the log past the semaphore, stamped; the next call locks again.
TEST_F(log_test, a_lock_failure_writes_past_the_semaphore) {
  log_start();
  // Set after log_start so that the one failing wait is the one os_printf makes for the output
  // semaphore.
  qbwin::standin::fail("WaitForSingleObject", 1, 6);
  testing::internal::CaptureStdout();
  os_printf("unlocked %d\n", 7);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  os_printf("locked again\n");
  // The order matters: the semaphore's report comes first, then os_printf's line with the mapped
  // code, -999 for 0xFFFFFFFF, then the text that was to be printed.
  EXPECT_EQ(log_stop_texts(), (std::vector<std::string>{
                                  RULE, "Semaphore lock failure.",
                                  "Function: WaitForSingleObject()", "Error Code: 0xFFFFFFFF", RULE,
                                  "437. os_printf: os_sem_lock() failure: error code -999",
                                  "unlocked 7", "locked again"}));
}

TEST_F(log_test, lines_of_one_call_stay_together) {
  constexpr int THREADS = 8;
  constexpr int CALLS = 200;
  log_start();
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([t] {
      for (int call = 0; call < CALLS; ++call)
        os_printf("begin %d %d\nmiddle %d %d\r\nend %d %d\n", t, call, t, call, t, call);
    });
  qbtest::within("the logging threads to end", STEP_LIMIT, [&] {
    for (auto &thread : threads)
      thread.join();
  });
  const auto texts = log_stop_texts();
  // 8 threads with 200 calls of 3 lines make 4800. An ASSERT, because the loop reads three lines
  // at a time.
  ASSERT_EQ(texts.size(), static_cast<std::size_t>(THREADS * CALLS * 3));
  for (std::size_t i = 0; i < texts.size(); i += 3) {
    // The id runs from the first space on: "begin 3 17" gives " 3 17", and the next two lines must
    // carry the same one. The order of the calls among the threads is left open.
    const std::string id = texts[i].substr(texts[i].find(' '));
    EXPECT_EQ(texts[i], "begin" + id);
    EXPECT_EQ(texts[i + 1], "middle" + id);
    EXPECT_EQ(texts[i + 2], "end" + id);
  }
}

} // namespace
