// The SDK's API library on POSIX: a shared library the user builds from the
// SDK's static archive, named by QUILLBEAM_PLX=sdk:PATH. Loaded local to
// this library, so its symbols never stand in for an application's.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "platform/plx/plx_loader.h"

const char *const plx_loader_default_names[] = {"libPlxApi.so", nullptr};

const bool plx_loader_sdk_by_default = false;

const std::size_t plx_loader_device_object_size = 332;

void *plx_loader_open(const char *name, char *why, std::size_t why_size) {
  void *library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    // The loader's text starts with the name where the file is the trouble;
    // the caller names it already.
    const char *error = dlerror();
    if (!error) error = "cannot be loaded";
    const std::size_t name_length = std::strlen(name);
    if (std::strncmp(error, name, name_length) == 0 &&
        std::strncmp(error + name_length, ": ", 2) == 0)
      error += name_length + 2;
    std::snprintf(why, why_size, "%s", error);
  }
  return library;
}

void *plx_loader_symbol(void *library, const char *symbol) {
  return dlsym(library, symbol);
}

void plx_loader_close(void *library) {
  dlclose(library);
}
