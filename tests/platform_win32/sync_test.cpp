// Semaphores, mutexes, events and waits, with Windows semantics.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/win32/win32.h"
#include "support/deadline.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Bound for waits that must succeed: long enough never to be hit by a
// loaded machine, short enough that a lost wake-up fails instead of hanging.
constexpr DWORD kPatience = 10000;
// Bound for joining threads whose own waits are bounded by kPatience.
constexpr std::chrono::seconds kJoinLimit{30};
// Bound for an unbounded wait that must return at once.
constexpr std::chrono::milliseconds kAtOnce{kPatience};

// The cast drops fractions, so 39.9 ms reads as 39 and a check for at least 40 needs 40 whole
// milliseconds. The steady clock keeps changes to the system time out of the result.
long long ms_since(clock_type::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count();
}

TEST(Semaphore, CreateChecksCounts) {
  struct row {
    LONG initial, maximum;
    bool ok;
  };
  // A pair is valid when the maximum is at least 1 and the initial count lies from 0 to the
  // maximum: 5 of 10 passes, 2 of 1 is too many, and 0 of 0 fails on its maximum.
  const row rows[] = {{0, 1, true},  {1, 1, true},   {5, 10, true},  {2, 1, false},
                      {0, 0, false}, {-1, 1, false}, {0, -3, false}, {1, 0, false}};
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << "initial " << r.initial << " maximum " << r.maximum);
    // Keeps the error of an earlier row from satisfying the check for this one.
    SetLastError(0);
    HANDLE h = CreateSemaphoreA(nullptr, r.initial, r.maximum, nullptr);
    if (r.ok) {
      ASSERT_NE(h, nullptr);
      EXPECT_TRUE(CloseHandle(h));
    } else {
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
  }
}

// The count goes from 1 to 3 with the first release. One more would make 4, above the maximum, so
// it must be refused without adding anything.
TEST(Semaphore, ReleasePastMaximumFailsAndChangesNothing) {
  HANDLE h = CreateSemaphoreA(nullptr, 1, 3, nullptr);
  ASSERT_NE(h, nullptr);
  LONG previous = -1;
  ASSERT_TRUE(ReleaseSemaphore(h, 2, &previous));
  EXPECT_EQ(previous, 1);

  // The value -1 serves as a marker: it is still there afterwards only if the failed release did
  // not write the previous count.
  previous = -1;
  EXPECT_FALSE(ReleaseSemaphore(h, 1, &previous));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  EXPECT_EQ(previous, -1);
  // Releasing zero counts is a parameter error, not a call that does nothing.
  EXPECT_FALSE(ReleaseSemaphore(h, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // Still exactly three counts.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0) << i;
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);

  // A release that fits after the waits is taken whole.
  ASSERT_TRUE(ReleaseSemaphore(h, 3, &previous));
  // The four waits above drained the semaphore to 0, so this release of 3 fits exactly and the
  // next one fails again.
  EXPECT_EQ(previous, 0);
  EXPECT_FALSE(ReleaseSemaphore(h, 1, nullptr));
  EXPECT_TRUE(CloseHandle(h));
}

TEST(Semaphore, ReleaseWakesBlockedWaiters) {
  HANDLE h = CreateSemaphoreA(nullptr, 0, 10, nullptr);
  ASSERT_NE(h, nullptr);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  // Nothing waits for these threads to block first. One that arrives after the release finds a
  // count left for it, so three counts serve three threads in either order.
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      if (WaitForSingleObject(h, kPatience) == WAIT_OBJECT_0) ++woken;
    });
  // A single release of 3 has to satisfy all three waiters, not just one.
  EXPECT_TRUE(ReleaseSemaphore(h, 3, nullptr));
  qbtest::within("the released semaphore waiters to end", kJoinLimit, [&] {
    for (auto &t : waiters)
      t.join();
  });
  EXPECT_EQ(woken.load(), 3);
  // Three counts were released and three taken, so none may remain.
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(h));
}

