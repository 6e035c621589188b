// Runs the quillbeam tool as a child process and collects what it prints.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qbtool_test {

struct run_result {
  int exit_code = -1; // -1 when the tool did not exit normally
  int signal = 0;     // the signal that ended it, if one did
  bool hung = false;  // killed by the hang guard
  long pid = 0;       // the child's process id
  std::string out;    // standard output
  std::string err;    // standard error
};

// How the child is started, beyond its arguments.
struct run_options {
  std::string cwd;              // working directory, "" for the test's own
  std::string input;            // standard input, closed after it
  bool keep_input_open = false; // ... or kept open until the child ends
  std::string stdout_path;      // a file for standard output in place of the pipe
  bool tty = false;             // standard output a terminal (POSIX: a pseudo-terminal)
  bool tty_all = false;         // ... standard input and error too, `input` typed on it (POSIX)
  std::vector<int> closed;      // descriptors of 0-2 the child starts without (POSIX)
  bool close_stdout = false;    // the pipe's reading end is closed before the child writes
  int guard_seconds = 120;      // the hang guard, not a timing check
};

// What a hook may do to the child: a Ctrl-C, SIGTERM, or the terminal's
// close (POSIX: SIGHUP; Windows: the console's close, as for terminate).
enum class stop_kind { ctrl_c, terminate, hangup };
using stopper = std::function<void(stop_kind)>;

// Called whenever more output has arrived.
using output_hook =
    std::function<void(const stopper &stop, const std::string &out, const std::string &err)>;

// Runs the tool with `args`. The environment is the test's own without any
// QUILLBEAM_* or XDG_STATE_HOME variable, plus `env` ("NAME=value").
run_result run_tool(const std::vector<std::string> &args, const std::vector<std::string> &env,
                    const output_hook &hook = nullptr, const run_options &how = {});

} // namespace qbtool_test
