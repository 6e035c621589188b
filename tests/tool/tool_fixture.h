// The fixture of the tool's suites: each test has a folder of its own, and
// the library's log goes there.
#pragma once

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tool_run.h"

namespace qbtool_test {

namespace fs = std::filesystem;
using json = nlohmann::json;

// What differs between the hosts the suite runs on.
#ifdef _WIN32
constexpr bool ON_WINDOWS = true;
// Wine gives a child started without a console no console control event,
// so the Ctrl-C cases run on POSIX only.
constexpr bool CAN_STOP = false;
constexpr const char *NULL_DEVICE = "NUL";
constexpr const char *STATE_VAR = "LOCALAPPDATA"; // the tool's folder is under it
#else
constexpr bool ON_WINDOWS = false;
constexpr bool CAN_STOP = true;
constexpr const char *NULL_DEVICE = "/dev/null";
constexpr const char *STATE_VAR = "XDG_STATE_HOME";
#endif

// `a` and `b` joined as the host writes a path ("a/b", "a\\b").
inline std::string join(const std::string &a, const std::string &b) {
  return (fs::path(a) / fs::path(b).make_preferred()).string();
}

// `text` as a regular expression that matches it literally.
inline std::string re(const std::string &text) {
  static const std::string special = "\\^$.|?*+()[]{}";
  std::string out;
  for (char c : text) {
    if (special.find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// The variable that puts the tool's own log folder at folder/quillbeam.
inline std::string state_env(const std::string &folder) {
  return std::string(STATE_VAR) + "=" + folder;
}

class Tool : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qb_tool_XXXXXX").string();
    ASSERT_NE(make_temp_dir(pattern), "");
    dir = pattern;
    log_dir = dir;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir, ec);
  }

  // The library's log goes into the test's own folder; the tool's state
  // folder is there too, should a test leave the log to the tool.
  std::vector<std::string> env() const {
    return {"QUILLBEAM_DIL_LOG_DIR=" + log_dir, state_env(join(dir, "state"))};
  }

  run_result run(const std::vector<std::string> &args) { return run_tool(args, env()); }

  static std::string make_temp_dir(std::string &pattern);

  std::string dir;
  std::string log_dir;
};

inline bool has(const std::string &text, const std::string &pattern) {
  return std::regex_search(text, std::regex(pattern));
}

#define EXPECT_HAS(text, pattern)                                                                  \
  EXPECT_TRUE(::qbtool_test::has(text, pattern)) << "pattern: " << (pattern) << "\n--- in:\n"      \
                                                 << (text)

inline json parse(const std::string &text) {
  return json::parse(text, nullptr, false);
}

// The lines of a text, without their ends.
inline std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// Stops the child once the output shows `pattern`. The tool's handler is in
// place before it says it is waiting or monitoring.
inline output_hook stop_when(const std::string &pattern, stop_kind kind = stop_kind::ctrl_c) {
  auto sent = std::make_shared<bool>(false);
  return
      [sent, pattern, kind](const stopper &stop, const std::string &out, const std::string &err) {
        if (!*sent && (has(out, pattern) || has(err, pattern))) {
          *sent = true;
          stop(kind);
        }
      };
}

} // namespace qbtool_test
