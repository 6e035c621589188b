// The demo's child process on POSIX systems: a fork that runs the story.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <sys/wait.h>
#include <unistd.h>

#include "tool.h"

namespace qbtool {
namespace {

volatile pid_t demo_child = 0;

void forward_signal(int sig) {
  if (demo_child > 0) kill(demo_child, sig);
}

} // namespace

int demo_child_run(const options &opt, const demo_options &d, std::string *child_json) {
  int json_pipe[2];
  if (pipe(json_pipe) != 0) return -1;
  // Blocked before the fork: the child routes them to its watcher, the
  // parent reports once the child is done.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  std::cout << std::flush;
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    close(json_pipe[0]);
    if (opt.json) dup2(json_pipe[1], STDOUT_FILENO);
    close(json_pipe[1]);
    int rc = demo_story(opt, d);
    std::cout << std::flush;
    std::exit(rc); // unloads the library: its log is closed complete
  }
  close(json_pipe[1]);
  // Ctrl-C on a terminal reaches the child with its process group; a
  // SIGTERM sent to the tool is passed on, so that the child stops the way
  // it was asked to and the parent still shows the log.
  demo_child = pid;
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, forward_signal);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  char buf[4096];
  for (ssize_t n; (n = read(json_pipe[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    child_json->append(buf, static_cast<size_t>(n));
  }
  close(json_pipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) {
    std::cerr << "quillbeam: demo: the demo process ended by signal " << WTERMSIG(status) << "\n";
    return EXIT_FAILURE_RESULT;
  }
  return WEXITSTATUS(status);
}

} // namespace qbtool
