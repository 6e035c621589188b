// Shared pieces of the OS layer's suites: a fresh directory per test, the log
// redirected into it through the two variables, and the log read back line
// by line.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "os/os.h"
#include "support/deadline.h"
#include "support/log_reader.h"

namespace os_test {

namespace fs = std::filesystem;

inline constexpr char LOG_FILE_VARIABLE[] = "QUILLBEAM_DIL_LOG_FILE";
inline constexpr char LOG_DIR_VARIABLE[] = "QUILLBEAM_DIL_LOG_DIR";
inline constexpr char RULE[] = "========================================";
// Bound for a thread of a test to end, or a wait that must return.
inline constexpr std::chrono::seconds STEP_LIMIT{30};

inline void env_set(const char *name, const std::string &value) {
#if defined(_WIN32)
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

inline void env_unset(const char *name) {
#if defined(_WIN32)
  _putenv_s(name, "");
#else
  unsetenv(name);
#endif
}

inline std::string file_read(const fs::path &path) {
  return qbtest::read_file(path.string());
}

inline std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::string::size_type at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// "hh:mm:ss.mmm: " with the hour padded by a space.
inline const std::regex &stamp_pattern() {
  static const std::regex pattern(R"(^([ 0-9][0-9]):([0-5][0-9]):([0-5][0-9])\.([0-9]{3}): )");
  return pattern;
}

// The header written at log start: four empty lines when a file is open,
// then the fixed lines; ends with the empty line after the LOG_DIR line.
// Returns the index of the first line after it, or lines.size() if none.
inline std::size_t header_end(const std::vector<std::string> &lines) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].rfind("Env. Var.: QUILLBEAM_DIL_LOG_DIR:", 0) == 0) {
      std::size_t next = i + 1;
      if (next < lines.size() && lines[next].rfind("Env Var: ", 0) == 0) ++next;
      if (next < lines.size() && lines[next].empty()) ++next;
      return next;
    }
  return lines.size();
}

// The texts of stamped lines from `first` on; every one must carry a stamp.
inline std::vector<std::string> stamped_texts(const std::vector<std::string> &lines,
                                              std::size_t first) {
  std::vector<std::string> texts;
  for (std::size_t i = first; i < lines.size(); ++i) {
    std::smatch match;
    EXPECT_TRUE(std::regex_search(lines[i], match, stamp_pattern())) << "line: " << lines[i];
    texts.push_back(match.empty() ? lines[i] : lines[i].substr(match.length(0)));
  }
  return texts;
}

// A test in a directory of its own, with the log variables unset and the
// current directory inside it; the log is stopped and the platform's fault
// plans cleared afterwards whatever the test did.
class os_fixture : public ::testing::Test {
protected:
  void SetUp() override {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    root = fs::temp_directory_path() /
           ("qb_os_" + std::string(info->name()) + "_" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::remove_all(root);
    fs::create_directories(root / "cwd");
    previous_dir = fs::current_path();
    fs::current_path(root / "cwd");
    env_unset(LOG_FILE_VARIABLE);
    env_unset(LOG_DIR_VARIABLE);
    os_time_start();
  }

  void TearDown() override {
    os_log_stop();
    qbwin::standin::reset_failures();
    env_unset(LOG_FILE_VARIABLE);
    env_unset(LOG_DIR_VARIABLE);
    fs::current_path(previous_dir);
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  fs::path log_path() const { return root / "log.txt"; }

  // Starts the log into log.txt of the test's directory.
  void log_start() {
    env_set(LOG_FILE_VARIABLE, log_path().string());
    ASSERT_EQ(os_log_start(), 0);
  }

  // Stops the log and gives the texts of its stamped lines.
  std::vector<std::string> log_stop_texts() {
    os_log_stop();
    const auto lines = lines_of(file_read(log_path()));
    return stamped_texts(lines, header_end(lines));
  }

  fs::path root;
  fs::path previous_dir;
};

} // namespace os_test