// Producers and consumers through a counting semaphore, and a binary one
// guarding a plain counter: every count arrives, every increment survives.
TEST(Semaphore, CountsSurviveManyThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  // The maximum is the full 4 * 2000 = 8000, so the producers cannot overflow it even if no
  // consumer has run yet.
  HANDLE items = CreateSemaphoreA(nullptr, 0, kThreads * kEach, nullptr);
  HANDLE guard = CreateSemaphoreA(nullptr, 1, 1, nullptr);
  ASSERT_NE(items, nullptr);
  ASSERT_NE(guard, nullptr);
  // Deliberately not atomic: only the guard semaphore protects it, so a guard that let two threads
  // in could lose increments.
  long counter = 0;
  std::atomic<int> consumed{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < kEach; ++k)
        if (!ReleaseSemaphore(items, 1, nullptr)) ++failures;
    });
    threads.emplace_back([&] {
      for (int k = 0; k < kEach; ++k) {
        // Failures are counted and the loop goes on, so a single bad wait does not end the thread
        // early; the total is checked after the join.
        if (WaitForSingleObject(items, kPatience) != WAIT_OBJECT_0) ++failures;
        ++consumed;
        if (WaitForSingleObject(guard, kPatience) != WAIT_OBJECT_0) ++failures;
        ++counter;
        if (!ReleaseSemaphore(guard, 1, nullptr)) ++failures;
      }
    });
  }
  qbtest::within("the semaphore producers and consumers to end", kJoinLimit, [&] {
    for (auto &t : threads)
      t.join();
  });
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(consumed.load(), kThreads * kEach);
  EXPECT_EQ(counter, kThreads * kEach);
  // All 8000 counts were consumed, so the semaphore must be back at 0.
  EXPECT_EQ(WaitForSingleObject(items, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(items));
  EXPECT_TRUE(CloseHandle(guard));
}

// Follows the ownership count from 1 to 2 by recursion and back to 0 by two releases, probing from
// another thread at each of 2, 1 and 0.
TEST(Mutex, RecursiveAndOwned) {
  HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  // A mutex that did not allow recursion would block its owner here for good, hence the bound on
  // this wait.
  ASSERT_EQ(qbtest::within("the owner's recursive wait on its mutex", kAtOnce,
                           [&] { return WaitForSingleObject(m, INFINITE); }),
            WAIT_OBJECT_0);

  // Each probe uses a new thread, since ownership belongs to a thread. It tries the release before
  // the wait, so the release is made by a thread that does not own the mutex.
  auto other = [&](DWORD *wait, BOOL *released, DWORD *error) {
    qbtest::deadline d("another thread's try of the owned mutex", kJoinLimit);
    std::thread([&] {
      SetLastError(0);
      *released = ReleaseMutex(m);
      *error = GetLastError();
      *wait = WaitForSingleObject(m, 0);
      // A thread that ended while holding the mutex would leave it abandoned and spoil the owner's
      // later checks.
      if (*wait == WAIT_OBJECT_0) ReleaseMutex(m);
    }).join();
  };
  DWORD wait = 0, error = 0;
  // Starts as TRUE so that the check for false shows the probe really wrote it.
  BOOL released = TRUE;
  other(&wait, &released, &error);
  EXPECT_FALSE(released);
  EXPECT_EQ(error, ERROR_NOT_OWNER);
  EXPECT_EQ(wait, WAIT_TIMEOUT);

  // Taken twice, so one release still holds it.
  ASSERT_TRUE(ReleaseMutex(m));
  other(&wait, &released, &error);
  EXPECT_EQ(wait, WAIT_TIMEOUT);

  ASSERT_TRUE(ReleaseMutex(m));
  other(&wait, &released, &error);
  EXPECT_EQ(wait, WAIT_OBJECT_0);

  // The count is already 0, so a third release is refused even for the former owner.
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  EXPECT_TRUE(CloseHandle(m));
}

// Creating the mutex owned counts as one acquisition, so a single release is enough to free it.
TEST(Mutex, CreatedOwned) {
  HANDLE m = CreateMutexA(nullptr, TRUE, nullptr);
  ASSERT_NE(m, nullptr);
  DWORD wait = 0;
  // The creator's own wait would succeed by recursion, so only another thread can show that the
  // mutex is taken.
  qbtest::within("another thread's try of the mutex created owned", kJoinLimit,
                 [&] { std::thread([&] { wait = WaitForSingleObject(m, 0); }).join(); });
  EXPECT_EQ(wait, WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(m));
  qbtest::within("another thread's take of the released mutex", kJoinLimit, [&] {
    std::thread([&] {
      wait = WaitForSingleObject(m, 0);
      // Released before the thread ends, so that the mutex is not left abandoned.
      ReleaseMutex(m);
    }).join();
  });
  EXPECT_EQ(wait, WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(m));
}

TEST(Mutex, GuardsAPlainCounter) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
  ASSERT_NE(m, nullptr);
  long counter = 0;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < kEach; ++k) {
        if (WaitForSingleObject(m, kPatience) != WAIT_OBJECT_0) ++failures;
        // A time-out of 0 is enough because this thread already owns the mutex; a mutex without
        // recursion would count a failure here.
        if (WaitForSingleObject(m, 0) != WAIT_OBJECT_0) ++failures; // recursion
        ++counter;
        // Each turn took the mutex twice, so it needs two releases before another thread can get
        // in. If the first fails, the second is not tried.
        if (!ReleaseMutex(m) || !ReleaseMutex(m)) ++failures;
      }
    });
  qbtest::within("the threads counting under the mutex to end", kJoinLimit, [&] {
    for (auto &t : threads)
      t.join();
  });
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(counter, kThreads * kEach);
  EXPECT_TRUE(CloseHandle(m));
}

