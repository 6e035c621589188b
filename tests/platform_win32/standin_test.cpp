// What only the POSIX stand-in promises: bad handles are caught, closing
// wakes waiters, objects are counted, and fault plans reach every failure.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <thread>

#include "platform/win32/win32.h"
#include "support/deadline.h"

namespace {

// Checks the emulated Win32 calls against handles they must refuse and against failures planned in
// advance, comparing return value, last error and object counts. Two tables drive much of it: one
// lists calls that take a handle, the other lists calls a plan can hit, and each entry reduces its
// call to a function that answers whether it failed. The tests loop over those entries. Plans
// outlive the statement that sets them, so the tests that run calls under a plan share a fixture
// that clears them afterwards. Object counts are compared with a reading taken earlier in the same
// test.
constexpr DWORD kPatience = 10000;
// Bound for joining threads whose own waits are bounded by kPatience.
constexpr std::chrono::seconds kJoinLimit{30};
// Bound for an unbounded wait that must return at once.
constexpr std::chrono::milliseconds kAtOnce{kPatience};

unsigned quick(void *) {
  return 5;
}

// _beginthreadex reports failure as 0, which the cast turns into a null handle. The caller owns
// the handle and has to close it.
HANDLE start_quick() {
  return reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, quick, nullptr, 0, nullptr));
}

// Every call that takes a handle, as "did it fail with ERROR_INVALID_HANDLE".
struct handle_call {
  const char *what;
  // A plain function pointer, so the lambdas can capture nothing and get the handle as an
  // argument. True means the call failed, whatever value it uses to say so.
  bool (*fails)(HANDLE);
};
// Each row maps the call's own failure value, be it FALSE, WAIT_FAILED or
// THREAD_PRIORITY_ERROR_RETURN, to true. The wait uses a time-out of 0, so a handle accepted by
// mistake shows up as a wrong result and not as a hang.
const handle_call kHandleCalls[] = {
    {"WaitForSingleObject", [](HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_FAILED; }},
    {"CloseHandle", [](HANDLE h) { return !CloseHandle(h); }},
    {"ReleaseSemaphore", [](HANDLE h) { return !ReleaseSemaphore(h, 1, nullptr); }},
    {"ReleaseMutex", [](HANDLE h) { return !ReleaseMutex(h); }},
    {"SetEvent", [](HANDLE h) { return !SetEvent(h); }},
    {"ResetEvent", [](HANDLE h) { return !ResetEvent(h); }},
    {"GetExitCodeThread",
     [](HANDLE h) {
       DWORD c;
       return !GetExitCodeThread(h, &c);
     }},
    {"GetThreadPriority",
     [](HANDLE h) { return GetThreadPriority(h) == THREAD_PRIORITY_ERROR_RETURN; }},
    {"SetThreadPriority", [](HANDLE h) { return !SetThreadPriority(h, THREAD_PRIORITY_NORMAL); }},
    {"TerminateThread", [](HANDLE h) { return !TerminateThread(h, 0); }},
};

// Crosses six bad handles with the ten calls of kHandleCalls.
TEST(Handles, NullGarbageAndClosedHandlesFailWithInvalidHandle) {
  int on_stack = 0;
  auto on_heap = std::make_unique<long[]>(64);
  HANDLE live = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE closed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(live, nullptr);
  // No object is created between this close and the loop, so the old value cannot have been given
  // to a new object by the time it is tried.
  ASSERT_TRUE(CloseHandle(closed));
  // Read while the live event is open, so the later comparison includes it.
  const long objects = standin::live_objects();

  const struct {
    // The value 8 bytes into the live event shows that a handle must match exactly; pointing
    // somewhere into an object is not enough.
    const char *what;
    HANDLE h;
  } handles[] = {
      {"null", nullptr},
      {"stack address", &on_stack},
      {"heap address", on_heap.get()},
      {"closed handle", closed},
      {"inside a live object", static_cast<char *>(live) + 8},
      {"small integer", reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x1234))},
  };
  for (const auto &h : handles)
    for (const handle_call &c : kHandleCalls) {
      SCOPED_TRACE(testing::Message() << c.what << " on " << h.what);
      // Without this, the ERROR_INVALID_HANDLE left by the previous call would satisfy the check
      // below.
      SetLastError(0);
      EXPECT_TRUE(c.fails(h.h));
      EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
  EXPECT_EQ(standin::live_objects(), objects);
  // The event was created unsignalled, so a SetEvent that reached it through the offset address
  // would turn this time-out into WAIT_OBJECT_0.
  EXPECT_EQ(WaitForSingleObject(live, 0), WAIT_TIMEOUT) << "the live neighbour is untouched";
  EXPECT_TRUE(CloseHandle(live));
}

