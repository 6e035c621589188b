// Threads started with _beginthreadex: waitable handles, exit codes, the
// refusal to end a thread from outside.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>

#include "platform/win32/win32.h"

namespace {

// These tests run small routines on threads of their own and check what the creator sees through
// the returned handle: waits, exit codes and last errors. The fixture's `start()` passes its gate
// to the routine. The routine sets `running` once it is in, blocks on `go`, and stores `after_go`
// when released, so a test can hold a thread at a known point and later see whether it got past.
// The gate belongs to the fixture, so a started thread must be done with it before the test
// returns. The signal test needs no gate and has its thread report its own mask.
constexpr DWORD kPatience = 10000;

struct gate {
  HANDLE go;      // the thread waits for it
  HANDLE running; // the thread sets it first
  std::atomic<int> after_go{0};
};

// The result tells how the wait ended: 42 after a release, 1 if `go` was not signalled within 10
// s, so an exit code of 42 also proves the release worked.
unsigned wait_for_go(void *p) {
  auto *g = static_cast<gate *>(p);
  SetEvent(g->running);
  if (WaitForSingleObject(g->go, kPatience) != WAIT_OBJECT_0) return 1;
  g->after_go.store(1);
  return 42;
}

unsigned end_early(void *p) {
  auto *g = static_cast<gate *>(p);
  // 7 differs from the 0 returned below, so the exit code shows which of the two ended the thread.
  _endthreadex(7);
  g->after_go.store(1); // never reached
  return 0;
}

class Thread : public testing::Test {
protected:
  void SetUp() override {
    // Manual reset and initially unsignalled: once set, an event stays set, so it does not matter
    // whether the setter or the waiter arrives first.
    g.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    g.running = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(g.go, nullptr);
    ASSERT_NE(g.running, nullptr);
  }
  void TearDown() override {
    CloseHandle(g.go);
    CloseHandle(g.running);
  }
  // `_beginthreadex` returns an integer that is 0 on failure, which the cast turns into the null
  // handle the tests check for.
  HANDLE start(_beginthreadex_proc_type fn, unsigned *id = nullptr) {
    return reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, fn, &g, 0, id));
  }
  gate g;
};

TEST_F(Thread, HandleIsSignalledWhenTheThreadEnds) {
  unsigned id = 0;
  HANDLE h = start(wait_for_go, &id);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(id, 0u);
  // From here the thread is known to be inside its routine and held by `go`, so the active exit
  // code and the timeout below do not depend on scheduling.
  ASSERT_EQ(WaitForSingleObject(g.running, kPatience), WAIT_OBJECT_0);

  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(h, 20), WAIT_TIMEOUT);

  ASSERT_TRUE(SetEvent(g.go));
  EXPECT_EQ(WaitForSingleObject(h, kPatience), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0) << "stays signalled";
  ASSERT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 42u) << "the start routine's result";
  EXPECT_EQ(g.after_go.load(), 1);
  EXPECT_TRUE(CloseHandle(h));
}

TEST_F(Thread, EndthreadexEndsTheCallerWithItsCode) {
  HANDLE h = start(end_early);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(WaitForSingleObject(h, kPatience), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(g.after_go.load(), 0);
  EXPECT_TRUE(CloseHandle(h));
}

TEST_F(Thread, ClosingTheHandleLeavesTheThreadRunning) {
  // Taken after SetUp has created its two events, so the thread's handle alone accounts for the
  // difference of one.
  const long before = standin::live_objects();
  HANDLE h = start(wait_for_go);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(standin::live_objects(), before + 1);
  ASSERT_EQ(WaitForSingleObject(g.running, kPatience), WAIT_OBJECT_0);
  ASSERT_TRUE(CloseHandle(h));
  EXPECT_EQ(standin::live_objects(), before);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  ASSERT_TRUE(SetEvent(g.go));
  // With the handle closed there is nothing to wait on, so this polls for up to 1000 x 5 ms. It
  // also keeps the gate alive until the thread has written to it.
  for (int i = 0; i < 1000 && g.after_go.load() == 0; ++i)
    Sleep(5);
  EXPECT_EQ(g.after_go.load(), 1) << "the thread went on after its handle closed";
}

TEST_F(Thread, TerminateThreadRefusesAndTheThreadGoesOn) {
  HANDLE h = start(wait_for_go);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(WaitForSingleObject(g.running, kPatience), WAIT_OBJECT_0);
  SetLastError(0);
  EXPECT_FALSE(TerminateThread(h, 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_FALSE(TerminateThread(GetCurrentThread(), 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  // A timeout here shows that neither refused call ended the thread or signalled its handle.
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);

  ASSERT_TRUE(SetEvent(g.go));
  ASSERT_EQ(WaitForSingleObject(h, kPatience), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 42u) << "it ran to its end";
  EXPECT_TRUE(CloseHandle(h));
}

TEST_F(Thread, RefusesWhatItCannotStart) {
  const long before = standin::live_objects();
  errno = 0;
  EXPECT_EQ(_beginthreadex(nullptr, 0, nullptr, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  const unsigned create_suspended = 4;
  // Routine and gate are valid here, so the flag alone is the ground for refusal.
  EXPECT_EQ(_beginthreadex(nullptr, 0, wait_for_go, &g, create_suspended, nullptr), 0u);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(standin::live_objects(), before);
  EXPECT_EQ(WaitForSingleObject(g.running, 0), WAIT_TIMEOUT) << "nothing ran";
}

// Process-directed signals go to the application's own threads, never to
// one of these; faults the thread raises itself still reach it.
unsigned report_mask(void *p) {
  // With a null set, the call changes nothing and only writes the thread's current mask to `p`.
  pthread_sigmask(SIG_BLOCK, nullptr, static_cast<sigset_t *>(p));
  return 0;
}

TEST(ThreadSignals, StartWithAsynchronousSignalsBlocked) {
  sigset_t before, after, in_thread;
  pthread_sigmask(SIG_BLOCK, nullptr, &before);
  HANDLE h =
      reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, report_mask, &in_thread, 0, nullptr));
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(WaitForSingleObject(h, kPatience), WAIT_OBJECT_0);
  CloseHandle(h);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGCHLD, SIGPIPE})
    EXPECT_EQ(sigismember(&in_thread, s), 1) << s;
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
    EXPECT_EQ(sigismember(&in_thread, s), 0) << s;
  pthread_sigmask(SIG_BLOCK, nullptr, &after);
  // Compares signals 1 to 31 one by one, so any mask change made while creating the thread must
  // have been undone in the creator.
  for (int s = 1; s < 32; ++s)
    EXPECT_EQ(sigismember(&after, s), sigismember(&before, s)) << "creator's mask, signal " << s;
}

} // namespace
