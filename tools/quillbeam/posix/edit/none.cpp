// A build without libedit: the shell reads its lines as they come, with
// the terminal's own editing.
#include "tool.h"

namespace qbtool {

bool edit_start(const std::string &) {
  return false;
}

line_status edit_line(const char *, std::string *) {
  return line_status::end;
}

void edit_stop(const std::string &) {}

} // namespace qbtool
