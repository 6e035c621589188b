// What the export fuzzer drives beneath the library, per build of it: the
// simulated bus's controls (the library's own, or those of the stand-in for
// the PLX SDK's library that the `sdk` backend loads), and for a backend
// with a kernel model beneath it the odd but legal answers that a step of
// the input may ask that model for.
#pragma once

#include <cstdint>

#include "quillbeam/sim.h"

struct fuzz_hardware {
  int (*configure)(const char *list);
  int (*set_input)(int dev, unsigned word);
  int (*raise_status)(int dev, unsigned bits);
  int (*raise_ctrl)(int dev);
  int (*raise_dma)(int dev, int channel);
  int (*raise_abort)(int dev);
  int (*trace)(int dev, quillbeam_sim_access *out, int max);
  int (*record)(int dev, int on);
  // Optional: one odd answer of the layer beneath, chosen by `pick` with
  // `argument`; a step of the input calls it.
  void (*quirk)(std::uint8_t pick, std::uint16_t argument);
  // Optional: at an input's end, every quirk cleared; true when one left
  // the held boards unusable (a device removed), so that the next input
  // loads afresh.
  bool (*quirks_end)();
  // Optional: true when the layer beneath saw a call it would refuse or
  // misread since the last question; the fuzzer stops on it.
  bool (*misused)();
};

// The library's own controls of the simulated bus, nothing beneath.
inline fuzz_hardware fuzz_sim_controls() {
  return {
      .configure = quillbeam_sim_configure,
      .set_input = quillbeam_sim_set_input,
      .raise_status = quillbeam_sim_raise_status,
      .raise_ctrl = quillbeam_sim_raise_ctrl,
      .raise_dma = quillbeam_sim_raise_dma,
      .raise_abort = quillbeam_sim_raise_abort,
      .trace = quillbeam_sim_trace,
      .record = quillbeam_sim_record,
      .quirk = nullptr,
      .quirks_end = nullptr,
      .misused = nullptr,
  };
}

// Chosen once, before the first input: sets what the library's load must
// find (the environment of its backend) and gives the table.
const fuzz_hardware *fuzz_hardware_start();
