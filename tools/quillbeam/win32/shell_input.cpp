// The shell's lines on Windows: the console edits a line and recalls
// earlier ones itself, so the tool reads what it gives and cuts it into
// lines. Ctrl-C ends the read once the console returns it.
#include <io.h>
#include <iostream>

#include "tool.h"

namespace qbtool {

void shell_input_start(shell_input &, const std::string &) {}

line_status shell_input_line(shell_input &in, const char *prompt, std::string *line) {
  bool prompt_shown = false;
  for (;;) {
    line_status status = line_status::end;
    if (splitter_next(in.split, line, &status)) return status;
    if (!prompt_shown && stdin_is_terminal()) {
      std::cerr << prompt << std::flush;
      prompt_shown = true;
    }
    char buf[4096];
    int n = _read(0, buf, sizeof buf);
    if (input_wait() == 0) return line_status::stopped;
    if (n <= 0)
      splitter_close(in.split);
    else
      splitter_feed(in.split, buf, static_cast<unsigned>(n));
  }
}

void shell_input_stop(shell_input &) {
  if (stdin_is_terminal()) std::cerr << "\n";
}

} // namespace qbtool
