// Thread priorities and the process class: answered from memory, carried
// to the kernel as one nice value per thread, refused raises reported.
//
// Each test runs on a fresh thread, so its nice value and remembered level
// start clean, and puts the process class back to NORMAL.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/win32/win32.h"
#include "support/deadline.h"

namespace {

constexpr DWORD kPatience = 10000;
// Bound for joining a thread whose own waits are bounded by kPatience;
// a test body on a fresh thread may wait several times.
constexpr std::chrono::seconds kJoinLimit{30};
constexpr std::chrono::seconds kBodyLimit{60};

int kernel_nice(pid_t tid) {
  return getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
}

// The nice value the process started with: NORMAL/NORMAL maps to it.
int start_nice() {
  return kernel_nice(getpid());
}

int expected_nice(int delta) {
  return std::clamp(start_nice() + delta, -20, 19);
}

template <class F> void on_fresh_thread(F &&f) {
  qbtest::within("the test body on its fresh thread to end", kBodyLimit,
                 [&] { std::thread(std::forward<F>(f)).join(); });
  SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS);
}

// CAP_SYS_NICE in the calling thread's effective set (capabilities are
// per thread): query, drop, or take back from the permitted set.
enum class cap_op { query, drop, restore };
bool nice_capability(cap_op op) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  const unsigned bit = 1u << CAP_SYS_NICE;
  if (op == cap_op::query) return (data[0].effective & bit) != 0;
  if (op == cap_op::drop) {
    data[0].effective &= ~bit;
  } else {
    if ((data[0].permitted & bit) == 0) return false;
    data[0].effective |= bit;
  }
  return syscall(SYS_capset, &header, data) == 0;
}

// Without CAP_SYS_NICE, RLIMIT_NICE 0 refuses every lower nice value.
struct no_nice_raises {
  rlimit saved{};
  no_nice_raises() {
    getrlimit(RLIMIT_NICE, &saved);
    rlimit zero = saved;
    zero.rlim_cur = 0;
    setrlimit(RLIMIT_NICE, &zero);
  }
  ~no_nice_raises() { setrlimit(RLIMIT_NICE, &saved); }
};

TEST(Priority, PseudoHandles) {
  EXPECT_EQ(GetCurrentThread(), reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2)));
  EXPECT_EQ(GetCurrentProcess(), reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)));
  EXPECT_TRUE(CloseHandle(GetCurrentThread()));
  EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
  EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), NORMAL_PRIORITY_CLASS);
}

TEST(Priority, ClassAndLevelMapToOneNiceValue) {
  if (!nice_capability(cap_op::query)) GTEST_SKIP() << "needs CAP_SYS_NICE to lower nice values";
  struct row {
    DWORD cls;
    int level;
    int delta; // nice value relative to the process's start
  };
  const row rows[] = {
      {NORMAL_PRIORITY_CLASS, THREAD_PRIORITY_NORMAL, 0},
      {NORMAL_PRIORITY_CLASS, THREAD_PRIORITY_LOWEST, 2},
      {NORMAL_PRIORITY_CLASS, THREAD_PRIORITY_BELOW_NORMAL, 1},
      {NORMAL_PRIORITY_CLASS, THREAD_PRIORITY_ABOVE_NORMAL, -1},
      {NORMAL_PRIORITY_CLASS, THREAD_PRIORITY_HIGHEST, -2},
      {NORMAL_PRIORITY_CLASS, THREAD_PRIORITY_IDLE, 7},
      {NORMAL_PRIORITY_CLASS, THREAD_PRIORITY_TIME_CRITICAL, -7},
      {IDLE_PRIORITY_CLASS, THREAD_PRIORITY_NORMAL, 4},
      {IDLE_PRIORITY_CLASS, THREAD_PRIORITY_IDLE, 7},
      {BELOW_NORMAL_PRIORITY_CLASS, THREAD_PRIORITY_LOWEST, 4},
      {ABOVE_NORMAL_PRIORITY_CLASS, THREAD_PRIORITY_HIGHEST, -4},
      {HIGH_PRIORITY_CLASS, THREAD_PRIORITY_NORMAL, -5},
      {HIGH_PRIORITY_CLASS, THREAD_PRIORITY_HIGHEST, -7}, // 13 + 2 saturates at 15
      {HIGH_PRIORITY_CLASS, THREAD_PRIORITY_TIME_CRITICAL, -7},
      {REALTIME_PRIORITY_CLASS, THREAD_PRIORITY_NORMAL, -16},
      {REALTIME_PRIORITY_CLASS, THREAD_PRIORITY_IDLE, -8},
      {REALTIME_PRIORITY_CLASS, THREAD_PRIORITY_TIME_CRITICAL, -23}, // clamped at -20
  };
  on_fresh_thread([&] {
    const pid_t tid = gettid();
    for (const row &r : rows) {
      SCOPED_TRACE(testing::Message()
                   << "class 0x" << std::hex << r.cls << std::dec << " level " << r.level);
      ASSERT_TRUE(SetPriorityClass(GetCurrentProcess(), r.cls));
      ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), r.level));
      EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), r.cls);
      EXPECT_EQ(GetThreadPriority(GetCurrentThread()), r.level);
      EXPECT_EQ(standin::thread_nice(), expected_nice(r.delta));
      Sleep(0); // a raise reaches the kernel where the thread would block
      EXPECT_EQ(kernel_nice(tid), expected_nice(r.delta));
      ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL));
      ASSERT_TRUE(SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS));
    }
    EXPECT_EQ(kernel_nice(tid), expected_nice(0));
  });
}

