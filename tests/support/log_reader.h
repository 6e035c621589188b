// The one reader of the library's log for every suite: the file's text, and
// its lines with their time stamps taken off.
#pragma once

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace qbtest {

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The log's lines with their time stamps ("hh:mm:ss.mmm: ") removed. Lines
// without a stamp (the header, the information text) are kept as they are.
// `stamped` counts the lines that carried a well-formed stamp.
struct log_lines {
  std::vector<std::string> lines;
  int stamped = 0;
};

inline log_lines read_log(const std::string &path) {
  static const std::regex stamp(R"(^[ 0-9][0-9]:[0-9]{2}:[0-9]{2}\.[0-9]{3}: )");
  log_lines out;
  std::istringstream in(read_file(path));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::smatch m;
    if (std::regex_search(line, m, stamp)) {
      ++out.stamped;
      line = line.substr(m.length());
    }
    out.lines.push_back(line);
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
