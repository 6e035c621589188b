// The PLX layer's process-wide locks below the attach lock, for the fork:
// every backend's and the driver core's, whichever backend is attached.
#include "platform/plx/plx_backend.h"

const plx_fork_lock plx_fork_locks[] = {
    {sim_fork_try_lock, sim_fork_unlock, sim_fork_renew},
    {plx9056_fork_try_lock, plx9056_fork_unlock, plx9056_fork_renew},
    {sdk_fork_try_lock, sdk_fork_unlock, sdk_fork_renew},
    {vfio_fork_try_lock, vfio_fork_unlock, nullptr},
};
const int plx_fork_lock_count = sizeof plx_fork_locks / sizeof plx_fork_locks[0];