TEST(Handles, EachCallTakesOnlyItsKind) {
  // Static, because the captureless lambdas below cannot name automatic variables. They are
  // assigned separately, not initialised here, so that a repeated run of the test gets fresh
  // handles.
  static HANDLE semaphore, mutex, event, thread;
  semaphore = CreateSemaphoreA(nullptr, 0, 1, nullptr);
  mutex = CreateMutexA(nullptr, FALSE, nullptr);
  event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  thread = start_quick();
  ASSERT_NE(thread, nullptr);
  // The thread has ended by now but its handle is still open, so the row that passes it to
  // ReleaseMutex fails for its kind and not because it is closed.
  ASSERT_EQ(WaitForSingleObject(thread, kPatience), WAIT_OBJECT_0);
  // The last two rows expect waits to refuse the pseudo handles, although kHooked passes the same
  // values to the priority calls and expects those to work.
  const struct {
    const char *call;
    bool (*fails)();
  } rows[] = {
      {"ReleaseSemaphore(mutex)", [] { return !ReleaseSemaphore(mutex, 1, nullptr); }},
      {"ReleaseSemaphore(event)", [] { return !ReleaseSemaphore(event, 1, nullptr); }},
      {"ReleaseMutex(semaphore)", [] { return !ReleaseMutex(semaphore); }},
      {"ReleaseMutex(thread)", [] { return !ReleaseMutex(thread); }},
      {"SetEvent(semaphore)", [] { return !SetEvent(semaphore); }},
      {"SetEvent(mutex)", [] { return !SetEvent(mutex); }},
      {"ResetEvent(mutex)", [] { return !ResetEvent(mutex); }},
      {"GetExitCodeThread(event)",
       [] {
         DWORD c;
         return !GetExitCodeThread(event, &c);
       }},
      {"TerminateThread(mutex)", [] { return !TerminateThread(mutex, 0); }},
      {"WaitForSingleObject(GetCurrentThread())",
       [] { return WaitForSingleObject(GetCurrentThread(), 0) == WAIT_FAILED; }},
      {"WaitForSingleObject(GetCurrentProcess())",
       [] { return WaitForSingleObject(GetCurrentProcess(), 0) == WAIT_FAILED; }},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.call);
    SetLastError(0);
    EXPECT_TRUE(r.fails());
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT) << "nothing was released";
  for (HANDLE h : {semaphore, mutex, event, thread})
    EXPECT_TRUE(CloseHandle(h));
}

// Windows leaves the result undefined when a handle is closed during a wait on it; here the waiter
// must return WAIT_FAILED.
TEST(Handles, ClosingWakesBlockedWaitersWithFailure) {
  HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(e, nullptr);
  // Written only by the waiter and read only after the join, which orders the accesses, so plain
  // variables are enough.
  DWORD result = 0, error = 0;
  long long waited_ms = 0;
  std::thread waiter([&] {
    const auto start = std::chrono::steady_clock::now();
    result = WaitForSingleObject(e, kPatience);
    // The last error belongs to the thread, so it has to be read here and not in the test's own
    // thread.
    error = GetLastError();
    waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
  });
  // A delay, not a handshake: should the waiter start later than this, it finds the handle already
  // closed and reports the same failure.
  Sleep(30); // let it block
  EXPECT_TRUE(CloseHandle(e));
  qbtest::within("the waiter woken by the close to end", kJoinLimit, [&] { waiter.join(); });
  EXPECT_EQ(result, WAIT_FAILED);
  EXPECT_EQ(error, ERROR_INVALID_HANDLE);
  // The limit is 5000 ms, while a waiter that slept through the close would show about 10000.
  EXPECT_LT(waited_ms, kPatience / 2) << "woken by the close, not by its own time-out";
}

