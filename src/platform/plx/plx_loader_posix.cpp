// The SDK's API library on POSIX: a shared library the user builds from the
// SDK's static archive, named by QUILLBEAM_PLX=sdk:PATH. Loaded local to
// this library, so its symbols never stand in for an application's.
#include <dlfcn.h>

#include <cstdio>

#include "platform/plx/plx_loader.h"

const char *const plx_loader_default_names[] = {"libPlxApi.so", nullptr};

const bool plx_loader_sdk_by_default = false;

const std::size_t plx_loader_device_object_size = 332;

void *plx_loader_open(const char *name, char *why, std::size_t why_size) {
  void *library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char *error = dlerror();
    std::snprintf(why, why_size, "%s", error ? error : "cannot be loaded");
  }
  return library;
}

void *plx_loader_symbol(void *library, const char *symbol) {
  return dlsym(library, symbol);
}

void plx_loader_close(void *library) {
  dlclose(library);
}
