// Process detach on Windows: the DLL's entry routine. Process attach and
// thread attach and detach do nothing; the loader is always told success.
//
// The unload runs inside the loader's notification, and how it may wait for
// the library's threads depends on why the DLL goes: a FreeLibrary holds the
// loader's lock while the threads still run (they can stop, but not end
// through the loader); at process exit (reserved not null) every other
// thread is gone already and none can be waited for.
#include "dil/dil.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH) {
    os_detach_mode_set(reserved ? OS_DETACH_PROCESS_EXIT : OS_DETACH_LOADER_LOCK);
    dil_unload();
    os_detach_mode_set(OS_DETACH_NONE);
  }
  return TRUE;
}
