/*
 * Runs the tool with standard output and standard error on two pipes and collects both until they
 * close or the guard time is over. Standard input is not redirected, and the child stays in the
 * test's process group, so the guard's kill goes to its pid alone. The parent closes its writing
 * ends right after the spawn, the poll loop appends what arrives and calls the hook, and waitpid
 * then supplies the exit code or the signal.
 */
#include "tool_run.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace qbtool_test {

run_result run_tool(const std::vector<std::string> &args, const std::vector<std::string> &env,
                    const output_hook &hook, int guard_seconds) {
  run_result res;
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the pipe ends out of the child, except for the copies dup2 makes on 1 and
  // 2.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return res;

  std::vector<std::string> argv_s{QB_TOOL_EXE};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &a : argv_s)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s;
  // Inherited QUILLBEAM_ variables are dropped, so the library's settings come from `env` alone.
  for (char **e = environ; *e; ++e)
    if (std::strncmp(*e, "QUILLBEAM_", 10) != 0) env_s.emplace_back(*e);
  env_s.insert(env_s.end(), env.begin(), env.end());
  std::vector<char *> envp;
  for (std::string &e : env_s)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with the signals as a shell would give them.
  sigset_t none, all;
  sigemptyset(&none);
  sigemptyset(&all);
  sigaddset(&all, SIGINT);
  sigaddset(&all, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // A writing end left open here would hide the end of file from the loop below.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    res.err = std::string("posix_spawn: ") + std::strerror(rc);
    return res;
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(guard_seconds);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      res.hung = true;
      // The killed child is still reaped by the waitpid below, which then reports SIGKILL in
      // res.signal.
      kill(pid, SIGKILL);
      break;
    }
    int n = poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP may come without POLLIN; reading on it too is what finds the end of file and
      // counts the pipe as closed.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      (i == 0 ? res.out : res.err).append(buf, static_cast<size_t>(got));
      if (hook) hook(pid, res.out, res.err);
    }
  }
  for (pollfd &p : fds)
    if (p.fd >= 0) close(p.fd);
  int status = 0;
  // A signal caught by the test process interrupts the wait; without the retry, status would stay
  // 0 and read as a clean exit.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status))
    res.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    res.signal = WTERMSIG(status);
  return res;
}

} // namespace qbtool_test
