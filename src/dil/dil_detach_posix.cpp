// Process detach on POSIX: the shared library's destructor, run by dlclose
// or at process exit. Attaching only sets up the fork handlers; the
// application calls quillbeam_dil_init.
#include <pthread.h>

#include "dil/dil.h"

// A child forked while a board is open must neither wait for nor touch what
// the parent's threads hold, and finds every lock of the library free
// (os_fork_posix); glibc drops the handlers when the library is unloaded.
__attribute__((constructor)) static void dil_process_attach() {
  pthread_atfork(dil_fork_prepare, dil_fork_parent, dil_fork_child);
}

__attribute__((destructor)) static void dil_process_detach() {
  dil_unload();
}
