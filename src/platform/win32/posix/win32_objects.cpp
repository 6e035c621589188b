// Kernel objects behind handles, CloseHandle, WaitForSingleObject and the
// thread-local last error.
//
// Objects come from slabs mapped once and kept while the library is loaded,
// so a handle is checked without a lock: find the slab it points into, check
// it points at the start of a slot, read the slot's tag. A slot goes back to
// the free list only when nothing refers to it any more (its handle, the
// thread it stands for, the thread that owns it as a mutex, a blocked
// waiter); until then a closed slot keeps tag 0 and every call on it fails
// with ERROR_INVALID_HANDLE.
#include <errno.h>
#include <sys/mman.h>
#include <time.h>

#include <cstddef>
#include <mutex>
#include <new>

#include "platform/win32/posix/win32_kernel.h"

namespace qbwin {
namespace kernel {

namespace {

constexpr int kSlabs = 20;
constexpr std::size_t kFirstSlab = 64; // slots in slab 0; each slab doubles
constexpr std::size_t slab_slots(int i) {
  return kFirstSlab << i;
}

static_assert(sizeof(kobject) % alignof(kobject) == 0);
static_assert(alignof(kobject) == 64, "one cache line per object at least");
static_assert(offsetof(kobject, abandoned) < 64, "a take and a release touch one cache line");

// Slabs are published in order and never move, so lookups read them
// without the pool lock.
std::atomic<kobject *> slabs[kSlabs];

// Creation and freeing only; no wait, signal or release takes it.
std::mutex pool_lock;
kobject *free_list;
int slab_count;
long slots_in_use;
std::atomic<long> live{0};

bool slab_grow() {
  if (slab_count == kSlabs) return false;
  const std::size_t n = slab_slots(slab_count);
  void *memory = mmap(nullptr, n * sizeof(kobject), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return false;
  auto *slab = static_cast<kobject *>(memory);
  pthread_condattr_t monotonic;
  pthread_condattr_init(&monotonic);
  pthread_condattr_setclock(&monotonic, CLOCK_MONOTONIC);
  for (std::size_t i = 0; i < n; ++i) {
    kobject *o = new (&slab[i]) kobject{};
    pthread_mutex_init(&o->lock, nullptr);
    pthread_cond_init(&o->cond, &monotonic);
    o->free_next = i + 1 < n ? &slab[i + 1] : free_list;
  }
  pthread_condattr_destroy(&monotonic);
  free_list = &slab[0];
  slabs[slab_count].store(slab, std::memory_order_release);
  ++slab_count;
  return true;
}

void pool_put(kobject *o) {
  std::lock_guard<std::mutex> hold(pool_lock);
  o->free_next = free_list;
  free_list = o;
  --slots_in_use;
}

// The slot a handle points at, or null when it points at none.
kobject *slot_of(HANDLE handle) {
  const auto p = reinterpret_cast<std::uintptr_t>(handle);
  for (int i = 0; i < kSlabs; ++i) {
    kobject *slab = slabs[i].load(std::memory_order_acquire);
    if (slab == nullptr) break;
    const std::uintptr_t offset = p - reinterpret_cast<std::uintptr_t>(slab);
    if (offset < slab_slots(i) * sizeof(kobject)) {
      if (offset % sizeof(kobject) != 0) return nullptr;
      return slab + offset / sizeof(kobject);
    }
  }
  return nullptr;
}

// At unload (dlclose or exit), after everything else of the library has
// run down (its own detach runs as an ordinary destructor, earlier): the
// stand-in's threads are let out, and the slabs go back to the system when
// no slot is in use; otherwise they stay mapped for whoever still holds one.
__attribute__((destructor(101))) void standin_unload() {
  threads_unload();
  std::lock_guard<std::mutex> hold(pool_lock);
  if (slots_in_use != 0) return;
  for (int i = slab_count - 1; i >= 0; --i) {
    kobject *slab = slabs[i].load(std::memory_order_relaxed);
    for (std::size_t k = 0; k < slab_slots(i); ++k) {
      pthread_cond_destroy(&slab[k].cond);
      pthread_mutex_destroy(&slab[k].lock);
    }
    slabs[i].store(nullptr, std::memory_order_relaxed);
    munmap(slab, slab_slots(i) * sizeof(kobject));
  }
  slab_count = 0;
  free_list = nullptr;
}

timespec deadline_after(DWORD milliseconds) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += milliseconds / 1000;
  t.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

// Takes the object for the calling thread if it is signalled; the result
// is what the wait answers then.
bool try_acquire(kobject *o, kind k, DWORD *result) {
  switch (k) {
  case kind::semaphore:
  case kind::mutex:
    return sync_try_take(o, k, result);
  case kind::event:
    if (!o->signalled) return false;
    if (!o->manual) o->signalled = false;
    *result = WAIT_OBJECT_0;
    return true;
  case kind::thread:
    if (!o->ended) return false;
    *result = WAIT_OBJECT_0;
    return true;
  case kind::none:
    break;
  }
  return false;
}

} // namespace

bool pool_fork_try_lock() {
  return pool_lock.try_lock();
}

void pool_fork_unlock() {
  pool_lock.unlock();
}

// In the child, whose only thread holds none of them: every object's lock
// and condition variable made anew, since another thread of the parent may
// have held the one or slept on the other at the fork.
void pool_fork_renew() {
  pthread_condattr_t monotonic;
  pthread_condattr_init(&monotonic);
  pthread_condattr_setclock(&monotonic, CLOCK_MONOTONIC);
  for (int i = 0; i < slab_count; ++i) {
    kobject *slab = slabs[i].load(std::memory_order_relaxed);
    for (std::size_t k = 0; k < slab_slots(i); ++k) {
      pthread_mutex_init(&slab[k].lock, nullptr);
      pthread_cond_init(&slab[k].cond, &monotonic);
      slab[k].waiters.store(0, std::memory_order_relaxed);
      slab[k].spinners.store(0, std::memory_order_relaxed);
      slab[k].waking.store(false, std::memory_order_relaxed);
      slab[k].asleep_since.store(0, std::memory_order_relaxed);
    }
  }
  pthread_condattr_destroy(&monotonic);
}

kobject *object_new() {
  kobject *o;
  {
    std::lock_guard<std::mutex> hold(pool_lock);
    if (free_list == nullptr && !slab_grow()) {
      set_error(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    o = free_list;
    free_list = o->free_next;
    ++slots_in_use;
  }
  // A caller still holding a stale handle may be about to look at the slot;
  // it does so under the slot's lock, and finds the new object or tag 0.
  pthread_mutex_lock(&o->lock);
  o->refs.store(1, std::memory_order_relaxed);
  o->waiters.store(0, std::memory_order_relaxed);
  o->spinners.store(0, std::memory_order_relaxed);
  o->waking.store(false, std::memory_order_relaxed);
  o->asleep_since.store(0, std::memory_order_relaxed);
  o->free_next = nullptr;
  o->count.store(0, std::memory_order_relaxed);
  o->maximum = 0;
  o->owner.store(nullptr, std::memory_order_relaxed);
  o->recursion = 0;
  o->abandoned.store(false, std::memory_order_relaxed);
  o->own_prev = nullptr;
  o->own_next = nullptr;
  o->manual = false;
  o->signalled = false;
  o->ended = false;
  o->exit_code = 0;
  o->start = nullptr;
  o->argument = nullptr;
  o->prio = prio_state{};
  pthread_mutex_unlock(&o->lock);
  return o;
}

HANDLE object_publish(kobject *o, kind k) {
  o->tag.store(static_cast<std::uint32_t>(k), std::memory_order_release);
  live.fetch_add(1, std::memory_order_relaxed);
  return o;
}

void object_discard(kobject *o) {
  o->refs.store(0, std::memory_order_relaxed);
  pool_put(o);
}

kobject *object_find(HANDLE handle, kind k) {
  kobject *o = slot_of(handle);
  if (o == nullptr || o->tag.load(std::memory_order_acquire) != static_cast<std::uint32_t>(k)) {
    set_error(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return o;
}

kobject *object_find_any(HANDLE handle) {
  kobject *o = slot_of(handle);
  if (o == nullptr || o->tag.load(std::memory_order_acquire) == 0) {
    set_error(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return o;
}

void object_ref(kobject *o) {
  o->refs.fetch_add(1, std::memory_order_relaxed);
}

void object_unref(kobject *o) {
  if (o->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) pool_put(o);
}

void object_wake(kobject *o, bool all) {
  if (o->waiters.load() == 0) return;
  if (all)
    pthread_cond_broadcast(&o->cond);
  else
    pthread_cond_signal(&o->cond);
}

DWORD error_from_errno(int e) {
  switch (e) {
  case ENOENT:
    return ERROR_FILE_NOT_FOUND;
  case ENOTDIR:
    return ERROR_PATH_NOT_FOUND;
  case EACCES:
  case EPERM:
    return ERROR_ACCESS_DENIED;
  case ENOMEM:
  case EAGAIN:
    return ERROR_NOT_ENOUGH_MEMORY;
  case EINVAL:
    return ERROR_INVALID_PARAMETER;
  case ERANGE:
  case ENAMETOOLONG:
    return ERROR_FILENAME_EXCED_RANGE;
  default:
    return ERROR_GEN_FAILURE;
  }
}

} // namespace kernel

using namespace kernel;

DWORD GetLastError() {
  return me().last_error;
}

void SetLastError(DWORD code) {
  me().last_error = code;
}

BOOL CloseHandle(HANDLE handle) {
  DWORD error;
  if (fault(hook::CloseHandle, &error)) {
    set_error(error);
    return FALSE;
  }
  // Pseudo handles need no closing.
  if (handle == GetCurrentProcess() || handle == GetCurrentThread()) return TRUE;
  kobject *o = object_find_any(handle);
  if (o == nullptr) return FALSE;
  pthread_mutex_lock(&o->lock);
  if (o->tag.load(std::memory_order_acquire) == 0) {
    pthread_mutex_unlock(&o->lock);
    set_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  o->tag.store(0, std::memory_order_release);
  // Whoever still waits on it learns that the handle went away.
  object_wake(o, true);
  pthread_mutex_unlock(&o->lock);
  live.fetch_sub(1, std::memory_order_relaxed);
  object_unref(o);
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  DWORD error;
  bool report_abandoned = false;
  if (fault(hook::WaitForSingleObject, &error)) {
    if (error == WAIT_TIMEOUT) return WAIT_TIMEOUT;
    if (error == WAIT_ABANDONED)
      report_abandoned = true;
    else {
      set_error(error);
      return WAIT_FAILED;
    }
  }
  kobject *o = object_find_any(handle);
  if (o == nullptr) return WAIT_FAILED;

  DWORD result = WAIT_FAILED;
  // A semaphore or mutex that is free, or comes free while the caller
  // spins, is taken without the object's lock.
  const auto first = static_cast<kind>(o->tag.load(std::memory_order_acquire));
  if ((first == kind::semaphore || first == kind::mutex) &&
      (sync_try_take(o, first, &result) || (milliseconds != 0 && sync_spin(o, first, &result)))) {
    if (report_abandoned && result == WAIT_OBJECT_0) result = WAIT_ABANDONED;
    return result;
  }

  bool blocked = false;
  bool timed_out = false;
  bool have_deadline = false;
  timespec deadline{};
  pthread_mutex_lock(&o->lock);
  for (;;) {
    const auto k = static_cast<kind>(o->tag.load(std::memory_order_acquire));
    if (k == kind::none) {
      set_error(ERROR_INVALID_HANDLE);
      result = WAIT_FAILED;
      break;
    }
    if (try_acquire(o, k, &result)) break;
    if (milliseconds == 0 || timed_out) {
      result = WAIT_TIMEOUT;
      break;
    }
    if (!blocked) {
      // A blocked waiter keeps the slot from being reused under it.
      object_ref(o);
      blocked = true;
      // A raise that waited for this moment reaches the kernel now, with
      // the object unlocked (settling takes the thread's own object's lock,
      // which may be this one); then the object is looked at afresh.
      pthread_mutex_unlock(&o->lock);
      prio_settle();
      pthread_mutex_lock(&o->lock);
      continue;
    }
    // Counted before the last look, so that a release after it wakes us.
    o->waiters.fetch_add(1);
    if (try_acquire(o, k, &result)) {
      o->waiters.fetch_sub(1);
      break;
    }
    if (o->asleep_since.load(std::memory_order_relaxed) == 0)
      o->asleep_since.store(sync_now_ns(), std::memory_order_relaxed);
    if (milliseconds == INFINITE) {
      pthread_cond_wait(&o->cond, &o->lock);
    } else {
      if (!have_deadline) {
        deadline = deadline_after(milliseconds);
        have_deadline = true;
      }
      if (pthread_cond_timedwait(&o->cond, &o->lock, &deadline) == ETIMEDOUT) timed_out = true;
    }
    // Awake: the next release may wake another, and the sleepers left have
    // their patience counted from now.
    o->waking.store(false);
    o->waiters.fetch_sub(1);
    o->asleep_since.store(o->waiters.load() == 0 ? 0 : sync_now_ns(), std::memory_order_relaxed);
  }
  pthread_mutex_unlock(&o->lock);
  if (blocked) object_unref(o);
  if (report_abandoned && result == WAIT_OBJECT_0) result = WAIT_ABANDONED;
  return result;
}

// The pseudo handles are the Win32 call's own numbers.
HANDLE GetCurrentThread() {
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2));
}

HANDLE GetCurrentProcess() {
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
}

long standin::live_objects() {
  return live.load(std::memory_order_relaxed);
}

} // namespace qbwin