TEST(Handles, LiveObjectsCountsOpenHandles) {
  const long before = standin::live_objects();
  HANDLE s = CreateSemaphoreA(nullptr, 0, 1, nullptr);
  // Created owned by this thread, hence the release before the handles are closed.
  HANDLE m = CreateMutexA(nullptr, TRUE, nullptr);
  HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE t = start_quick();
  EXPECT_EQ(standin::live_objects(), before + 4);
  EXPECT_EQ(WaitForSingleObject(t, kPatience), WAIT_OBJECT_0);
  EXPECT_EQ(standin::live_objects(), before + 4) << "an ended thread's handle is still open";
  EXPECT_TRUE(ReleaseMutex(m));
  for (HANDLE h : {s, m, e, t})
    EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(standin::live_objects(), before);
  EXPECT_FALSE(CloseHandle(s)) << "twice";
  // The refused second close must not lower the count again.
  EXPECT_EQ(standin::live_objects(), before);
}

// Every hooked function, as "did this call fail"; each cleans up after
// itself and leaves the last error of the call it tests.
struct hooked {
  const char *name;
  // False for the two timer calls, which hand the planned code back as their return value.
  bool sets_last_error;
  bool (*fails)();
};

// The tested call runs while the argument is evaluated, before this body starts. Its error is then
// saved first, because the calls made by the cleanup can overwrite it, and put back last for the
// caller to read.
template <class T> bool keep_error(bool failed, T &&cleanup) {
  const DWORD e = GetLastError();
  cleanup();
  SetLastError(e);
  return failed;
}

