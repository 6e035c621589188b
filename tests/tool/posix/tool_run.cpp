#include "tool_run.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/child_wait.h"

extern char **environ;

namespace qbtool_test {

namespace {

// Types the next line of `typed` on the terminal each time a new prompt
// shows; the last line is followed by the end of the input (Ctrl-D).
void type_next(int terminal, const std::string &out, std::string *typed, size_t *prompts_seen) {
  size_t prompts = 0;
  for (size_t at = 0; (at = out.find("quillbeam> ", at)) != std::string::npos; at += 11)
    ++prompts;
  if (prompts <= *prompts_seen) return;
  *prompts_seen = prompts;
  size_t nl = typed->find('\n');
  std::string line = nl == std::string::npos ? *typed + "\x04" : typed->substr(0, nl + 1);
  typed->erase(0, nl == std::string::npos ? typed->size() : nl + 1);
  ssize_t n = write(terminal, line.data(), line.size());
  (void)n;
}

} // namespace

run_result run_tool(const std::vector<std::string> &args, const std::vector<std::string> &env,
                    const output_hook &hook, const run_options &how) {
  run_result res;
  std::string typed;
  size_t prompts_seen = 0;
  int out_pipe[2] = {-1, -1}, err_pipe[2], in_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0 || pipe2(in_pipe, O_CLOEXEC) != 0) return res;
  int out_child = -1;
  if (how.tty || how.tty_all) {
    out_pipe[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (out_pipe[0] < 0 || grantpt(out_pipe[0]) != 0 || unlockpt(out_pipe[0]) != 0) return res;
    out_child = open(ptsname(out_pipe[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
  } else if (!how.stdout_path.empty()) {
    out_child = open(how.stdout_path.c_str(), O_WRONLY | O_CLOEXEC);
  } else {
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return res;
    out_child = out_pipe[1];
    if (how.close_stdout) {
      close(out_pipe[0]);
      out_pipe[0] = -1;
    }
  }
  if (out_child < 0) return res;

  std::vector<std::string> argv_s{QB_TOOL_EXE};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &a : argv_s)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s;
  auto given = [&env](const char *e) {
    for (const std::string &g : env)
      if (std::strncmp(e, g.c_str(), g.find('=') + 1) == 0) return true;
    return false;
  };
  for (char **e = environ; *e; ++e)
    if (std::strncmp(*e, "QUILLBEAM_", 10) != 0 && std::strncmp(*e, "XDG_STATE_HOME=", 15) != 0 &&
        !given(*e))
      env_s.emplace_back(*e);
  env_s.insert(env_s.end(), env.begin(), env.end());
  std::vector<char *> envp;
  for (std::string &e : env_s)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, how.tty_all ? out_child : in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_child, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, how.tty_all ? out_child : err_pipe[1], STDERR_FILENO);
  for (int fd : how.closed)
    posix_spawn_file_actions_addclose(&actions, fd);
  if (!how.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, how.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with the signals as a shell would give them.
  sigset_t none, all;
  sigemptyset(&none);
  sigemptyset(&all);
  sigaddset(&all, SIGINT);
  sigaddset(&all, SIGTERM);
  sigaddset(&all, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Its own process group, as a shell's job: Ctrl-C reaches the group.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(out_child);
  close(err_pipe[1]);
  close(in_pipe[0]);
  if (rc != 0) {
    if (out_pipe[0] >= 0) close(out_pipe[0]);
    close(err_pipe[0]);
    close(in_pipe[1]);
    res.err = std::string("posix_spawn: ") + std::strerror(rc);
    return res;
  }
  res.pid = pid;
  // Small inputs fit the pipe; a child that reads none must not block us.
  std::signal(SIGPIPE, SIG_IGN);
  if (!how.input.empty()) {
    // On a terminal the input is typed a line at a time once the prompt
    // shows, as a user would; a pipe takes it all at once.
    if (how.tty_all) {
      typed = how.input;
    } else {
      ssize_t n = write(in_pipe[1], how.input.data(), how.input.size());
      (void)n;
    }
  }
  if (!how.keep_input_open) close(in_pipe[1]);

  // Ctrl-C as a terminal gives it, to the whole group; SIGTERM as `kill PID`.
  stopper stop = [pid](stop_kind k) {
    if (k == stop_kind::ctrl_c)
      kill(-pid, SIGINT);
    else
      kill(pid, k == stop_kind::hangup ? SIGHUP : SIGTERM);
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(how.guard_seconds);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = out_pipe[0] >= 0 ? 2 : 1;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      res.hung = true;
      kill(-pid, SIGKILL);
      break;
    }
    int n = poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) { // a pseudo-terminal's end reads as EIO
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      (i == 0 ? res.out : res.err).append(buf, static_cast<size_t>(got));
      if (i == 0 && !typed.empty()) type_next(out_pipe[0], res.out, &typed, &prompts_seen);
      if (hook) hook(stop, res.out, res.err);
    }
  }
  for (pollfd &p : fds)
    if (p.fd >= 0) close(p.fd);
  if (how.keep_input_open) close(in_pipe[1]);
  // Its output closed, or it was killed: the exit follows at once, unless
  // it keeps running without its output.
  const qbtest::child_end end = qbtest::child_wait(pid, std::chrono::seconds(10),
                                                   "the tool's process after its output closed");
  const int status = end.status;
  if (WIFEXITED(status))
    res.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    res.signal = WTERMSIG(status);
  return res;
}

} // namespace qbtool_test

#include "tool_fixture.h"

namespace qbtool_test {

std::string Tool::make_temp_dir(std::string &pattern) {
  // mkdtemp replaces the X's in place, so the caller's string becomes the folder's name. ""
  // reports failure, which SetUp asserts against.
  return mkdtemp(pattern.data()) ? pattern : "";
}

} // namespace qbtool_test
