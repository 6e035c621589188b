// The shell's lines on POSIX systems: read through input_wait, so that
// Ctrl-C ends the read, and cut by the line splitter; on a terminal, edited.
#include <cerrno>
#include <iostream>
#include <unistd.h>

#include "tool.h"

namespace qbtool {

void shell_input_start(shell_input &in, const std::string &state_folder) {
  // Editing echoes on standard error, where the prompt goes.
  if (isatty(STDIN_FILENO) != 1 || isatty(STDERR_FILENO) != 1) return;
  in.history = state_folder.empty() ? "" : state_folder + "/shell_history";
  in.editing = edit_start(in.history);
}

line_status shell_input_line(shell_input &in, const char *prompt, std::string *line) {
  if (in.editing) return edit_line(prompt, line);
  bool prompt_shown = false;
  for (;;) {
    line_status status = line_status::end;
    if (splitter_next(in.split, line, &status)) return status;
    if (!prompt_shown && isatty(STDIN_FILENO) == 1) {
      std::cerr << prompt << std::flush;
      prompt_shown = true;
    }
    int r = input_wait();
    if (r == 0) return line_status::stopped;
    if (r < 0) return line_status::end;
    char buf[4096];
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0)
      splitter_close(in.split);
    else
      splitter_feed(in.split, buf, static_cast<size_t>(n));
  }
}

void shell_input_stop(shell_input &in) {
  if (in.editing)
    edit_stop(in.history);
  else if (isatty(STDIN_FILENO) == 1)
    std::cerr << "\n";
  in.editing = false;
}

} // namespace qbtool
