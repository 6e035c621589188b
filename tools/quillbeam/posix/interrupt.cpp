// Ctrl-C while a wait is pending. A signal must never stop a thread inside
// the library, so the signal handler only writes a byte to a pipe; a thread
// of the tool reads it and ends the pending wait the library's way, with
// WAIT_CANCEL, and the waiting thread returns from its command normally.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "tool.h"

namespace qbtool {
namespace {

int pipe_fds[2] = {-1, -1};
std::atomic<bool> requested{false};
std::atomic<char> which{0}; // 'i' SIGINT, 't' SIGTERM, 'h' SIGHUP
std::atomic<bool> finished{false};
std::thread watcher;

void on_signal(int sig) {
  int saved = errno;
  char c = sig == SIGTERM ? 't' : sig == SIGHUP ? 'h' : 'i';
  ssize_t n = write(pipe_fds[1], &c, 1);
  (void)n;
  errno = saved;
}

void signal_set(sigset_t *set) {
  sigemptyset(set);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGTERM);
  sigaddset(set, SIGHUP);
}

bool stop_byte(char c) {
  return c == 'i' || c == 't' || c == 'h';
}

// Waits up to `ms` for a byte on the pipe; returns it, or 0.
char pipe_wait(int ms) {
  pollfd p{pipe_fds[0], POLLIN, 0};
  int r = poll(&p, 1, ms);
  if (r <= 0) return 0;
  char c = 0;
  return read(pipe_fds[0], &c, 1) == 1 ? c : '\0';
}

void watch(int handle) {
  sigset_t set;
  signal_set(&set);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  char c = 0;
  while (!stop_byte(c) && c != 'q')
    c = pipe_wait(-1);
  if (c == 'q') return;
  which = c;
  requested = true;
  // The waiting thread looks at the request before each wait, so at most one
  // more wait can start after it; cancel until the waiting side says it is
  // done. The cancel names only the tool's mark bit, so other applications'
  // waits on the same board stay.
  while (!finished) {
    wait_rec rec{};
    rec.irq_events = TOOL_WAIT_MARK;
    quillbeam_dil_ioctl(handle, QUILLBEAM_IOCTL_WAIT_CANCEL, &rec);
    if (pipe_wait(10) == 'q') break;
  }
}

} // namespace

int interrupt_prepare() {
  if (pipe_fds[0] < 0 && pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  sigset_t set;
  signal_set(&set);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  // A second Ctrl-C ends the tool the hard way, should a cancel not get
  // through.
  sa.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // The terminal's close ends the tool as SIGTERM does, so the board is
  // closed; a tool started with SIGHUP ignored (nohup) keeps it ignored.
  struct sigaction hup {};
  if (sigaction(SIGHUP, nullptr, &hup) == 0 && hup.sa_handler != SIG_IGN)
    sigaction(SIGHUP, &sa, nullptr);
  return 0;
}

void interrupt_watch_start(int handle) {
  finished = false;
  watcher = std::thread(watch, handle);
}

void interrupt_watch_stop() {
  finished = true;
  char c = 'q';
  ssize_t n = write(pipe_fds[1], &c, 1);
  (void)n;
  if (watcher.joinable()) watcher.join();
}

int input_wait() {
  // ppoll takes the signals only while it sleeps, with no gap in which one
  // could come between a check and the read, and the handler's byte on the
  // pipe ends the wait.
  sigset_t during;
  pthread_sigmask(SIG_SETMASK, nullptr, &during);
  sigdelset(&during, SIGINT);
  sigdelset(&during, SIGTERM);
  sigdelset(&during, SIGHUP);
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {pipe_fds[0], POLLIN, 0}};
    int r = ppoll(fds, 2, nullptr, &during);
    if (r < 0 && errno != EINTR) return -1;
    if (r < 0 || (fds[1].revents & POLLIN)) {
      char c = pipe_wait(0);
      if (stop_byte(c)) {
        which = c;
        requested = true;
        return 0;
      }
      continue;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) return 1;
  }
}

void interrupt_wait() {
  // As at the prompt: the signals are taken only inside ppoll.
  sigset_t during;
  pthread_sigmask(SIG_SETMASK, nullptr, &during);
  sigdelset(&during, SIGINT);
  sigdelset(&during, SIGTERM);
  sigdelset(&during, SIGHUP);
  while (!requested) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (ppoll(&p, 1, nullptr, &during) < 0 && errno != EINTR) return;
    char c = pipe_wait(0);
    if (stop_byte(c)) {
      which = c;
      requested = true;
    }
  }
}

bool interrupt_requested() {
  return requested;
}

const char *interrupt_name() {
  char c = which;
  return c == 't' ? "SIGTERM" : c == 'h' ? "SIGHUP" : c == 'i' ? "Ctrl-C" : "";
}

void interrupt_newline() {
  if (which != 'i') return;
  if (isatty(STDOUT_FILENO) == 1)
    std::cout << "\n" << std::flush;
  else if (isatty(STDERR_FILENO) == 1)
    std::cerr << "\n";
}

} // namespace qbtool
