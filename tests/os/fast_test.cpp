// The user-mode paths, switched on over the stand-in's objects: locks that
// take and give without the kernel object while nobody waits, hand over to
// sleepers through it, and are taken over when their owner ended holding
// them; and a call's boost whose thread part waits for the call's first
// block.
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "os_test.h"

namespace {

using namespace os_test;

class fast_test : public os_fixture {
protected:
  void SetUp() override {
    os_fixture::SetUp();
    os_fast_set(true);
  }
  void TearDown() override {
    os_fast_set(OS_FAST_DEFAULT);
    os_fixture::TearDown();
  }
};

LONG units_of(os_sem_t &sem) {
  return std::atomic_ref<LONG>(sem.units).load();
}

LONG taken_of(os_spinlock_t &lock) {
  return std::atomic_ref<LONG>(lock.taken).load();
}

LONG sleepers_of(os_sem_t &sem) {
  return std::atomic_ref<LONG>(sem.waiters.sleepers).load();
}

// Every wait and give of a kernel object fails from here on: a take or a
// give that made one would be reported; a boost that raised the thread
// would show in its priority and the timer period.
TEST_F(fast_test, locks_nobody_waits_for_and_boosts_that_do_not_block_call_no_kernel_object) {
  log_start();
  os_sem_t sem;
  os_spinlock_t lock;
  ASSERT_EQ(os_sem_create(&sem), 0);
  ASSERT_EQ(os_spinlock_create(&lock), 0);
  HANDLE self = GetCurrentThread();
  const int level = GetThreadPriority(self);
  const long periods = qbwin::standin::timer_periods();
  for (const char *call : {"WaitForSingleObject", "ReleaseSemaphore", "ReleaseMutex"})
    qbwin::standin::fail(call, -1, 6);
  for (int i = 0; i < 1000; ++i) {
    os_boost_t boost;
    os_boost_begin(&boost);
    ASSERT_EQ(os_sem_lock(&sem), 0);
    ASSERT_FALSE(os_sem_try_lock(&sem));
    os_spinlock_lock(&lock);
    os_spinlock_lock(&lock); // its owner takes it again
    os_spinlock_unlock(&lock);
    os_spinlock_unlock(&lock);
    os_sem_unlock(&sem);
    ASSERT_EQ(GetThreadPriority(self), level) << "raised without a block";
    ASSERT_EQ(qbwin::standin::timer_periods(), periods);
    os_boost_end(&boost);
  }
  qbwin::standin::reset_failures();
  // Nothing was handed to a sleeper that never came.
  EXPECT_EQ(WaitForSingleObject(sem.handle, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(lock.handle, 0), WAIT_TIMEOUT);
  EXPECT_EQ(GetThreadPriority(self), level);
  EXPECT_EQ(qbwin::standin::timer_periods(), periods);
  EXPECT_TRUE(os_sem_try_lock(&sem));
  os_sem_unlock(&sem);
  os_spinlock_destroy(&lock);
  os_sem_destroy(&sem);
  EXPECT_EQ(log_stop_texts(), std::vector<std::string>{});
}

TEST_F(fast_test, a_calls_boost_is_applied_at_its_first_block_and_put_back_at_its_end) {
  HANDLE self = GetCurrentThread();
  ASSERT_TRUE(SetThreadPriority(self, THREAD_PRIORITY_BELOW_NORMAL));
  const long periods = qbwin::standin::timer_periods();
  os_event_t event;
  os_event_create(&event);
  ASSERT_NE(event.handle, nullptr);

  os_boost_t boost;
  os_boost_begin(&boost);
  EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_BELOW_NORMAL) << "raised before a block";
  EXPECT_EQ(qbwin::standin::timer_periods(), periods);
  os_event_wait(&event, os_time_ms_to_ticks(1));
  EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_TIME_CRITICAL);
  EXPECT_EQ(qbwin::standin::timer_periods(), periods + 1);
  os_sleep_ms(1); // a second block raises nothing more
  EXPECT_EQ(qbwin::standin::timer_periods(), periods + 1);
  EXPECT_EQ(boost.thread_priority, THREAD_PRIORITY_BELOW_NORMAL);
  os_boost_end(&boost);
  EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_BELOW_NORMAL);
  EXPECT_EQ(qbwin::standin::timer_periods(), periods);

  os_event_destroy(&event);
  SetThreadPriority(self, THREAD_PRIORITY_NORMAL);
}

