// Windows has no fork: a new process starts from nothing of this one's.
#include "os/os.h"

void os_fork_prepare() {}

void os_fork_parent() {}

void os_fork_child() {}