// A thread that ends holding a mutex, however it ends, hands it to the next
// waiter as abandoned; that waiter owns it, and later waits are plain.
enum class ending { std_thread_return, beginthreadex_return, endthreadex };

// Lives on the stack of the test, which therefore has to see the holder thread end before it
// returns.
struct holder_args {
  HANDLE mutex;
  HANDLE held;
  ending how;
};

// Takes the mutex twice and ends without releasing it, which is what makes it abandoned.
unsigned hold_and_end(void *p) {
  auto *a = static_cast<holder_args *>(p);
  WaitForSingleObject(a->mutex, INFINITE);
  WaitForSingleObject(a->mutex, INFINITE); // recursion is dropped too
  // Set only once the mutex is owned, so a test that waits for this event cannot take the mutex
  // ahead of the holder.
  SetEvent(a->held);
  Sleep(30); // the main thread is blocked on the mutex by now, mostly
  // _endthreadex does not return, so the exit code is 3 on this path and 0 on the others.
  if (a->how == ending::endthreadex) _endthreadex(3);
  return 0;
}

class Abandoned : public testing::TestWithParam<ending> {};

// Starts the holder in the way the parameter selects, waits until it owns the mutex, then takes
// over the mutex and follows its ownership until it is plain again.
TEST_P(Abandoned, NextWaiterGetsItAsAbandoned) {
  HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
  HANDLE held = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(m, nullptr);
  ASSERT_NE(held, nullptr);
  holder_args args{m, held, GetParam()};
  std::thread t;
  HANDLE th = nullptr;
  // Only one of t and th is filled in; the clean-up at the end tells them apart by joinable() and
  // by the null handle.
  if (GetParam() == ending::std_thread_return)
    t = std::thread([&] { hold_and_end(&args); });
  else
    th = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, hold_and_end, &args, 0, nullptr));
  // Threads still run below: a failure must not leave the test early.
  EXPECT_EQ(WaitForSingleObject(held, kPatience), WAIT_OBJECT_0);

  // WAIT_ABANDONED still means the wait succeeded and this thread now owns the mutex, so it has to
  // be released like any other.
  EXPECT_EQ(WaitForSingleObject(m, kPatience), WAIT_ABANDONED);
  DWORD other = 0;
  qbtest::within("another thread's try of the abandoned mutex", kJoinLimit,
                 [&] { std::thread([&] { other = WaitForSingleObject(m, 0); }).join(); });
  EXPECT_EQ(other, WAIT_TIMEOUT) << "the new owner holds it";
  EXPECT_TRUE(ReleaseMutex(m));
  // The dead holder had taken it twice. If that count were inherited, this second release would
  // succeed.
  EXPECT_FALSE(ReleaseMutex(m)) << "ownership starts afresh at one";
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0) << "abandoned only once";
  EXPECT_TRUE(ReleaseMutex(m));

  if (t.joinable()) qbtest::within("the mutex holder thread to end", kJoinLimit, [&] { t.join(); });
  if (th != nullptr) {
    EXPECT_EQ(WaitForSingleObject(th, kPatience), WAIT_OBJECT_0);
    // 99 is neither of the expected codes 0 and 3, so a call that wrote nothing would be noticed.
    DWORD code = 99;
    EXPECT_TRUE(GetExitCodeThread(th, &code));
    EXPECT_EQ(code, GetParam() == ending::endthreadex ? 3u : 0u);
    EXPECT_TRUE(CloseHandle(th));
  }
  EXPECT_TRUE(CloseHandle(m));
  // Closed last, after the holder that sets it has ended.
  EXPECT_TRUE(CloseHandle(held));
}

INSTANTIATE_TEST_SUITE_P(Endings, Abandoned,
                         testing::Values(ending::std_thread_return, ending::beginthreadex_return,
                                         ending::endthreadex));

