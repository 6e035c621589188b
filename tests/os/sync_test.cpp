// Semaphores, locks, events and memory: validity tags, counts, and every
// failure report with its text, code and site.
#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <thread>

#include "os_test.h"

namespace {

using namespace os_test;
using sync_test = os_fixture;

// Drives the OS layer's semaphores, spinlocks, events and memory calls through normal use, then
// through a table of failures. A semaphore or spinlock record counts as valid while its tag holds
// its own address, so the calls ignore copied and destroyed records. Tests look behind a record by
// waiting on its raw handle with a limit of zero, which takes a count if there is one. Comparing
// live_objects() before and after shows handles left open or closed too often. In the table, each
// action runs between log_start() and log_stop_texts(), and its whole log must match.
TEST_F(sync_test, semaphore_lock_on_an_invalid_record_returns_at_once) {
  os_sem_t never{};
  EXPECT_EQ(os_sem_lock(nullptr), 0);
  EXPECT_EQ(os_sem_lock(&never), 0);

  os_sem_t sem;
  ASSERT_EQ(os_sem_create(&sem), 0);
  EXPECT_EQ(sem.tag, &sem);
  ASSERT_EQ(os_sem_lock(&sem), 0); // the one count is taken
  // A copy names the same semaphore but is not valid: it neither waits nor
  // gives back.
  os_sem_t copy = sem;
  // The count is already taken, so a lock that honoured the copy would wait here with nobody left
  // to unlock it.
  EXPECT_EQ(os_sem_lock(&copy), 0);
  os_sem_unlock(&copy);
  // A count given back through the copy would let this wait succeed; the timeout shows the count
  // is still zero.
  EXPECT_EQ(WaitForSingleObject(sem.handle, 0), WAIT_TIMEOUT);

  os_sem_unlock(&sem);
  os_sem_destroy(&sem);
  EXPECT_EQ(sem.tag, nullptr);
  EXPECT_EQ(sem.handle, nullptr);
  // Destroying cleared the tag, so this lock returns 0 instead of waiting on a closed handle.
  EXPECT_EQ(os_sem_lock(&sem), 0);
  os_sem_destroy(nullptr);
}

TEST_F(sync_test, signal_semaphore_blocks_until_unlocked_and_counts_to_one) {
  const long live = qbwin::standin::live_objects();
  os_sem_t signal;
  // Maximum 1, initial count 0: the first lock has to wait for an unlock.
  ASSERT_EQ(os_sem_create_qty(&signal, 1, 0), 0);
  EXPECT_EQ(WaitForSingleObject(signal.handle, 0), WAIT_TIMEOUT); // a lock would wait

  std::atomic<int> locked{0};
  // Starts at -1 so that the 0 checked after the join can only come from os_sem_lock().
  std::atomic<int> result{-1};
  std::thread waiter([&] {
    result = os_sem_lock(&signal);
    locked = 1;
  });
  // Gives the waiter time to reach its lock; with a count of zero it must still be there
  // afterwards.
  os_sleep_ms(20);
  EXPECT_EQ(locked.load(), 0);
  os_sem_unlock(&signal);
  // join() has no limit of its own, so the step limit bounds a waiter that is never woken.
  qbtest::within("the semaphore's waiter to end once unlocked", STEP_LIMIT, [&] { waiter.join(); });
  EXPECT_EQ(result.load(), 0);

  // Two unlocks before any lock: the count stops at its maximum of one.
  os_sem_unlock(&signal);
  os_sem_unlock(&signal);
  // A wait that succeeds also takes the count. The first finds the single one left by two unlocks,
  // the second finds none.
  EXPECT_EQ(WaitForSingleObject(signal.handle, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(signal.handle, 0), WAIT_TIMEOUT);
  os_sem_destroy(&signal);
  EXPECT_EQ(qbwin::standin::live_objects(), live);
}

TEST_F(sync_test, spinlock_is_recursive_for_its_owner) {
  os_spinlock_t lock;
  ASSERT_EQ(os_spinlock_create(&lock), 0);
  EXPECT_EQ(lock.tag, &lock);
  os_spinlock_lock(&lock);
  os_spinlock_lock(&lock);
  os_spinlock_unlock(&lock);
  std::atomic<int> taken{0};
  // The contender has to be another thread, as the owner would simply enter again. Two locks less
  // one unlock leave one hold, which keeps it out.
  std::thread other([&] {
    os_spinlock_lock(&lock);
    taken = 1;
    os_spinlock_unlock(&lock);
  });
  os_sleep_ms(20);
  EXPECT_EQ(taken.load(), 0); // still held once
  os_spinlock_unlock(&lock);
  qbtest::within("the other thread to take the released spinlock", STEP_LIMIT,
                 [&] { other.join(); });
  EXPECT_EQ(taken.load(), 1);
  os_spinlock_destroy(&lock);
  EXPECT_EQ(os_spinlock_create(nullptr), -14);
}

TEST_F(sync_test, spinlock_destroy_of_a_copy_clears_it_and_closes_nothing) {
  os_spinlock_t lock;
  ASSERT_EQ(os_spinlock_create(&lock), 0);
  // Counted while the mutex exists, so the number must stay the same after the copy is destroyed
  // and drop by one after the original is.
  const long live = qbwin::standin::live_objects();
  os_spinlock_t copy = lock;
  os_spinlock_destroy(&copy);
  EXPECT_EQ(copy.tag, nullptr);
  EXPECT_EQ(copy.handle, nullptr);
  // The copy's tag holds the original's address, so only the copy's fields are wiped and the
  // shared handle stays open.
  EXPECT_EQ(qbwin::standin::live_objects(), live);
  os_spinlock_lock(&lock); // the original still works
  os_spinlock_unlock(&lock);
  os_spinlock_destroy(&lock);
  EXPECT_EQ(qbwin::standin::live_objects(), live - 1);
  // Null and the cleared copy carry no expectations: these calls only have to return.
  os_spinlock_destroy(nullptr);
  os_spinlock_lock(&copy);
  os_spinlock_unlock(&copy);
}

TEST_F(sync_test, event_resumed_before_the_wait_returns_at_once_every_time) {
  const long live = qbwin::standin::live_objects();
  os_event_t event;
  os_event_create(&event);
  ASSERT_NE(event.handle, nullptr);
  os_event_resume(&event);
  // A limit of 0 means no limit. If a wait used up the signal, the second call would never return,
  // so this shows that one resume lets through every later wait.
  os_event_wait(&event, 0);
  os_event_wait(&event, 0);
  os_event_wait(&event, os_time_ms_to_ticks(10000));
  os_event_destroy(&event);
  EXPECT_EQ(event.handle, nullptr);
  EXPECT_EQ(qbwin::standin::live_objects(), live);
}

TEST_F(sync_test, event_wait_with_a_limit_ends_quietly) {
  log_start();
  os_event_t event;
  os_event_create(&event);
  // Nothing resumes this event, so both waits end by their limits. Running out of time is a normal
  // outcome and must log nothing.
  os_event_wait(&event, os_time_ms_to_ticks(5));
  os_event_wait(&event, 1); // rounds to 0 ms: one look
  os_event_destroy(&event);
  EXPECT_EQ(log_stop_texts(), std::vector<std::string>{});
}

TEST_F(sync_test, memory_is_zero_filled) {
  auto *block = static_cast<unsigned char *>(os_mem_data_alloc(300));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(block[i], 0) << i;
  os_mem_data_free(block);
  os_mem_data_free(nullptr);
}

struct failure_case {
  const char *name;
  // Null also in rows that arm a failure inside their action, where the record must first be
  // created and only a later call is to fail.
  const char *fail; // the platform call made to fail once, or none
  DWORD error;
  std::function<void()> action;
  // The complete log in order, so an extra report fails the row as much as a missing one.
  std::vector<std::string> lines; // the log's texts
};

// Reports that name a function, code and site are logged between two rules. The list is taken by
// value, so the caller's own is left alone.
std::vector<std::string> framed(std::vector<std::string> lines) {
  lines.insert(lines.begin(), RULE);
  lines.push_back(RULE);
  return lines;
}

TEST_F(sync_test, failures_are_reported_where_they_happen) {
  const std::vector<failure_case> cases = {
      {"semaphore creation", "CreateSemaphoreA", 8,
       [] {
         os_sem_t sem;
         // Filled with a pattern so that the null tag and handle below must have been written by
         // the failing create.
         std::memset(&sem, 0x5A, sizeof sem);
         EXPECT_EQ(os_sem_create(&sem), -1008);
         EXPECT_EQ(sem.tag, nullptr);
         EXPECT_EQ(sem.handle, nullptr);
       },
       framed({"Semaphore creation failure.", "Function: CreateSemaphore()", "Error Code: 0x8",
               "Source: line 72 in os_sem"})},
      {"semaphore qty creation", "CreateSemaphoreA", 8,
       [] {
         os_sem_t sem;
         EXPECT_EQ(os_sem_create_qty(&sem, 1, 0), -1008);
         EXPECT_EQ(sem.tag, nullptr);
       },
       framed({"Semaphore qty creation failure.", "Function: CreateSemaphore()", "Error Code: 0x8",
               "Source: line 34 in os_sem"})},
      {"semaphore null records",
       nullptr,
       0,
       [] {
         // A null record gives -14 and one plain line per call, without rules, function, code or
         // site.
         EXPECT_EQ(os_sem_create(nullptr), -14);
         EXPECT_EQ(os_sem_create_qty(nullptr, 1, 0), -14);
       },
       {"Semaphore creation failure.", "Semaphore qty creation failure."}},
      {"mutex creation", "CreateMutexA", 8,
       [] {
         os_spinlock_t lock;
         std::memset(&lock, 0x5A, sizeof lock);
         EXPECT_EQ(os_spinlock_create(&lock), -1008);
         EXPECT_EQ(lock.tag, nullptr);
         EXPECT_EQ(lock.handle, nullptr);
       },
       framed({"Mutex creation failure.", "Function: CreateMutex()", "Error Code: 0x8",
               "Source: line 52 in os_spinlock"})},
      {"mutex wait", nullptr, 0,
       [] {
         os_spinlock_t lock;
         ASSERT_EQ(os_spinlock_create(&lock), 0);
         // Armed after the create so that it strikes the lock's wait. The report's code is what
         // the wait returned, 0xFFFFFFFF, and not the armed error 6.
         qbwin::standin::fail("WaitForSingleObject", 1, 6);
         os_spinlock_lock(&lock);
         os_spinlock_destroy(&lock);
       },
       framed({"Mutex wait failure.", "Function: WaitForSingleObject()", "Error Code: 0xFFFFFFFF",
               "Source: line 171 in os_spinlock"})},
      {"mutex wait that times out", nullptr, 0,
       [] {
         os_spinlock_t lock;
         ASSERT_EQ(os_spinlock_create(&lock), 0);
         // Armed with WAIT_TIMEOUT, the wait comes back as a timeout, 0x102, and gets a text of
         // its own.
         qbwin::standin::fail("WaitForSingleObject", 1, WAIT_TIMEOUT);
         os_spinlock_lock(&lock);
         os_spinlock_destroy(&lock);
       },
       framed({"Unexpected mutex wait timeout.", "Function: WaitForSingleObject()",
               "Error Code: 0x102", "Source: line 161 in os_spinlock"})},
      {"mutex left by a dead owner", nullptr, 0,
       [] {
         os_spinlock_t lock;
         ASSERT_EQ(os_spinlock_create(&lock), 0);
         // The thread ends without unlocking, which abandons the mutex. The next wait returns 0x80
         // but still passes ownership on, so the lock is reported while the unlock after it logs
         // nothing.
         qbtest::within("a thread to take the spinlock and end holding it", STEP_LIMIT,
                        [&] { std::thread([&] { os_spinlock_lock(&lock); }).join(); });
         os_spinlock_lock(&lock); // handed over, and held from here on
         os_spinlock_unlock(&lock);
         os_spinlock_destroy(&lock);
       },
       framed({"Unexpected mutex wait return value.", "Function: WaitForSingleObject()",
               "Error Code: 0x80", "Source: line 146 in os_spinlock"})},
      {"mutex unlock by a thread that does not hold it", nullptr, 0,
       [] {
         os_spinlock_t lock;
         ASSERT_EQ(os_spinlock_create(&lock), 0);
         // This thread never locked it, so ReleaseMutex() refuses with 0x120, the code for a
         // caller that is not the owner.
         os_spinlock_unlock(&lock);
         os_spinlock_destroy(&lock);
       },
       framed({"Mutex unlock failure.", "Function: ReleaseMutex()", "Error Code: 0x120",
               "Source: line 216 in os_spinlock"})},
      {"mutex close", nullptr, 0,
       [] {
         os_spinlock_t lock;
         ASSERT_EQ(os_spinlock_create(&lock), 0);
         // Destroy clears the record even when the close fails, so the handle is kept here and
         // closed below. Otherwise the loop's live count would be one too high.
         HANDLE handle = lock.handle;
         qbwin::standin::fail("CloseHandle", 1, 6);
         os_spinlock_destroy(&lock);
         EXPECT_EQ(lock.tag, nullptr);
         EXPECT_EQ(lock.handle, nullptr);
         CloseHandle(handle);
       },
       framed({"Mutex destruction failure.", "Function: CloseHandle()", "Error Code: 0x6",
               "Source: line 99 in os_spinlock"})},
      {"event creation", "CreateEventA", 8,
       [] {
         os_event_t event;
         os_event_create(&event);
         EXPECT_EQ(event.handle, nullptr);
         // Nothing to signal, wait for or close.
         os_event_resume(&event);
         // Without a limit this would never return if it really waited; the null handle ends it at
         // once and adds no line to the log.
         os_event_wait(&event, 0);
         os_event_destroy(&event);
       },
       framed({"Event creation failure.", "Function: CreateEvent()", "Error Code: 0x8",
               "Source: line 24 in os_event"})},
      {"event resume", nullptr, 0,
       [] {
         os_event_t event;
         os_event_create(&event);
         qbwin::standin::fail("SetEvent", 1, 6);
         os_event_resume(&event);
         os_event_destroy(&event);
       },
       framed({"Event resume error.", "Function: SetEvent()", "Error Code: 0x6",
               "Source: line 56 in os_event"})},
      {"event wait", nullptr, 0,
       [] {
         os_event_t event;
         os_event_create(&event);
         // The event is never resumed and the wait has no limit, so only the armed failure ends
         // it. Unlike the mutex report, this one gives the wait's result in its first line and the
         // armed error 6 as its code.
         qbwin::standin::fail("WaitForSingleObject", 1, 6);
         os_event_wait(&event, 0);
         os_event_destroy(&event);
       },
       framed({"Event wait error.  Expected 0x0. Received 0xFFFFFFFF.",
               "Function: WaitForSingleObject()", "Error Code: 0x6",
               "Source: line 90 in os_event"})},
      {"allocation of a negative size", nullptr, 0,
       [] {
         EXPECT_EQ(os_mem_data_alloc(-1), nullptr);
         EXPECT_EQ(os_mem_data_alloc(INT_MIN), nullptr);
       },
       [] {
         // Called on the spot to build the list: one framed report per refused size, so two rules
         // meet in the middle.
         auto lines =
             framed({"Memory allocation error (-1 bytes).", "Function: os_mem_data_alloc()",
                     "Error Code: 14", "Source: line 48 in os_mem"});
         auto second = framed({"Memory allocation error (-2147483648 bytes).",
                               "Function: os_mem_data_alloc()", "Error Code: 14",
                               "Source: line 48 in os_mem"});
         lines.insert(lines.end(), second.begin(), second.end());
         return lines;
       }()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each row, since every action must close what it opened, even after a failure.
    const long live = qbwin::standin::live_objects();
    log_start();
    if (c.fail) qbwin::standin::fail(c.fail, 1, c.error);
    c.action();
    // Drops a failure the action did not use up, so that it cannot strike a later call.
    qbwin::standin::reset_failures();
    EXPECT_EQ(log_stop_texts(), c.lines);
    EXPECT_EQ(qbwin::standin::live_objects(), live);
    fs::remove(log_path());
  }
}

} // namespace