TEST(Priority, RejectsUnknownLevelsClassesAndHandles) {
  on_fresh_thread([] {
    for (int level : {3, 14, -3, -16, 16}) {
      EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), level)) << level;
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
    for (DWORD cls : {0u, 0x1234u, 0x41u}) {
      EXPECT_FALSE(SetPriorityClass(GetCurrentProcess(), cls)) << cls;
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), NORMAL_PRIORITY_CLASS);

    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(GetThreadPriority(event), THREAD_PRIORITY_ERROR_RETURN);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetThreadPriority(event, THREAD_PRIORITY_NORMAL));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetPriorityClass(GetCurrentThread()), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetPriorityClass(event, HIGH_PRIORITY_CLASS));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(event);
  });
}

// Raises of the nice value are allowed to everyone, so this runs with or
// without CAP_SYS_NICE.
TEST(Priority, KernelIsCalledOnlyWhenTheNiceValueChanges) {
  on_fresh_thread([] {
    const pid_t tid = gettid();
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
    ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL));
    ASSERT_EQ(kernel_nice(tid), expected_nice(1));

    // Moved behind the stand-in's back: it keeps what it applied and does
    // not call the kernel while the mapped value stays the same.
    ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(tid), expected_nice(3)), 0);
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL));
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_BELOW_NORMAL);
    EXPECT_EQ(kernel_nice(tid), expected_nice(3));

    ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE));
    EXPECT_EQ(kernel_nice(tid), expected_nice(7));
    EXPECT_EQ(standin::thread_nice(), expected_nice(7));
  });
}

// A raise the kernel has accepted once waits in memory until the thread
// blocks; a fall reaches the kernel at once.
TEST(Priority, AnAcceptedRaiseReachesTheKernelOnlyWhenTheThreadBlocks) {
  if (!nice_capability(cap_op::query)) GTEST_SKIP() << "needs CAP_SYS_NICE to lower nice values";
  on_fresh_thread([] {
    const pid_t tid = gettid();
    // The first raise to a value is asked of the kernel at once.
    unsigned long calls = standin::priority_calls();
    ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL));
    EXPECT_EQ(kernel_nice(tid), expected_nice(-7));
    ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL));
    EXPECT_EQ(kernel_nice(tid), expected_nice(0));
    EXPECT_EQ(standin::priority_calls(), calls + 2);

    // From then on raises and their undos within what was accepted stay in
    // memory, and the Get calls answer from there.
    calls = standin::priority_calls();
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL));
      ASSERT_TRUE(SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS));
      ASSERT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_TIME_CRITICAL);
      ASSERT_EQ(standin::thread_nice(), expected_nice(-7));
      ASSERT_TRUE(SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS));
      ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST));
      ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL));
    }
    EXPECT_EQ(standin::priority_calls(), calls);
    EXPECT_EQ(kernel_nice(tid), expected_nice(0));

    // A wait that blocks runs at the raised value while it waits: seen
    // from another thread, then the fall comes back at once.
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST));
    EXPECT_EQ(kernel_nice(tid), expected_nice(0));
    std::atomic<int> seen{99};
    std::thread watcher([&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatience);
      while (std::chrono::steady_clock::now() < until && kernel_nice(tid) != expected_nice(-2))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      seen = kernel_nice(tid);
      SetEvent(event);
    });
    EXPECT_EQ(WaitForSingleObject(event, kPatience), WAIT_OBJECT_0);
    qbtest::within("the priority watcher thread to end", kJoinLimit, [&] { watcher.join(); });
    EXPECT_EQ(seen.load(), expected_nice(-2));
    EXPECT_EQ(kernel_nice(tid), expected_nice(-2));
    ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL));
    EXPECT_EQ(kernel_nice(tid), expected_nice(0));

    // A wait that does not block leaves the raise in memory.
    calls = standin::priority_calls();
    ASSERT_TRUE(SetEvent(event));
    ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST));
    EXPECT_EQ(WaitForSingleObject(event, kPatience), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL));
    EXPECT_EQ(standin::priority_calls(), calls);
    CloseHandle(event);
  });
}

