// Windows has no fork: no lock of the PLX layer is taken for one.
#include "platform/plx/plx_backend.h"

const plx_fork_lock plx_fork_locks[] = {{nullptr, nullptr, nullptr}};
const int plx_fork_lock_count = 0;
