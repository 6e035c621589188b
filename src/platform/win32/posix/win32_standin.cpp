// Fault plans: tests make the next calls of a named function fail with an
// error of their choice, to reach the failure paths of the code above the
// stand-in. Calls check one flag while no plan exists; a plan is a pair of
// atomics, so even the planned path takes no lock.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <mutex>

#include "platform/win32/posix/win32_kernel.h"

namespace qbwin {
namespace kernel {

std::atomic<bool> any_plan{false};

namespace {

constexpr std::size_t kHooks = static_cast<std::size_t>(hook::count_);

// In the order of enum hook.
constexpr std::array<const char *, kHooks> kNames{
    "CreateSemaphoreA",
    "ReleaseSemaphore",
    "CreateMutexA",
    "ReleaseMutex",
    "CreateEventA",
    "SetEvent",
    "ResetEvent",
    "WaitForSingleObject",
    "CloseHandle",
    "timeBeginPeriod",
    "timeEndPeriod",
    "GetThreadPriority",
    "SetThreadPriority",
    "GetPriorityClass",
    "SetPriorityClass",
    "_beginthreadex",
    "GetExitCodeThread",
    "QueryPerformanceFrequency",
    "QueryPerformanceCounter",
    "GetCurrentDirectoryA",
    "GetEnvironmentVariableA",
    "GetModuleFileNameA",
    "GetModuleHandleA",
    "GetProcAddress",
    "IsWow64Process",
};
static_assert(kNames.size() == kHooks);

struct plan {
  std::atomic<int> remaining{0}; // calls still to fail; -1: all
  std::atomic<DWORD> error{0};
};

std::array<plan, kHooks> plans;
std::mutex plans_edit; // between fail() and reset_failures() only

void any_plan_update() {
  bool any = false;
  for (const plan &p : plans)
    any = any || p.remaining.load(std::memory_order_relaxed) != 0;
  any_plan.store(any, std::memory_order_release);
}

} // namespace

bool fault_slow(hook h, DWORD *error) {
  plan &p = plans[static_cast<std::size_t>(h)];
  int n = p.remaining.load(std::memory_order_acquire);
  while (n != 0) {
    if (n < 0 || p.remaining.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
      *error = p.error.load(std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

} // namespace kernel

using namespace kernel;

void standin::fail(const char *function, int count, DWORD error) {
  std::size_t i = 0;
  while (i < kHooks && (function == nullptr || strcmp(kNames[i], function) != 0))
    ++i;
  if (i == kHooks) {
    // A misspelt name would make a test pass without failing anything.
    fprintf(stderr, "qbwin::standin::fail: \"%s\" has no fail plan\n",
            function != nullptr ? function : "(null)");
    abort();
  }
  std::lock_guard<std::mutex> hold(plans_edit);
  plans[i].error.store(error, std::memory_order_relaxed);
  plans[i].remaining.store(count < 0 ? -1 : count, std::memory_order_release);
  any_plan_update();
}

void standin::reset_failures() {
  std::lock_guard<std::mutex> hold(plans_edit);
  for (plan &p : plans)
    p.remaining.store(0, std::memory_order_relaxed);
  any_plan_update();
}

// A fault plan is edited at most while objects are made: the plans first.
bool standin::fork_try_lock() {
  if (!plans_edit.try_lock()) return false;
  if (kernel::pool_fork_try_lock()) return true;
  plans_edit.unlock();
  return false;
}

void standin::fork_unlock() {
  kernel::pool_fork_unlock();
  plans_edit.unlock();
}

void standin::fork_renew() {
  kernel::pool_fork_renew();
}

} // namespace qbwin