TEST(Priority, ClassChangeReachesOtherThreadsAtTheirNextCall) {
  if (!nice_capability(cap_op::query)) GTEST_SKIP() << "needs CAP_SYS_NICE to lower nice values";
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE poke = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::atomic<pid_t> other_tid{0};
  std::atomic<bool> stop{false};
  std::thread other([&] {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
    other_tid = gettid();
    SetEvent(ready);
    while (WaitForSingleObject(poke, kPatience) == WAIT_OBJECT_0 && !stop) {
      GetThreadPriority(GetCurrentThread());
      SetEvent(done);
    }
  });
  on_fresh_thread([&] {
    ASSERT_EQ(WaitForSingleObject(ready, kPatience), WAIT_OBJECT_0);
    const pid_t tid = gettid();
    ASSERT_TRUE(SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS));
    EXPECT_EQ(kernel_nice(tid), expected_nice(-5)) << "the caller at once";
    EXPECT_EQ(kernel_nice(other_tid), expected_nice(0)) << "others later";

    SetEvent(poke);
    ASSERT_EQ(WaitForSingleObject(done, kPatience), WAIT_OBJECT_0);
    EXPECT_EQ(kernel_nice(other_tid), expected_nice(-5));

    ASSERT_TRUE(SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS));
    EXPECT_EQ(kernel_nice(tid), expected_nice(0));
    SetEvent(poke);
    ASSERT_EQ(WaitForSingleObject(done, kPatience), WAIT_OBJECT_0);
    EXPECT_EQ(kernel_nice(other_tid), expected_nice(0));
  });
  stop = true;
  SetEvent(poke);
  qbtest::within("the poked thread to end", kJoinLimit, [&] { other.join(); });
  CloseHandle(ready);
  CloseHandle(poke);
  CloseHandle(done);
}

struct child_gate {
  HANDLE started;
  HANDLE go;
  int nice_at_start;
  int level_at_start;
  int nice_after;
  int level_after;
  int thread_nice_after;
};

unsigned child_reports(void *p) {
  auto *c = static_cast<child_gate *>(p);
  c->nice_at_start = kernel_nice(gettid());
  c->level_at_start = GetThreadPriority(GetCurrentThread());
  SetEvent(c->started);
  WaitForSingleObject(c->go, kPatience);
  c->nice_after = kernel_nice(gettid());
  c->level_after = GetThreadPriority(GetCurrentThread());
  c->thread_nice_after = standin::thread_nice();
  return 0;
}

// The library starts a thread and raises it to HIGHEST from the creator,
// which runs TIME_CRITICAL itself at that moment.
TEST(Priority, CreatorSetsANewThreadsLevel) {
  if (!nice_capability(cap_op::query)) GTEST_SKIP() << "needs CAP_SYS_NICE to lower nice values";
  on_fresh_thread([] {
    ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL));
    child_gate c{CreateEventA(nullptr, TRUE, FALSE, nullptr),
                 CreateEventA(nullptr, TRUE, FALSE, nullptr),
                 0,
                 0,
                 0,
                 0,
                 0};
    HANDLE h = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, child_reports, &c, 0, nullptr));
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(WaitForSingleObject(c.started, kPatience), WAIT_OBJECT_0);
    EXPECT_EQ(c.nice_at_start, expected_nice(0)) << "not the creator's nice value";
    EXPECT_EQ(c.level_at_start, THREAD_PRIORITY_NORMAL);

    ASSERT_TRUE(SetThreadPriority(h, THREAD_PRIORITY_HIGHEST));
    EXPECT_EQ(GetThreadPriority(h), THREAD_PRIORITY_HIGHEST);
    SetEvent(c.go);
    ASSERT_EQ(WaitForSingleObject(h, kPatience), WAIT_OBJECT_0);
    EXPECT_EQ(c.nice_after, expected_nice(-2));
    EXPECT_EQ(c.level_after, THREAD_PRIORITY_HIGHEST);
    EXPECT_EQ(c.thread_nice_after, expected_nice(-2));
    CloseHandle(h);
    CloseHandle(c.started);
    CloseHandle(c.go);
  });
}

