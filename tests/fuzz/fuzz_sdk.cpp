// The export fuzzer over the `sdk` backend: the SDK binding and its loader,
// with the stand-in for the PLX SDK's library (tests/sdk_double) in the
// SDK's place. The bus, and so the hardware side of the controls, is the
// stand-in's; the fault plans stay the library's own. Every call that the
// SDK would refuse or misread (the stand-in counts them) stops the run.
#include <cstdio>
#include <cstdlib>

#include <dlfcn.h>

#include "fuzz_hardware.h"

namespace {

void *stand_in = nullptr;
int (*stand_in_faults)() = nullptr;
int faults_seen = 0;

template <typename F> void bind(F &fn, const char *name) {
  fn = reinterpret_cast<F>(dlsym(stand_in, name));
  if (!fn) {
    std::fprintf(stderr, "fuzz: the SDK stand-in lacks %s\n", name);
    std::abort();
  }
}

bool misused() {
  const int now = stand_in_faults();
  const bool more = now != faults_seen;
  faults_seen = now;
  return more;
}

} // namespace

const fuzz_hardware *fuzz_hardware_start() {
  static fuzz_hardware through_sdk{};
  // Loaded before the library loads it, and never let go: at the process's
  // end the library's unload still calls it.
  stand_in = dlopen(QB_SDK_DOUBLE_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!stand_in) {
    std::fprintf(stderr, "fuzz: cannot load the SDK stand-in %s\n", QB_SDK_DOUBLE_PATH);
    std::abort();
  }
  setenv("QUILLBEAM_PLX", "sdk:" QB_SDK_DOUBLE_PATH, 1);
  bind(through_sdk.configure, "quillbeam_sim_configure");
  bind(through_sdk.set_input, "quillbeam_sim_set_input");
  bind(through_sdk.raise_status, "quillbeam_sim_raise_status");
  bind(through_sdk.raise_ctrl, "quillbeam_sim_raise_ctrl");
  bind(through_sdk.raise_dma, "quillbeam_sim_raise_dma");
  bind(through_sdk.raise_abort, "quillbeam_sim_raise_abort");
  bind(through_sdk.trace, "quillbeam_sim_trace");
  bind(through_sdk.record, "quillbeam_sim_record");
  bind(stand_in_faults, "quillbeam_sdk_double_faults");
  faults_seen = stand_in_faults();
  through_sdk.misused = misused;
  return &through_sdk;
}
