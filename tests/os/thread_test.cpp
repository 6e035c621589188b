// Threads with their start handshake, thread release, and the boost: what it
// raises and puts back, and the process class shared by overlapping boosts.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <semaphore>
#include <sstream>
#include <thread>

#include "os_test.h"

namespace {

using namespace os_test;
using thread_test = os_fixture;

// Starts threads through the OS layer and boosts them, then compares the thread records, the
// platform's priorities and the nice values the Linux kernel really uses. A probe goes in as the
// thread argument and notes the level and class its function ran at. Each os_boost_begin() is
// paired with an os_boost_end() on the same record, which keeps what the boost found. The process
// class is shared by all threads, so tests that change it set it back to Normal for those that
// follow. The closing test checks the tick counter's conversions and rounding.
struct probe {
  std::atomic<int> calls{0};
  // -99 is no thread priority and 0 below is no process class, so either value left over means the
  // function never ran.
  std::atomic<int> priority{-99};
  std::atomic<DWORD> process_class{0};
};

void probe_run(void *argument) {
  auto *p = static_cast<probe *>(argument);
  p->priority = GetThreadPriority(GetCurrentThread());
  p->process_class = GetPriorityClass(GetCurrentProcess());
  // Counted last, so whoever sees the call also sees the values stored before it. With a shared
  // probe the calls add up, while the other two fields keep the latest thread's values.
  p->calls.fetch_add(1);
}

TEST_F(thread_test, a_function_that_returns_at_once_leaves_a_valid_record) {
  const long live = qbwin::standin::live_objects();
  probe p;
  os_thread_t thread;
  ASSERT_EQ(os_thread_create(&thread, probe_run, &p), 0);
  EXPECT_EQ(thread.tag, &thread);
  ASSERT_NE(thread.handle, nullptr);
  // The probe lives on this stack, so the thread must have ended before the test returns.
  ASSERT_EQ(qbtest::within("the probe thread to end", STEP_LIMIT,
                           [&] { return WaitForSingleObject(thread.handle, INFINITE); }),
            WAIT_OBJECT_0);
  // Starts at 1 so that the 0 below must have been read from the thread.
  DWORD exit_code = 1;
  ASSERT_TRUE(GetExitCodeThread(thread.handle, &exit_code));
  EXPECT_EQ(exit_code, 0u);
  EXPECT_EQ(p.calls.load(), 1);
  // The function ran boosted. The creator's own raise to Highest may land
  // after the thread's boost, so either level is a raised one.
  EXPECT_TRUE(p.priority == THREAD_PRIORITY_TIME_CRITICAL || p.priority == THREAD_PRIORITY_HIGHEST)
      << p.priority;
  EXPECT_EQ(p.process_class.load(), HIGH_PRIORITY_CLASS);
  // Its boost ended before the thread did.
  EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), NORMAL_PRIORITY_CLASS);

  EXPECT_EQ(os_thread_release(&thread), 0);
  EXPECT_EQ(thread.tag, nullptr);
  EXPECT_EQ(thread.handle, nullptr);
  EXPECT_EQ(qbwin::standin::live_objects(), live);
}

TEST_F(thread_test, create_failures) {
  const long live = qbwin::standin::live_objects();
  log_start();
  probe p;
  os_thread_t thread;
  // A null record and a null function each return -14 and log the same line, hence its two copies
  // in the expected log.
  EXPECT_EQ(os_thread_create(nullptr, probe_run, &p), -14);
  EXPECT_EQ(os_thread_create(&thread, nullptr, &p), -14);

  std::memset(&thread, 0x5A, sizeof thread);
  qbwin::standin::fail("_beginthreadex", 1, 8);
  // The armed error 8 surfaces as errno 12, which is logged and returned negated as -12. The
  // pattern written above shows that the failing create itself clears the record.
  EXPECT_EQ(os_thread_create(&thread, probe_run, &p), -12);
  EXPECT_EQ(thread.tag, nullptr);
  EXPECT_EQ(thread.handle, nullptr);
  EXPECT_EQ(p.calls.load(), 0);

  EXPECT_EQ(log_stop_texts(),
            (std::vector<std::string>{
                "os_thread_create(): Function received NULL argument(s).",
                "os_thread_create(): Function received NULL argument(s).",
                "os_thread_create(): _beginthreadex() returned NULL (errno = 12).",
            }));
  EXPECT_EQ(qbwin::standin::live_objects(), live);
}

