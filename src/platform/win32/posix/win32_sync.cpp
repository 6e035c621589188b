// Semaphores, mutexes and events. The waits are in win32_objects.cpp.
//
// A mutex belongs to the thread that holds it: that thread may take it
// again and must release it as often. Each thread keeps the mutexes it owns
// in a list threaded through the objects; when the thread ends, the ones it
// still holds are handed on as abandoned, so the next waiter gets
// WAIT_ABANDONED and owns the mutex.
//
// A semaphore's count and a mutex's owner change by atomic operations alone,
// so a take and a release that meet no sleeper make no system call and take
// no lock. A wait that finds the object taken spins for a moment (long
// enough for a few holders of a board's lock in turn, far shorter than a
// sleep and a wake-up) and only then sleeps on the object's condition
// variable. Sleeper and releaser meet in Dekker's fashion, every access
// sequentially consistent: the sleeper counts itself in `waiters` (under the
// object's lock) and then looks at the count or owner once more; the
// releaser gives the count or owner back and then reads `waiters`, and
// takes the lock to wake one only when it is not 0, no thread spins (that
// one will take what was given back, or look once more before it sleeps;
// unless the sleepers have slept too long for that) and no wake-up is on
// its way already (`waking`, cleared by the sleeper it
// woke): a wake-up takes far longer than a holder's turn, and one per
// release would cost every release the lock and a system call while the
// woken thread is still on its way.
#include <time.h>

#include "platform/win32/posix/win32_kernel.h"
#include "platform/win32/win32_spin.h"

namespace qbwin {
namespace kernel {

namespace {

// The rest of taking a mutex that the calling thread has just become owner
// of. Only the owner touches a mutex's list links, so the list needs no lock
// of its own.
void mutex_owned(kobject *o, thread_block &t) {
  o->recursion = 1;
  object_ref(o);
  o->own_prev = nullptr;
  o->own_next = t.owned;
  if (t.owned != nullptr) t.owned->own_prev = o;
  t.owned = o;
}

// How long a release leaves the sleepers asleep for a spinner's sake: at
// least one is woken once they have slept this long, so that a thread that
// sleeps on an object that spinners keep taking is not left there.
constexpr long kSleeperPatienceNs = 1000000;

bool looks_free(const kobject *o, kind k) {
  return k == kind::semaphore ? o->count.load(std::memory_order_relaxed) > 0
                              : o->owner.load(std::memory_order_relaxed) == nullptr;
}

} // namespace

void mutex_take(kobject *o) {
  thread_block &t = me();
  o->owner.store(&t);
  mutex_owned(o, t);
}

bool sync_try_take(kobject *o, kind k, DWORD *result) {
  if (k == kind::semaphore) {
    LONG c = o->count.load(std::memory_order_relaxed);
    while (c > 0)
      if (o->count.compare_exchange_weak(c, c - 1)) {
        *result = WAIT_OBJECT_0;
        return true;
      }
    return false;
  }
  thread_block &t = me();
  thread_block *owner = o->owner.load(std::memory_order_relaxed);
  if (owner == &t) {
    ++o->recursion;
    *result = WAIT_OBJECT_0;
    return true;
  }
  if (owner != nullptr || !o->owner.compare_exchange_strong(owner, &t)) return false;
  mutex_owned(o, t);
  // Set before the dead owner's thread let go, so seen by whoever took it.
  const bool abandoned =
      o->abandoned.load(std::memory_order_relaxed) && o->abandoned.exchange(false);
  *result = abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
  return true;
}

long sync_now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000L + t.tv_nsec;
}

bool sync_spin(kobject *o, kind k, DWORD *result) {
  o->spinners.fetch_add(1);
  // Only reads while it is taken: the spinners do not pull the holder's line
  // away from it.
  const bool taken = qb_spin::spin(
      [o, k, result] { return looks_free(o, k) && sync_try_take(o, k, result); },
      [o, k] { return o->tag.load(std::memory_order_relaxed) != static_cast<std::uint32_t>(k); });
  // Before the sleeper's last look, so that a release that saw this spinner
  // and woke nobody is seen by that look.
  o->spinners.fetch_sub(1);
  return taken;
}

namespace {

// Wakes one sleeper, or all, if any sleeps: a release that meets none takes
// no lock.
void sleepers_wake(kobject *o, bool all) {
  if (o->waiters.load() == 0) return;
  // Only where one taker uses what one release gives back (a mutex, or a
  // semaphore of one unit): with more units a spinner or the woken sleeper
  // takes one, and a second sleeper must be woken for the next.
  const bool one_unit = o->maximum <= 1;
  if (!all && one_unit && o->spinners.load() != 0 &&
      sync_now_ns() - o->asleep_since.load(std::memory_order_relaxed) < kSleeperPatienceNs)
    return;
  if (!all && one_unit && o->waking.exchange(true)) return;
  pthread_mutex_lock(&o->lock);
  // Nobody left to wake (each sleeper found what it waited for): no
  // wake-up is on its way.
  if (o->waiters.load() == 0) o->waking.store(false);
  object_wake(o, all);
  pthread_mutex_unlock(&o->lock);
}

void owned_unlink(thread_block &t, kobject *o) {
  if (o->own_prev != nullptr)
    o->own_prev->own_next = o->own_next;
  else
    t.owned = o->own_next;
  if (o->own_next != nullptr) o->own_next->own_prev = o->own_prev;
  o->own_prev = nullptr;
  o->own_next = nullptr;
}

} // namespace

void mutexes_abandon() {
  thread_block &t = me();
  while (kobject *o = t.owned) {
    pthread_mutex_lock(&o->lock);
    owned_unlink(t, o);
    o->recursion = 0;
    const bool open = o->tag.load(std::memory_order_acquire) != 0;
    if (open) o->abandoned.store(true);
    o->owner.store(nullptr);
    if (open) object_wake(o, false);
    pthread_mutex_unlock(&o->lock);
    object_unref(o);
  }
}

} // namespace kernel

