// The library's locks across a fork. A thread of the parent may hold any of
// them at the moment another forks; in the child that thread does not
// exist, and a lock it held would stay taken for ever: the child's exit (the
// unload, the simulator's and the stand-in's teardown) would hang on it, and
// so would a load in the child. So the forking thread takes them all before
// the fork, each layer's at once or none, in this order (the order in which
// they nest):
//   1. the lock of the process class's raise (os_thread);
//   2. the PLX layer's: the attach lock, the backends' and the driver core's
//      table locks, the fault plans' and the reports' locks (plx_api);
//   3. the log's output semaphore (os_log);
//   4. the stand-in's fault plans' and object pool's locks.
// A layer whose lock is taken lets go of all of its own and waits a moment
// before it tries again, from the first layer: the forking thread never
// waits for one lock while holding another, so no order of another thread's
// takes can lock it out. Parent and child give them back in the reverse
// order.
//
// The locks of single records (a simulated or real device's, each kernel
// object's of the stand-in) are not taken: they are many, and only the
// parent's threads use them. The child makes them anew before it gives back
// the others, so that its teardown finds them free too. The board's own
// locks are such kernel objects: a board in use at the fork is the
// parent's, and the child's calls on it answer -ENODEV.
#include <sched.h>

#include "os/os.h"

namespace {

struct fork_layer {
  bool (*try_lock)();
  void (*unlock)();
};

constexpr fork_layer FORK_LAYERS[] = {
    {os_boost_fork_try_lock, os_boost_fork_unlock},
    {plx_fork_try_lock, plx_fork_unlock},
    {os_log_fork_try_lock, os_log_fork_unlock},
    {qbwin::standin::fork_try_lock, qbwin::standin::fork_unlock},
};
constexpr int FORK_LAYER_COUNT = sizeof FORK_LAYERS / sizeof FORK_LAYERS[0];

void _fork_unlock_all() {
  for (int i = FORK_LAYER_COUNT; i > 0; --i)
    FORK_LAYERS[i - 1].unlock();
}

} // namespace

void os_fork_prepare() {
  for (;;) {
    int taken = 0;
    while (taken < FORK_LAYER_COUNT && FORK_LAYERS[taken].try_lock())
      ++taken;
    if (taken == FORK_LAYER_COUNT) return;
    while (taken > 0)
      FORK_LAYERS[--taken].unlock();
    sched_yield();
  }
}

void os_fork_parent() {
  _fork_unlock_all();
}

void os_fork_child() {
  plx_fork_renew();
  qbwin::standin::fork_renew();
  _fork_unlock_all();
}
