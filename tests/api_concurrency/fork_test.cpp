// A child forked at any moment ends when it exits: whatever lock of the
// library another thread of the parent held at the fork, the child's own
// teardown (the simulator's, the stand-in's, the unload) finds it free.
//
// Not under AddressSanitizer: its allocator (GCC 12's) keeps its own locks
// across a fork, so a child forked while another thread allocates may hang
// in the first free of its exit, in the sanitizer, whatever the library
// does. The ThreadSanitizer run, whose runtime takes its locks around a
// fork, runs it.
//
// Not through the `sdk` backend: the PLX SDK's own library (here its double)
// keeps locks of its own, which no handler of this library can take; whether
// it survives a fork is the SDK's affair. The binding's own locks are taken
// at every fork whichever backend is attached, so the other runs take them.
#include "api_load/load_fixture.h"

#if !defined(_WIN32)
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qbtest {
namespace {

constexpr int CHILDREN = 60;

struct fork_case {
  const char *name;
  // One step of what the other thread repeats while the children are forked.
  void (*step)(dil_library &lib);
};

const fork_case FORK_CASES[] = {
    {"a thread configures the simulated bus",
     [](dil_library &lib) { lib.sim_configure("quillbeam"); }},
    {"a thread retries the load on an empty bus",
     [](dil_library &lib) {
       lib.sim_configure("");
       lib.init();
     }},
};

class fork_child : public load_fixture {};

TEST_F(fork_child, exits_whatever_another_thread_held_at_the_fork) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator does not survive a fork amid other threads";
#endif
  const char *backend = std::getenv("QUILLBEAM_PLX");
  if (backend && std::strncmp(backend, "sdk", 3) == 0)
    GTEST_SKIP() << "the SDK's own library keeps locks that only it can hold across a fork";
  for (const fork_case &c : FORK_CASES) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stop{false};
    std::thread busy([&] {
      while (!stop.load())
        c.step(lib);
    });
    std::vector<pid_t> children;
    std::fflush(nullptr);
    for (int i = 0; i < CHILDREN; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        // The leak check at exit would report what only the parent's other
        // thread still points to.
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 2);
        std::exit(0); // the library's and the simulator's teardown run here
      }
      ASSERT_GT(pid, 0) << "fork failed";
      children.push_back(pid);
      std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 7)));
    }
    stop.store(true);
    busy.join();
    // All of them run at once: one deadline for the lot, generous for a busy
    // machine; a child still running then is killed and counted.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int hung = 0;
    for (pid_t pid : children) {
      int status = 0;
      pid_t got = 0;
      while ((got = waitpid(pid, &status, WNOHANG)) == 0 &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (got != pid) {
        ++hung;
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        continue;
      }
      EXPECT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    }
    EXPECT_EQ(hung, 0) << hung << " of " << CHILDREN << " children hung in their exit";
  }
}

} // namespace
} // namespace qbtest
#endif