using namespace kernel;

// What every Create refuses before it makes an object: a planned failure,
// and a name (named objects are not supported).
static bool create_refused(hook which, LPCSTR name) {
  DWORD error;
  if (fault(which, &error)) {
    set_error(error);
    return true;
  }
  if (name != nullptr) {
    set_error(ERROR_NOT_SUPPORTED);
    return true;
  }
  return false;
}

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG initial, LONG maximum, LPCSTR name) {
  if (create_refused(hook::CreateSemaphoreA, name)) return nullptr;
  if (maximum < 1 || initial < 0 || initial > maximum) {
    set_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  kobject *o = object_new();
  if (o == nullptr) return nullptr;
  o->count = initial;
  o->maximum = maximum;
  set_error(ERROR_SUCCESS);
  return object_publish(o, kind::semaphore);
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG count, LPLONG previous) {
  DWORD error;
  if (fault(hook::ReleaseSemaphore, &error)) {
    set_error(error);
    return FALSE;
  }
  kobject *o = object_find(semaphore, kind::semaphore);
  if (o == nullptr) return FALSE;
  if (count < 1) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (o->tag.load(std::memory_order_acquire) != static_cast<std::uint32_t>(kind::semaphore)) {
    set_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  LONG before = o->count.load(std::memory_order_relaxed);
  do {
    // Past the maximum nothing changes, as on Windows.
    if (count > o->maximum - before) {
      set_error(ERROR_TOO_MANY_POSTS);
      return FALSE;
    }
  } while (!o->count.compare_exchange_weak(before, before + count));
  sleepers_wake(o, count > 1);
  if (previous != nullptr) *previous = before;
  return TRUE;
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initial_owner, LPCSTR name) {
  if (create_refused(hook::CreateMutexA, name)) return nullptr;
  kobject *o = object_new();
  if (o == nullptr) return nullptr;
  if (initial_owner) {
    pthread_mutex_lock(&o->lock);
    mutex_take(o);
    pthread_mutex_unlock(&o->lock);
  }
  set_error(ERROR_SUCCESS);
  return object_publish(o, kind::mutex);
}

BOOL ReleaseMutex(HANDLE mutex) {
  DWORD error;
  if (fault(hook::ReleaseMutex, &error)) {
    set_error(error);
    return FALSE;
  }
  kobject *o = object_find(mutex, kind::mutex);
  if (o == nullptr) return FALSE;
  if (o->tag.load(std::memory_order_acquire) != static_cast<std::uint32_t>(kind::mutex)) {
    set_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  thread_block &t = me();
  if (o->owner.load(std::memory_order_relaxed) != &t) {
    set_error(ERROR_NOT_OWNER);
    return FALSE;
  }
  if (--o->recursion > 0) return TRUE;
  owned_unlink(t, o);
  o->owner.store(nullptr);
  sleepers_wake(o, false);
  object_unref(o); // the owner's reference
  return TRUE;
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCSTR name) {
  if (create_refused(hook::CreateEventA, name)) return nullptr;
  kobject *o = object_new();
  if (o == nullptr) return nullptr;
  o->manual = manual_reset != FALSE;
  o->signalled = initial_state != FALSE;
  set_error(ERROR_SUCCESS);
  return object_publish(o, kind::event);
}

namespace {

BOOL event_set(HANDLE event, hook h, bool signalled) {
  DWORD error;
  if (fault(h, &error)) {
    set_error(error);
    return FALSE;
  }
  kobject *o = object_find(event, kind::event);
  if (o == nullptr) return FALSE;
  pthread_mutex_lock(&o->lock);
  if (o->tag.load(std::memory_order_acquire) != static_cast<std::uint32_t>(kind::event)) {
    pthread_mutex_unlock(&o->lock);
    set_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  o->signalled = signalled;
  // A manual-reset event releases every waiter, an auto-reset one just one.
  if (signalled) object_wake(o, o->manual);
  pthread_mutex_unlock(&o->lock);
  return TRUE;
}

} // namespace

BOOL SetEvent(HANDLE event) {
  return event_set(event, hook::SetEvent, true);
}

BOOL ResetEvent(HANDLE event) {
  return event_set(event, hook::ResetEvent, false);
}

} // namespace qbwin