TEST_F(thread_test, release_closes_only_a_valid_record) {
  EXPECT_EQ(os_thread_release(nullptr), -14);
  probe p;
  os_thread_t thread;
  ASSERT_EQ(os_thread_create(&thread, probe_run, &p), 0);
  ASSERT_EQ(qbtest::within("the probe thread to end", STEP_LIMIT,
                           [&] { return WaitForSingleObject(thread.handle, INFINITE); }),
            WAIT_OBJECT_0);
  // Counted after the thread has ended but with its handle still open, so only the release of the
  // original may lower it.
  const long live = qbwin::standin::live_objects();
  os_thread_t copy = thread;
  // A copy is no error: it returns 0 and is cleared, but its tag is not its own address, so the
  // shared handle stays open.
  EXPECT_EQ(os_thread_release(&copy), 0);
  EXPECT_EQ(copy.handle, nullptr);
  EXPECT_EQ(qbwin::standin::live_objects(), live);
  EXPECT_EQ(os_thread_release(&thread), 0);
  EXPECT_EQ(qbwin::standin::live_objects(), live - 1);
}

TEST_F(thread_test, boost_raises_for_its_duration_and_puts_everything_back) {
  HANDLE self = GetCurrentThread();
  // A level other than Normal, so that an end which always set Normal would be caught.
  ASSERT_TRUE(SetThreadPriority(self, THREAD_PRIORITY_BELOW_NORMAL));
  const long periods = qbwin::standin::timer_periods();

  os_boost_t boost;
  os_boost_begin(&boost);
  EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_TIME_CRITICAL);
  EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), HIGH_PRIORITY_CLASS);
  // Each running boost holds one timer period request, and the end must give it back.
  EXPECT_EQ(qbwin::standin::timer_periods(), periods + 1);
  EXPECT_EQ(boost.thread_priority, THREAD_PRIORITY_BELOW_NORMAL);
  EXPECT_EQ(boost.process_class, NORMAL_PRIORITY_CLASS);
  os_boost_end(&boost);

  EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_BELOW_NORMAL);
  EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), NORMAL_PRIORITY_CLASS);
  EXPECT_EQ(qbwin::standin::timer_periods(), periods);
  // Later tests run on this same thread and expect it at Normal.
  SetThreadPriority(self, THREAD_PRIORITY_NORMAL);
}

// Where the process was put, read before any test moves the main thread.
const int process_start_nice = getpriority(PRIO_PROCESS, 0);

// The nice value the kernel runs a thread at, from its stat line: the
// 19th field, the 17th after the command name's closing parenthesis.
int kernel_nice_of(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name may itself contain spaces and parentheses, so the fields are counted from the
  // last closing one.
  const auto close = line.rfind(')');
  // 99 lies outside the nice range of -20 to 19 and so stands for a value that could not be read.
  if (close == std::string::npos) return 99;
  // Skipping the parenthesis and the space after it makes the state, field 3, the first one read;
  // the 17th read is then field 19. A line that is too short fails the stream and gives 99.
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  for (int i = 0; i < 17 && fields >> field; ++i) {
  }
  return fields ? std::stoi(field) : 99;
}

// Raises the kernel has allowed once are carried out only where a boosted
// thread blocks: a boost around work that does not block asks nothing.
TEST_F(thread_test, a_boost_that_does_not_block_makes_no_kernel_call) {
  const int nice_before = kernel_nice_of(gettid());
  os_boost_t boost;
  os_boost_begin(&boost); // the first raise is tried for real
  os_boost_end(&boost);
  // Read after the first boost, whose raise really reaches the kernel, so that the rounds below
  // must add nothing.
  const unsigned long calls = qbwin::standin::priority_calls();
  for (int i = 0; i < 1000; ++i) {
    os_boost_begin(&boost);
    os_spinlock_t lock;
    ASSERT_EQ(os_spinlock_create(&lock), 0);
    // No other thread knows this lock, so taking it never blocks and the raise stays pending.
    os_spinlock_lock(&lock);
    os_spinlock_unlock(&lock);
    os_spinlock_destroy(&lock);
    // The platform layer reports the raised level even though the kernel has not been asked for
    // it.
    ASSERT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_TIME_CRITICAL);
    os_boost_end(&boost);
  }
  EXPECT_EQ(qbwin::standin::priority_calls(), calls);
  EXPECT_EQ(kernel_nice_of(gettid()), nice_before);
}