TEST(Event, ManualResetStaysSignalled) {
  HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(e));
  // Repeated waits show that a successful wait does not clear a manual-reset event.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0) << i;
  EXPECT_EQ(qbtest::within("an unbounded wait on a set manual event", kAtOnce,
                           [&] { return WaitForSingleObject(e, INFINITE); }),
            WAIT_OBJECT_0);
  EXPECT_TRUE(SetEvent(e)) << "setting a set event is fine";
  ASSERT_TRUE(ResetEvent(e));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(e));

  HANDLE initially = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  ASSERT_NE(initially, nullptr);
  EXPECT_EQ(WaitForSingleObject(initially, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(initially, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(initially));
}

// The event stays set, so one SetEvent serves threads already blocked as well as those that reach
// the wait later.
TEST(Event, ManualResetReleasesEveryWaiter) {
  HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(e, nullptr);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      if (WaitForSingleObject(e, kPatience) == WAIT_OBJECT_0) ++woken;
    });
  EXPECT_TRUE(SetEvent(e));
  qbtest::within("the manual event's waiters to end", kJoinLimit, [&] {
    for (auto &t : waiters)
      t.join();
  });
  EXPECT_EQ(woken.load(), 4);
  EXPECT_TRUE(CloseHandle(e));
}

// Two waiters and one set: exactly one may wake, and the other stays blocked until the second set.
TEST(Event, AutoResetReleasesOneWaiterPerSet) {
  HANDLE e = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT) << "the wait took the signal";

  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i)
    waiters.emplace_back([&] {
      if (WaitForSingleObject(e, kPatience) == WAIT_OBJECT_0) ++woken;
    });
  EXPECT_TRUE(SetEvent(e));
  const auto start = clock_type::now();
  // Waits for the first waiter before setting again. Sets do not add up on an auto-reset event, so
  // two in a row could release only one thread.
  while (woken.load() == 0 && ms_since(start) < kPatience)
    Sleep(1);
  // Gives a second waiter, if wrongly woken by the same set, time to show up in the count.
  Sleep(50);
  EXPECT_EQ(woken.load(), 1);
  EXPECT_TRUE(SetEvent(e));
  qbtest::within("the auto event's waiters to end", kJoinLimit, [&] {
    for (auto &t : waiters)
      t.join();
  });
  EXPECT_EQ(woken.load(), 2);
  EXPECT_TRUE(CloseHandle(e));
}

// Every kind of object times out the same way while unsignalled: a wait of
// 0 polls, a wait of n ms returns WAIT_TIMEOUT no sooner than n ms.
TEST(Wait, TimesOutOnEveryKind) {
  // Manual-reset, so that one set frees both the mutex owner and the blocked thread.
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE mutex_taken = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
  ASSERT_NE(mutex, nullptr);
  // Another thread has to hold the mutex, since the test's own wait on a mutex it owned would
  // succeed by recursion and never time out.
  std::thread owner([&] {
    WaitForSingleObject(mutex, INFINITE);
    SetEvent(mutex_taken);
    WaitForSingleObject(release, INFINITE);
    ReleaseMutex(mutex);
  });
  // Threads still run below: a failure must not leave the test early.
  EXPECT_EQ(WaitForSingleObject(mutex_taken, kPatience), WAIT_OBJECT_0);
  // Captures nothing, so it converts to the function pointer _beginthreadex takes; the event
  // handle travels through the void pointer argument.
  auto blocked = [](void *p) -> unsigned {
    WaitForSingleObject(static_cast<HANDLE>(p), INFINITE);
    return 0;
  };
  HANDLE thread =
      reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, blocked, release, 0, nullptr));
  HANDLE semaphore = CreateSemaphoreA(nullptr, 0, 1, nullptr);
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE auto_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);

  const struct {
    const char *what;
    HANDLE h;
  } rows[] = {{"semaphore", semaphore},
              {"mutex", mutex},
              {"manual event", event},
              {"auto event", auto_event},
              {"thread", thread}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_NE(r.h, nullptr);
    EXPECT_EQ(WaitForSingleObject(r.h, 0), WAIT_TIMEOUT);
    const auto start = clock_type::now();
    EXPECT_EQ(WaitForSingleObject(r.h, 40), WAIT_TIMEOUT);
    const long long waited = ms_since(start);
    // The lower bound is the real check, as a wait must not return early. The upper one is loose
    // to allow for a busy machine.
    EXPECT_GE(waited, 40);
    EXPECT_LT(waited, kPatience);
  }

  // Must come before the join and the wait on the thread, because both threads are blocked on this
  // event without a time-out.
  SetEvent(release);
  qbtest::within("the mutex owner thread to end, its unbounded waits released", kJoinLimit,
                 [&] { owner.join(); });
  EXPECT_EQ(WaitForSingleObject(thread, kPatience), WAIT_OBJECT_0);
  for (const auto &r : rows)
    EXPECT_TRUE(CloseHandle(r.h)) << r.what;
  // Both helper events are closed only now that the threads using them have ended.
  EXPECT_TRUE(CloseHandle(release));
  EXPECT_TRUE(CloseHandle(mutex_taken));
}

} // namespace
