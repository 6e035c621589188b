// The export fuzzer on the simulated bus: the library's own controls.
#include "fuzz_hardware.h"

const fuzz_hardware *fuzz_hardware_start() {
  static const fuzz_hardware sim = fuzz_sim_controls();
  return &sim;
}
