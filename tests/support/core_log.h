// The static core's log, started into a file of its own for one test and
// read back through the one log reader; and the same as a capture of what a
// few calls write (the library writes nothing outside the log's life).
#pragma once

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "os/os.h"
#include "support/log_reader.h"
#include "support/test_env.h"

namespace qbtest {

class core_log : public ::testing::Test {
protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "qb_core_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
    std::remove(path_.c_str());
    set_env("QUILLBEAM_DIL_LOG_FILE", path_.c_str());
    os_time_start();
    ASSERT_EQ(os_log_start(), 0);
    started_ = true;
  }
  void TearDown() override {
    if (started_) os_log_stop();
    clear_env("QUILLBEAM_DIL_LOG_FILE");
    std::remove(path_.c_str());
  }
  // Stops the log and gives the lines that contain `text`, stamps removed.
  std::vector<std::string> logged_lines(const std::string &text) {
    if (started_) os_log_stop();
    started_ = false;
    return lines_containing(read_log(path_), text);
  }

private:
  std::string path_;
  bool started_ = false;
};

// Starts the log into a file of the test's own; captured_log() stops it and
// gives what the calls in between wrote: the texts of the stamped lines,
// each ending in "\n" (the empty lines of reports vanish in a log).
inline std::string capture_log_path() {
  return ::testing::TempDir() + "qb_capture_" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
}

inline void capture_log() {
  const std::string path = capture_log_path();
  std::remove(path.c_str());
  set_env("QUILLBEAM_DIL_LOG_FILE", path.c_str());
  os_time_start();
  ASSERT_EQ(os_log_start(), 0);
}

inline std::string captured_log() {
  os_log_stop();
  clear_env("QUILLBEAM_DIL_LOG_FILE");
  const std::string path = capture_log_path();
  std::string text;
  for (const log_entry &e : read_entries(path))
    if (e.stamped) text += e.text + "\n";
  std::remove(path.c_str());
  return text;
}

} // namespace qbtest
