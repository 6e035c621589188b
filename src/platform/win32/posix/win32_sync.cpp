// Semaphores, mutexes and events. The waits are in win32_objects.cpp.
//
// A mutex belongs to the thread that holds it: that thread may take it
// again and must release it as often. Each thread keeps the mutexes it owns
// in a list threaded through the objects; when the thread ends, the ones it
// still holds are handed on as abandoned, so the next waiter gets
// WAIT_ABANDONED and owns the mutex.
#include "platform/win32/posix/win32_kernel.h"

namespace qbwin {
namespace kernel {

// Only the owner touches a mutex's list links, always under that mutex's
// lock, so the list needs no lock of its own.
void mutex_take(kobject *o) {
  thread_block &t = me();
  o->owner = &t;
  o->recursion = 1;
  object_ref(o);
  o->own_prev = nullptr;
  o->own_next = t.owned;
  if (t.owned != nullptr) t.owned->own_prev = o;
  t.owned = o;
}

namespace {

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
    o->owner = nullptr;
    o->recursion = 0;
    if (o->tag.load(std::memory_order_acquire) != 0) {
      o->abandoned = true;
      object_wake(o, false);
    }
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
  pthread_mutex_lock(&o->lock);
  if (o->tag.load(std::memory_order_acquire) != static_cast<std::uint32_t>(kind::semaphore)) {
    pthread_mutex_unlock(&o->lock);
    set_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Past the maximum nothing changes, as on Windows.
  if (count > o->maximum - o->count) {
    pthread_mutex_unlock(&o->lock);
    set_error(ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  const LONG before = o->count;
  o->count += count;
  object_wake(o, count > 1);
  pthread_mutex_unlock(&o->lock);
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
  pthread_mutex_lock(&o->lock);
  if (o->tag.load(std::memory_order_acquire) != static_cast<std::uint32_t>(kind::mutex)) {
    pthread_mutex_unlock(&o->lock);
    set_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  thread_block &t = me();
  if (o->owner != &t) {
    pthread_mutex_unlock(&o->lock);
    set_error(ERROR_NOT_OWNER);
    return FALSE;
  }
  if (--o->recursion > 0) {
    pthread_mutex_unlock(&o->lock);
    return TRUE;
  }
  o->owner = nullptr;
  owned_unlink(t, o);
  object_wake(o, false);
  pthread_mutex_unlock(&o->lock);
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
