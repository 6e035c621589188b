// Line editing and history on a terminal through libedit (its readline
// interface, in the form that hands over one character at a time): the
// tool keeps its own wait for input, in which Ctrl-C ends the shell, and
// libedit edits the line between the waits.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <poll.h>
#include <unistd.h>

#include <editline/readline.h>

#include "tool.h"

namespace qbtool {
namespace {

constexpr int HISTORY_KEPT = 500;

std::string got;
bool have = false, ended = false;

void on_line(char *line) {
  if (!line) {
    ended = true; // Ctrl-D on an empty line
    return;
  }
  got = line;
  have = true;
  std::free(line);
}

// The terminal is gone: libedit's read fails, and says nothing of it.
bool input_hung_up() {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) &&
         !(p.revents & POLLIN);
}

} // namespace

bool edit_start(const std::string &history_file) {
  rl_instream = stdin;
  rl_outstream = stderr; // the prompt and the echo stay off standard output
  rl_catch_signals = 0;  // the tool's own handler takes Ctrl-C
  if (rl_initialize() != 0) return false;
  using_history();
  stifle_history(HISTORY_KEPT);
  if (!history_file.empty()) read_history(history_file.c_str());
  return true;
}

line_status edit_line(const char *prompt, std::string *line) {
  have = ended = false;
  rl_callback_handler_install(prompt, on_line);
  line_status status = line_status::end;
  for (;;) {
    int r = input_wait();
    if (r == 0) {
      status = line_status::stopped;
      break;
    }
    if (r < 0 || input_hung_up()) break;
    rl_callback_read_char();
    if (ended) break;
    if (!have) continue;
    if (got.size() > SHELL_LINE_MAX) {
      status = line_status::too_long;
      break;
    }
    if (got.find_first_not_of(" \t") != std::string::npos) add_history(got.c_str());
    *line = got;
    status = line_status::line;
    break;
  }
  rl_callback_handler_remove();
  return status;
}

void edit_stop(const std::string &history_file) {
  std::fputs("\n", stderr);
  if (history_file.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(history_file).parent_path(), ec);
  write_history(history_file.c_str());
}

} // namespace qbtool
