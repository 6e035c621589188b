// Process detach on POSIX: the shared library's destructor, run by dlclose
// or at process exit. Attaching does nothing; the application calls
// quillbeam_dil_init.
#include "dil/dil.h"

__attribute__((destructor)) static void dil_process_detach() {
  dil_unload();
}