// The names are the keys given to standin::fail, which aborts on one it does not know. Each row is
// run three times in a row, so it must leave nothing open.
const hooked kHooked[] = {
    {"CreateSemaphoreA", true,
     [] {
       HANDLE h = CreateSemaphoreA(nullptr, 0, 1, nullptr);
       // After a planned failure the handle is null and this close fails with an error of its own;
       // keep_error hides that and restores the planned one.
       return keep_error(h == nullptr, [&] { CloseHandle(h); });
     }},
    {"ReleaseSemaphore", true,
     [] {
       HANDLE h = CreateSemaphoreA(nullptr, 0, 1, nullptr);
       return keep_error(!ReleaseSemaphore(h, 1, nullptr), [&] { CloseHandle(h); });
     }},
    {"CreateMutexA", true,
     [] {
       HANDLE h = CreateMutexA(nullptr, FALSE, nullptr);
       return keep_error(h == nullptr, [&] { CloseHandle(h); });
     }},
    {"ReleaseMutex", true,
     [] {
       HANDLE h = CreateMutexA(nullptr, TRUE, nullptr);
       const bool failed = !ReleaseMutex(h);
       return keep_error(failed, [&] {
         // A planned failure leaves the mutex owned. The plan covered one call, so this second
         // release goes through.
         if (failed) ReleaseMutex(h);
         CloseHandle(h);
       });
     }},
    {"CreateEventA", true,
     [] {
       HANDLE h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
       return keep_error(h == nullptr, [&] { CloseHandle(h); });
     }},
    {"SetEvent", true,
     [] {
       HANDLE h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
       return keep_error(!SetEvent(h), [&] { CloseHandle(h); });
     }},
    {"ResetEvent", true,
     [] {
       HANDLE h = CreateEventA(nullptr, TRUE, TRUE, nullptr);
       return keep_error(!ResetEvent(h), [&] { CloseHandle(h); });
     }},
    {"WaitForSingleObject", true,
     [] {
       // Created set, so that without a plan the zero wait succeeds.
       HANDLE h = CreateEventA(nullptr, TRUE, TRUE, nullptr);
       return keep_error(WaitForSingleObject(h, 0) == WAIT_FAILED, [&] { CloseHandle(h); });
     }},
    {"CloseHandle", true,
     [] {
       HANDLE h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
       const bool failed = !CloseHandle(h);
       return keep_error(failed, [&] {
         // A planned failure leaves the event open; closing it again keeps the object count level
         // for the check after the loop.
         if (failed) CloseHandle(h);
       });
     }},
    {"timeBeginPeriod", false,
     [] {
       const MMRESULT r = timeBeginPeriod(1);
       // Only a successful begin is undone, since a failed one must not have added a period.
       if (r == TIMERR_NOERROR) timeEndPeriod(1);
       // 1234 is the code the fault test plans, and it arrives here as the result itself.
       return r == 1234;
     }},
    {"timeEndPeriod", false,
     [] {
       timeBeginPeriod(1);
       const MMRESULT r = timeEndPeriod(1);
       // A failed end leaves the period in force, so it is ended again to bring timer_periods()
       // back to its start.
       if (r != TIMERR_NOERROR) timeEndPeriod(1);
       return r == 1234;
     }},
    {"GetThreadPriority", true,
     [] { return GetThreadPriority(GetCurrentThread()) == THREAD_PRIORITY_ERROR_RETURN; }},
    {"SetThreadPriority", true,
     [] { return !SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL); }},
    {"GetPriorityClass", true, [] { return GetPriorityClass(GetCurrentProcess()) == 0; }},
    {"SetPriorityClass", true,
     [] { return !SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS); }},
    {"_beginthreadex", true,
     [] {
       HANDLE h = start_quick();
       return keep_error(h == nullptr, [&] {
         // With a null handle from a planned failure this wait returns at once with WAIT_FAILED.
         WaitForSingleObject(h, kPatience);
         CloseHandle(h);
       });
     }},
    {"GetExitCodeThread", true,
     [] {
       HANDLE h = start_quick();
       WaitForSingleObject(h, kPatience);
       DWORD code = 0;
       return keep_error(!GetExitCodeThread(h, &code), [&] { CloseHandle(h); });
     }},
    {"QueryPerformanceFrequency", true,
     [] {
       LARGE_INTEGER f;
       return !QueryPerformanceFrequency(&f);
     }},
    {"QueryPerformanceCounter", true,
     [] {
       LARGE_INTEGER c;
       return !QueryPerformanceCounter(&c);
     }},
    {"GetCurrentDirectoryA", true,
     [] {
       char b[4096];
       return GetCurrentDirectoryA(sizeof b, b) == 0;
     }},
    {"GetEnvironmentVariableA", true,
     [] {
       char b[16];
       // The variable must be set beforehand: a missing one also yields 0 and would look like a
       // planned failure.
       return GetEnvironmentVariableA("QB_STANDIN_FAULT_VAR", b, sizeof b) == 0;
     }},
    {"GetModuleFileNameA", true,
     [] {
       char b[4096];
       return GetModuleFileNameA(nullptr, b, sizeof b) == 0;
     }},
    {"GetModuleHandleA", true, [] { return GetModuleHandleA("kernel32.dll") == nullptr; }},
    {"GetProcAddress", true,
     [] { return GetProcAddress(GetModuleHandleA("kernel32.dll"), "IsWow64Process") == nullptr; }},
    {"IsWow64Process", true,
     [] {
       BOOL wow;
       return !IsWow64Process(GetCurrentProcess(), &wow);
     }},
};

class FaultPlan : public testing::Test {
protected:
  // Runs even when an assertion ends the test early, so a plan with count -1 cannot spill into the
  // next test.
  void TearDown() override { standin::reset_failures(); }
};

// Runs each row before, under and after a one-call plan, expecting success, failure, success.
TEST_F(FaultPlan, FailsTheNextCallOfEachHookedFunctionOnly) {
  setenv("QB_STANDIN_FAULT_VAR", "1", 1);
  const long objects = standin::live_objects();
  const long periods = standin::timer_periods();
  for (const hooked &h : kHooked) {
    SCOPED_TRACE(h.name);
    EXPECT_FALSE(h.fails()) << "works without a plan";
    standin::fail(h.name, 1, 1234);
    SetLastError(0);
    EXPECT_TRUE(h.fails());
    if (h.sets_last_error) {
      EXPECT_EQ(GetLastError(), 1234u);
    }
    EXPECT_FALSE(h.fails()) << "the plan was for one call";
  }
  EXPECT_EQ(standin::live_objects(), objects);
  EXPECT_EQ(standin::timer_periods(), periods);
  unsetenv("QB_STANDIN_FAULT_VAR");
}

