// The shared library loaded at run time, as an application that opens it
// with dlopen does: its exports and the simulator's control calls.
#pragma once

#include <dlfcn.h>

#include <cstdint>

#include "quillbeam/sim.h"

#ifndef QB_DIL_SO
#error "QB_DIL_SO must name the shared library to load"
#endif

namespace qbbench {

struct dil_so {
  void *handle = nullptr;
  int (*init)() = nullptr;
  int (*open)(int, int, void *) = nullptr;
  int (*ioctl)(int, std::uint32_t, void *) = nullptr;
  int (*close)(int) = nullptr;
  int (*sim_configure)(const char *) = nullptr;
  int (*sim_record)(int, int) = nullptr;

  // False when the library or one of its exports cannot be found.
  bool load() {
    handle = dlopen(QB_DIL_SO, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    return bind(init, "quillbeam_dil_init") && bind(open, "quillbeam_dil_open") &&
           bind(ioctl, "quillbeam_dil_ioctl") && bind(close, "quillbeam_dil_close") &&
           bind(sim_configure, "quillbeam_sim_configure") &&
           bind(sim_record, "quillbeam_sim_record");
  }

  // dlclose runs the library's process detach, that is, its unload.
  void unload() {
    if (handle) dlclose(handle);
    handle = nullptr;
  }

private:
  template <typename F> bool bind(F &fn, const char *name) {
    fn = reinterpret_cast<F>(dlsym(handle, name));
    return fn != nullptr;
  }
};

} // namespace qbbench
