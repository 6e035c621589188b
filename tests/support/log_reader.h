// The one reader of the library's log for every suite: the file's text, and
// its lines with their time stamps taken off.
#pragma once

#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace qbtest {

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One line of the log: whether it carried a time stamp, and its text
// without it.
struct log_entry {
  bool stamped;
  std::string text;
  bool operator==(const log_entry &) const = default;
};

inline void PrintTo(const log_entry &e, std::ostream *os) {
  *os << (e.stamped ? "[stamped] " : "[plain]   ") << '"' << e.text << '"';
}

using log_body = std::vector<log_entry>;

// Every line of the file, the stamp ("hh:mm:ss.mmm: ", hour space-padded)
// taken off the lines that carry one. The one reader of the log.
inline log_body read_entries(const std::string &path) {
  static const std::regex stamp(R"(^[ 0-9][0-9]:[0-5][0-9]:[0-5][0-9]\.[0-9]{3}: )");
  log_body out;
  std::istringstream in(read_file(path));
  std::string line;
  while (std::getline(in, line)) {
    // The log is a text file: on Windows its lines end in "\r\n".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::smatch m;
    if (std::regex_search(line, m, stamp))
      out.push_back({true, line.substr(m.length())});
    else
      out.push_back({false, line});
  }
  return out;
}

// The log's lines with their time stamps removed; lines without a stamp
// (the header, the information text) are kept as they are. `stamped`
// counts the lines that carried one.
struct log_lines {
  std::vector<std::string> lines;
  int stamped = 0;
};

inline log_lines read_log(const std::string &path) {
  log_lines out;
  for (log_entry &e : read_entries(path)) {
    out.stamped += e.stamped ? 1 : 0;
    out.lines.push_back(std::move(e.text));
  }
  return out;
}

// Index of the first line equal to `text` at or after `from`, or -1.
inline int find_line(const log_lines &log, const std::string &text, int from = 0) {
  for (int i = from; i < static_cast<int>(log.lines.size()); ++i)
    if (log.lines[i] == text) return i;
  return -1;
}

// The lines that contain `text`, in order.
inline std::vector<std::string> lines_containing(const log_lines &log, const std::string &text) {
  std::vector<std::string> out;
  for (const std::string &line : log.lines)
    if (line.find(text) != std::string::npos) out.push_back(line);
  return out;
}

} // namespace qbtest