// Shows how the count is read: 2 fails the next two calls, -1 fails calls until the plan is
// replaced or reset, and 0 removes the plan.
TEST_F(FaultPlan, CountsForeverClearAndReset) {
  // Returns true on success, the reverse of the kHooked functions. On failure it makes no further
  // call, so the planned error is still there to read.
  auto create = [] {
    HANDLE h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (h != nullptr) CloseHandle(h);
    return h != nullptr;
  };
  standin::fail("CreateEventA", 2, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_FALSE(create());
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_FALSE(create());
  EXPECT_TRUE(create());

  standin::fail("CreateEventA", -1, ERROR_NOT_ENOUGH_MEMORY);
  for (int i = 0; i < 5; ++i)
    EXPECT_FALSE(create()) << i;
  standin::fail("CreateEventA", 0, 0);
  EXPECT_TRUE(create());

  // Plans on two different functions, to show that one reset clears both.
  standin::fail("CreateEventA", -1, 5);
  standin::fail("timeBeginPeriod", -1, TIMERR_NOCANDO);
  standin::reset_failures();
  EXPECT_TRUE(create());
  EXPECT_EQ(timeBeginPeriod(1), TIMERR_NOERROR);
  EXPECT_EQ(timeEndPeriod(1), TIMERR_NOERROR);
}

// The planned code selects the outcome: WAIT_TIMEOUT and WAIT_ABANDONED become the wait's result,
// while ERROR_ACCESS_DENIED becomes the last error behind WAIT_FAILED.
TEST_F(FaultPlan, WaitResultsCanBeForced) {
  HANDLE s = CreateSemaphoreA(nullptr, 1, 1, nullptr);
  ASSERT_NE(s, nullptr);
  // The semaphore holds one count and the wait is unbounded, so a time-out can only come from the
  // plan.
  standin::fail("WaitForSingleObject", 1, WAIT_TIMEOUT);
  EXPECT_EQ(qbtest::within("an unbounded wait with a forced time-out", kAtOnce,
                           [&] { return WaitForSingleObject(s, INFINITE); }),
            WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0) << "the forced time-out took no count";

  standin::fail("WaitForSingleObject", 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(CloseHandle(s));

  // A forced abandonment still takes the mutex, as a dead owner's would.
  HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
  ASSERT_NE(m, nullptr);
  standin::fail("WaitForSingleObject", 1, WAIT_ABANDONED);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED);
  DWORD other = 0;
  // Tried from another thread, because the owner's own wait would succeed by recursion and prove
  // nothing.
  qbtest::within("another thread's try of the mutex taken as abandoned", kJoinLimit,
                 [&] { std::thread([&] { other = WaitForSingleObject(m, 0); }).join(); });
  EXPECT_EQ(other, WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(CloseHandle(m));
}

// The planned error must show up twice, translated in errno and unchanged in GetLastError.
TEST_F(FaultPlan, BeginthreadexSetsErrnoFromTheError) {
  const struct {
    DWORD error;
    int expected_errno;
  } rows[] = {{ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
              {ERROR_INVALID_PARAMETER, EINVAL},
              {ERROR_ACCESS_DENIED, EACCES},
              {1816, EAGAIN}};
  for (const auto &r : rows) {
    standin::fail("_beginthreadex", 1, r.error);
    // Cleared so that the value from the previous row cannot pass for this one.
    errno = 0;
    EXPECT_EQ(start_quick(), nullptr);
    EXPECT_EQ(errno, r.expected_errno) << r.error;
    EXPECT_EQ(GetLastError(), r.error);
  }
}

// The plan is attempted only in the death test's child process, so there is nothing to reset here.
// GoogleTest runs suites whose names end in DeathTest ahead of the others.
TEST(FaultPlanDeathTest, UnknownNameAborts) {
  // This style starts the test binary afresh for the child, which avoids forking a process that
  // may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The name lacks the final A of the entry in kHooked, and that alone makes it unknown.
  EXPECT_DEATH(standin::fail("CreateSemaphore", 1, 5), "\"CreateSemaphore\" has no fail plan");
}

} // namespace
