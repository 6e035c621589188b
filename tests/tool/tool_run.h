// Runs the quillbeam tool as a child process and collects what it prints.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qbtool_test {

struct run_result {
  int exit_code = -1; // -1 when the tool did not exit normally
  int signal = 0;     // the signal that ended it, if one did
  bool hung = false;  // killed by the hang guard
  std::string out;    // standard output
  std::string err;    // standard error
};

// Called whenever more output has arrived; may signal the child.
using output_hook = std::function<void(pid_t pid, const std::string &out, const std::string &err)>;

// Runs the tool with `args`. The environment is the test's own without any
// QUILLBEAM_* variable, plus `env` ("NAME=value"). The child is killed after
// `guard_seconds` (a hang guard, not a timing check).
run_result run_tool(const std::vector<std::string> &args, const std::vector<std::string> &env,
                    const output_hook &hook = nullptr, int guard_seconds = 120);

} // namespace qbtool_test