TEST_F(thread_test, a_boosted_thread_waits_at_the_raised_nice_value) {
  bool may_raise = false;
  qbtest::within("a thread's try to lower its nice value", STEP_LIMIT, [&] {
    // Tried on a short-lived thread, because a nice value that was lowered would otherwise stay
    // with the test's own thread.
    std::thread([&] {
      const id_t self = static_cast<id_t>(gettid());
      may_raise = setpriority(PRIO_PROCESS, self, getpriority(PRIO_PROCESS, self) - 1) == 0;
    }).join();
  });
  if (!may_raise) GTEST_SKIP() << "needs the right to lower nice values";
  // High class, time-critical level: base 15, 7 below where the process
  // was put.
  const int raised = std::max(process_start_nice - 7, -20);
  os_event_t event;
  os_event_create(&event);
  ASSERT_NE(event.handle, nullptr);
  std::atomic<pid_t> tid{0};
  std::atomic<int> nice_after{99};
  std::thread waiter([&] {
    os_boost_t boost;
    // Once raised and put back, so that the next raise waits in memory.
    os_boost_begin(&boost);
    os_boost_end(&boost);
    os_boost_begin(&boost);
    // Published only after the second begin, so the poll below cannot mistake the first raise for
    // the one made by the wait.
    tid = gettid();
    os_event_wait(&event, os_time_ms_to_ticks(10000));
    os_boost_end(&boost);
    nice_after = kernel_nice_of(gettid());
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int seen = 99;
  while (std::chrono::steady_clock::now() < until) {
    // The raise is carried out only once the waiter blocks, so early readings may still show the
    // old value. The last one stays in seen for the check after the join.
    if (tid != 0 && (seen = kernel_nice_of(tid)) == raised) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Resumed whether or not the raise was seen, so that the waiter ends and is joined before any
  // result is checked.
  os_event_resume(&event);
  qbtest::within("the boosted waiter to end once resumed", STEP_LIMIT, [&] { waiter.join(); });
  os_event_destroy(&event);
  EXPECT_EQ(seen, raised);
  EXPECT_EQ(nice_after, raised + 7) << "the boost's end reaches the kernel at once";
}

// A thread that begins a boost, says so, and ends it when told.
struct boosted_thread {
  // Both semaphores start empty and are used once each. start() returns only when the boost is
  // running and end() only when it is over, so a caller can check the process class straight after
  // either.
  std::binary_semaphore begun{0};
  std::binary_semaphore release{0};
  // Every start() needs its end(): destroying a std::thread that was not joined terminates the
  // program.
  std::thread thread;

  void start() {
    // Captures this, so the object must stay where it is until end() has joined the thread.
    thread = std::thread([this] {
      os_boost_t boost;
      os_boost_begin(&boost);
      begun.release();
      release.acquire();
      os_boost_end(&boost);
    });
    qbtest::within("the boosted thread to begin its boost", STEP_LIMIT, [&] { begun.acquire(); });
  }
  void end() {
    release.release();
    qbtest::within("the boosted thread to end its boost", STEP_LIMIT, [&] { thread.join(); });
  }
};

TEST_F(thread_test, overlapping_boosts_put_back_the_class_the_first_one_found) {
  HANDLE process = GetCurrentProcess();
  // Neither Normal nor High, so putting back a fixed class or the one the second boost found would
  // both show.
  ASSERT_TRUE(SetPriorityClass(process, ABOVE_NORMAL_PRIORITY_CLASS));
  // The second boost finds the class already High. When the first ends first, the last one running
  // must still put back Above Normal, which only the first one saw.
  for (const bool first_ends_first : {true, false}) {
    SCOPED_TRACE(first_ends_first ? "first ends first" : "first ends last");
    boosted_thread a;
    boosted_thread b;
    a.start();
    EXPECT_EQ(GetPriorityClass(process), HIGH_PRIORITY_CLASS);
    b.start();
    (first_ends_first ? a : b).end();
    // One boost still runs: the class stays High.
    EXPECT_EQ(GetPriorityClass(process), HIGH_PRIORITY_CLASS);
    (first_ends_first ? b : a).end();
    EXPECT_EQ(GetPriorityClass(process), ABOVE_NORMAL_PRIORITY_CLASS);
  }
  SetPriorityClass(process, NORMAL_PRIORITY_CLASS);
}

TEST_F(thread_test, many_threads_boosting_leave_the_class_as_they_found_it) {
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 400;
  HANDLE process = GetCurrentProcess();
  ASSERT_EQ(GetPriorityClass(process), NORMAL_PRIORITY_CLASS);
  std::atomic<int> not_high{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < ROUNDS; ++round) {
        os_boost_t boost;
        os_boost_begin(&boost);
        // Other threads begin and end boosts at the same moment, but between this thread's own
        // begin and end the class must read High. Misses are counted here and checked once after
        // the join.
        if (GetPriorityClass(process) != HIGH_PRIORITY_CLASS) not_high.fetch_add(1);
        // Shifts the yields from thread to thread: thread 0 yields in rounds 0, 7 and 14, thread 1
        // in rounds 6 and 13.
        if ((round + t) % 7 == 0) std::this_thread::yield();
        os_boost_end(&boost);
      }
    });
  qbtest::within("the boosting threads to end", STEP_LIMIT, [&] {
    for (auto &thread : threads)
      thread.join();
  });
  EXPECT_EQ(not_high.load(), 0);
  EXPECT_EQ(GetPriorityClass(process), NORMAL_PRIORITY_CLASS);
}

TEST_F(thread_test, threads_created_from_many_threads_all_start) {
  constexpr int CREATORS = 6;
  constexpr int EACH = 10;
  const long live = qbwin::standin::live_objects();
  // Shared by all 60 threads, so its call count shows whether each one ran its function exactly
  // once.
  probe p;
  std::vector<std::thread> creators;
  std::atomic<int> failures{0};
  for (int c = 0; c < CREATORS; ++c)
    creators.emplace_back([&] {
      for (int i = 0; i < EACH; ++i) {
        os_thread_t thread;
        if (os_thread_create(&thread, probe_run, &p) != 0 || thread.tag != &thread) {
          failures.fetch_add(1);
          // A failed create leaves nothing to wait for or release.
          continue;
        }
        // Waiting before the release makes sure the function has finished with the shared probe.
        WaitForSingleObject(thread.handle, INFINITE);
        os_thread_release(&thread);
      }
    });
  // Each creator waits for its threads without a limit: this bounds them.
  qbtest::within("the creators and the threads they started to end", STEP_LIMIT, [&] {
    for (auto &creator : creators)
      creator.join();
  });
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(p.calls.load(), CREATORS * EACH);
  EXPECT_EQ(qbwin::standin::live_objects(), live);
  // The new threads' boosts overlap in no fixed order, yet the last to end must leave the class at
  // Normal.
  EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), NORMAL_PRIORITY_CLASS);
}

