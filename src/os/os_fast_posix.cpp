// The user-mode paths, off by default here: the stand-in's objects take and
// hand over without a system call themselves, and apply a thread's priority
// and timer period only when the thread is about to block, so the OS layer
// calls them straight and every call of theirs stays visible to the suites.
#include <atomic>
#include <mutex>
#include <set>

#include "os/os.h"

extern const bool OS_FAST_DEFAULT = false;

namespace {

std::atomic<DWORD> ids_given{0};
std::mutex alive_lock;
std::set<DWORD> alive; // ids whose threads have not ended

// A thread's id, given at its first look and taken off the list of live
// ones when the thread ends, as a Windows thread's handle is signalled.
struct own_id_t {
  DWORD id = 0;
  ~own_id_t() {
    if (id == 0) return;
    const std::lock_guard<std::mutex> hold(alive_lock);
    alive.erase(id);
  }
};
thread_local own_id_t own_id;

} // namespace

// Ids of the library's own, never given twice in a process's life.
DWORD os_thread_self_id() {
  if (own_id.id == 0) {
    const DWORD id = ids_given.fetch_add(1, std::memory_order_relaxed) + 1;
    const std::lock_guard<std::mutex> hold(alive_lock);
    alive.insert(id);
    own_id.id = id;
  }
  return own_id.id;
}

bool os_thread_id_alive(DWORD id) {
  const std::lock_guard<std::mutex> hold(alive_lock);
  return alive.count(id) != 0;
}
