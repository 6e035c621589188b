// Process detach on Windows: the DLL's entry routine. Process attach and
// thread attach and detach do nothing; the loader is always told success.
#include "os/os_dev.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH) os_unload();
  return TRUE;
}