// ---- time ------------------------------------------------------------------------

TEST(time_test, stamps_and_conversions_on_the_nanosecond_counter) {
  os_time_start(); // the stand-in's counter runs at 1e9 ticks per second
  os_time_now(nullptr);
  std::int64_t first = -1;
  std::int64_t second = -1;
  os_time_now(&first);
  os_time_now(&second);
  EXPECT_GE(first, 0);
  EXPECT_GE(second, first);

  // 1e9 ticks per second divided by 1000 gives 1,000,000 ticks per millisecond.
  EXPECT_EQ(os_time_ms_to_ticks(1), 1000000);
  EXPECT_EQ(os_time_ms_to_ticks(-250), -250000000);
  // Rounds to the nearest millisecond by adding half of one, 500,000 ticks: 1,499,999 becomes
  // 1,999,999 and gives 1, while 1,500,000 becomes 2,000,000 and gives 2.
  EXPECT_EQ(os_time_ticks_to_ms(1499999), 1);
  EXPECT_EQ(os_time_ticks_to_ms(1500000), 2);
  const std::int64_t a = 1000;
  const std::int64_t b = 3500000 + 1000;
  EXPECT_EQ(os_time_elapsed_ms(&a, &b), 4);
  // The order of the stamps does not matter. The gap of 3,500,000 ticks is 3.5 ms and rounds up to
  // 4 either way.
  EXPECT_EQ(os_time_elapsed_ms(&b, &a), 4);
  EXPECT_EQ(os_time_elapsed_ms(&a, &a), 0);
  // With either stamp missing there is no gap to measure, and the result is 0.
  EXPECT_EQ(os_time_elapsed_ms(nullptr, &b), 0);
  EXPECT_EQ(os_time_elapsed_ms(&a, nullptr), 0);
}

} // namespace
