// The shell's input cut into lines. Each byte is looked at once, and a line
// past the limit is dropped as it comes rather than kept, so that a long
// input without a newline costs time in proportion to its length and no
// more memory than the limit.
#include <algorithm>
#include <cstring>

#include "tool.h"

namespace qbtool {

void splitter_feed(line_splitter &s, const char *buf, size_t n) {
  if (s.dropping) {
    const char *nl = static_cast<const char *>(std::memchr(buf, '\n', n));
    if (!nl) return;
    s.dropping = false;
    s.dropped = true;
    n -= static_cast<size_t>(nl + 1 - buf);
    buf = nl + 1;
  }
  // Lines given out leave the buffer's front only now and then, so that
  // many short lines in one read cost no more than one pass.
  if (s.start > 0 && s.start >= s.pending.size() / 2) {
    s.pending.erase(0, s.start);
    s.scanned -= s.start;
    s.start = 0;
  }
  s.pending.append(buf, n);
}

void splitter_close(line_splitter &s) {
  s.at_end = true;
}

bool splitter_next(line_splitter &s, std::string *line, line_status *status) {
  if (s.dropped) {
    s.dropped = false;
    *status = line_status::too_long;
    return true;
  }
  size_t nl = s.pending.find('\n', s.scanned);
  if (nl == std::string::npos) {
    s.scanned = s.pending.size();
    if (s.pending.size() - s.start > SHELL_LINE_MAX) {
      s.pending.clear();
      s.start = s.scanned = 0;
      s.dropping = true;
    }
    if (!s.at_end) return false;
    if (s.dropping) { // the input ended inside a line past the limit
      s.dropping = false;
      *status = line_status::too_long;
      return true;
    }
    if (s.start == s.pending.size()) {
      *status = line_status::end;
      return true;
    }
    nl = s.pending.size(); // a last line without its newline
  }
  if (nl - s.start > SHELL_LINE_MAX) {
    *status = line_status::too_long;
  } else {
    line->assign(s.pending, s.start, nl - s.start);
    *status = line_status::line;
  }
  s.start = s.scanned = std::min(nl + 1, s.pending.size());
  return true;
}

} // namespace qbtool
