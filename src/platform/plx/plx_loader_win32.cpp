// The SDK's API library on Windows: the DLL the PLX SDK installs, its name
// carrying the SDK's version, found by the DLL search order or named by
// QUILLBEAM_PLX=sdk:NAME-OR-PATH.
#include <windows.h>

#include <cstdio>

#include "platform/plx/plx_loader.h"

namespace {
constexpr bool WIDE = sizeof(void *) == 8;
} // namespace

// The 7.2x SDKs name theirs after the minor version; which of these 7.2.5
// installs is tried in order.
const char *const plx_loader_default_names[] = {
    WIDE ? "PlxApi720_x64.dll" : "PlxApi720.dll",
    WIDE ? "PlxApi725_x64.dll" : "PlxApi725.dll",
    WIDE ? "PlxApi_x64.dll" : "PlxApi.dll",
    nullptr,
};

const bool plx_loader_sdk_by_default = true;

const std::size_t plx_loader_device_object_size = WIDE ? 336 : 332;

void *plx_loader_open(const char *name, char *why, std::size_t why_size) {
  HMODULE library = LoadLibraryA(name);
  if (!library)
    std::snprintf(why, why_size, "cannot be loaded (error %lu)",
                  static_cast<unsigned long>(GetLastError()));
  return reinterpret_cast<void *>(library);
}

void *plx_loader_symbol(void *library, const char *symbol) {
  // Through void *: a FARPROC does not convert to another function type.
  return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), symbol));
}

void plx_loader_close(void *library) {
  FreeLibrary(static_cast<HMODULE>(library));
}
