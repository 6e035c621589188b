// Child processes in tests: every wait for one has a deadline. A child that
// does not end in time is killed, and the test fails saying what it was.
#pragma once

#if !defined(_WIN32)
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include <sys/types.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

namespace qbtest {

struct child_end {
  bool ended = false; // false: killed at the deadline
  int status = 0;     // waitpid's status when it ended
  bool exited(int code) const { return ended && WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

inline child_end child_wait(pid_t pid, std::chrono::milliseconds limit, const char *what) {
  child_end out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const pid_t got = waitpid(pid, &out.status, WNOHANG);
    if (got == pid) {
      out.ended = true;
      return out;
    }
    if (got < 0 && errno != EINTR) {
      ADD_FAILURE() << what << ": waitpid failed, errno " << errno;
      return out;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ADD_FAILURE() << what << ": still running after " << limit.count() << " ms, killed";
  kill(pid, SIGKILL);
  while (waitpid(pid, &out.status, 0) < 0 && errno == EINTR) {
  }
  return out;
}

} // namespace qbtest
#endif