TEST_F(fast_test, the_semaphore_counts_and_hands_over_as_the_windows_one) {
  log_start();
  os_sem_t sem;
  ASSERT_EQ(os_sem_create(&sem), 0);
  // Gives past the maximum change nothing; a copy is not valid.
  os_sem_unlock(&sem);
  os_sem_t copy = sem;
  EXPECT_FALSE(os_sem_try_lock(&copy));
  EXPECT_TRUE(os_sem_try_lock(&sem));
  EXPECT_FALSE(os_sem_try_lock(&sem));

  // A sleeper is woken by the give and takes the unit.
  std::atomic<int> result{-1};
  std::thread sleeper([&] { result = os_sem_lock(&sem); });
  qbtest::within("the second taker to sleep", STEP_LIMIT, [&] {
    while (sleepers_of(sem) == 0)
      std::this_thread::yield();
  });
  EXPECT_EQ(result.load(), -1);
  os_sem_unlock(&sem);
  qbtest::within("the sleeper to take the unit", STEP_LIMIT, [&] { sleeper.join(); });
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(os_sem_try_lock(&sem)) << "the sleeper holds it";

  // A sleep that fails takes nothing and leaves the count as it found it.
  qbwin::standin::fail("WaitForSingleObject", 1, 6);
  EXPECT_NE(os_sem_lock(&sem), 0);
  EXPECT_EQ(units_of(sem), 0);
  EXPECT_EQ(sleepers_of(sem), 0);
  os_sem_unlock(&sem);
  EXPECT_TRUE(os_sem_try_lock(&sem));
  os_sem_unlock(&sem);
  os_sem_destroy(&sem);
  const auto texts = log_stop_texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Semaphore lock failure."), 1);
}

// A thread that ends holding the lock leaves it abandoned: the next taker
// is not left waiting for ever, says so once, and holds it.
TEST_F(fast_test, a_lock_whose_owner_ended_is_taken_over_and_reported) {
  log_start();
  os_spinlock_t lock;
  ASSERT_EQ(os_spinlock_create(&lock), 0);
  qbtest::within("the owner to take the lock and end", STEP_LIMIT,
                 [&] { std::thread([&] { os_spinlock_lock(&lock); }).join(); });
  qbtest::within("the lock to be taken over", STEP_LIMIT, [&] { os_spinlock_lock(&lock); });
  EXPECT_EQ(taken_of(lock), 1);
  os_spinlock_unlock(&lock);
  EXPECT_EQ(taken_of(lock), 0);
  os_spinlock_lock(&lock); // plainly, this time
  os_spinlock_unlock(&lock);
  // A thread that does not own it gives nothing back.
  qbtest::within("a stranger's give", STEP_LIMIT,
                 [&] { std::thread([&] { os_spinlock_unlock(&lock); }).join(); });
  EXPECT_EQ(taken_of(lock), 0);
  os_spinlock_destroy(&lock);
  const auto texts = log_stop_texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Unexpected mutex wait return value."), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Error Code: 0x80"), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Mutex unlock failure."), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Error Code: 0x120"), 1);
}

// Many threads on one lock of each kind: every update under the lock is
// kept, whether taken at once, after a spin or after a sleep.
TEST_F(fast_test, contended_locks_lose_no_update) {
  os_sem_t sem;
  os_spinlock_t lock;
  ASSERT_EQ(os_sem_create(&sem), 0);
  ASSERT_EQ(os_spinlock_create(&lock), 0);
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 20000;
  long under_sem = 0;
  long under_lock = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < ROUNDS; ++i) {
        if (os_sem_lock(&sem) == 0) {
          ++under_sem;
          os_sem_unlock(&sem);
        }
        os_spinlock_lock(&lock);
        ++under_lock;
        if ((i + t) % 64 == 0) std::this_thread::yield(); // held long enough to sleep on
        os_spinlock_unlock(&lock);
      }
    });
  qbtest::within("the contending threads to end", std::chrono::seconds(120), [&] {
    for (std::thread &t : threads)
      t.join();
  });
  EXPECT_EQ(under_sem, long{THREADS} * ROUNDS);
  EXPECT_EQ(under_lock, long{THREADS} * ROUNDS);
  EXPECT_EQ(units_of(sem), 1);
  EXPECT_EQ(taken_of(lock), 0);
  os_spinlock_destroy(&lock);
  os_sem_destroy(&sem);
}

} // namespace