TEST(Priority, RefusedRaiseFailsChangesNothingAndIsNotRetried) {
  no_nice_raises limit;
  on_fresh_thread([] {
    const pid_t tid = gettid();
    const bool can_restore = nice_capability(cap_op::query);
    ASSERT_TRUE(nice_capability(cap_op::drop));

    SetLastError(0);
    EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST));
    EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
    EXPECT_EQ(standin::thread_nice(), expected_nice(-2)) << "what it would have been";
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
    EXPECT_EQ(standin::thread_nice(), expected_nice(0)) << "what the normal level maps to";
    EXPECT_EQ(kernel_nice(tid), expected_nice(0));

    EXPECT_FALSE(SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS));
    EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
    EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), NORMAL_PRIORITY_CLASS);

    if (can_restore) {
      // The kernel would now agree, but a refused value is not asked for
      // again on this thread, nor any lower one.
      ASSERT_TRUE(nice_capability(cap_op::restore));
      EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST));
      EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL));
      EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
      EXPECT_EQ(kernel_nice(tid), expected_nice(0));
      ASSERT_TRUE(nice_capability(cap_op::drop));
    }

    // Raising another thread is refused the same way.
    child_gate c{CreateEventA(nullptr, TRUE, FALSE, nullptr),
                 CreateEventA(nullptr, TRUE, FALSE, nullptr),
                 0,
                 0,
                 0,
                 0,
                 0};
    HANDLE h = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, child_reports, &c, 0, nullptr));
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(WaitForSingleObject(c.started, kPatience), WAIT_OBJECT_0);
    EXPECT_FALSE(SetThreadPriority(h, THREAD_PRIORITY_HIGHEST));
    EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
    EXPECT_EQ(GetThreadPriority(h), THREAD_PRIORITY_NORMAL);
    SetEvent(c.go);
    ASSERT_EQ(WaitForSingleObject(h, kPatience), WAIT_OBJECT_0);
    EXPECT_EQ(c.level_after, THREAD_PRIORITY_NORMAL);
    EXPECT_EQ(c.nice_after, expected_nice(0));
    CloseHandle(h);
    CloseHandle(c.started);
    CloseHandle(c.go);

    // A lower priority needs no privilege.
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST));
    EXPECT_EQ(kernel_nice(tid), expected_nice(2));
  });
}

// A raise accepted once is later only remembered; when the kernel refuses
// it where the thread blocks (its limits were lowered meanwhile), the
// accepted range shrinks back to what the thread runs at: the same raise is
// then refused by the call that asks for it, not remembered again.
TEST(Priority, ARaiseRefusedWhereTheThreadBlocksIsNotAcceptedAgain) {
  if (!nice_capability(cap_op::query)) GTEST_SKIP() << "needs CAP_SYS_NICE to lower nice values";
  no_nice_raises limit;
  on_fresh_thread([] {
    const pid_t tid = gettid();
    ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL));
    ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL));
    ASSERT_EQ(kernel_nice(tid), expected_nice(0));

    ASSERT_TRUE(nice_capability(cap_op::drop));
    // Within what was accepted: remembered, no kernel call yet.
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL));
    Sleep(1); // blocks: the raise is tried, and refused
    EXPECT_EQ(kernel_nice(tid), expected_nice(0)) << "the thread runs at what it had";
    ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL));

    const unsigned long calls = standin::priority_calls();
    SetLastError(0);
    EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL));
    EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
    EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST))
        << "nor a raise between what it runs at and what was refused, once it was refused";
    EXPECT_EQ(standin::priority_calls(), calls + 1) << "the lower raise is asked, and refused";
    EXPECT_EQ(kernel_nice(tid), expected_nice(0));
    ASSERT_TRUE(nice_capability(cap_op::restore));
  });
}

} // namespace
