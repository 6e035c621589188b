// The export fuzzer over the vfio-pci port, the driver core and the kernel
// model, the simulated bus behind the model (tests/vfio_model): the name
// "sim" reaches the bus through them in this build. A step may ask the
// model for an odd but legal answer: a short region info, a region that
// offers mmap and refuses it, an interrupt signalled twice, or the kernel's
// request for the device back while the library waits on it.
//
// The model's devices are made at each load (from the simulated bus) and
// opened by it: answers that the port reads at a device's open are kept
// here and given to the model between the two, by this build's own entry
// in the list of backends.
#include <cstddef>

#include "fuzz_hardware.h"
#include "vfio_model.h"
#include "vfio_model_sim.h"

namespace {

constexpr int MAX_DEVICES = 2;
constexpr int MAX_PENDING = 16;

struct quirk_rec {
  int dev;
  int kind; // 0 short region, 1 refused mmap, 2 fired twice, 3 removed
  int bar;
  std::uint64_t size;
};

quirk_rec pending[MAX_PENDING];
int pending_count = 0;
bool removed = false;

void apply(const quirk_rec &q) {
  const int device = vfio_model_sim_device(q.dev);
  if (device < 0) return; // no such device on this bus
  switch (q.kind) {
  case 0:
    vfio_model_odd_short_region(device, q.bar, q.size);
    break;
  case 1:
    vfio_model_odd_mmap_refused(device, q.bar);
    break;
  case 2:
    vfio_model_odd_fire_twice(device);
    break;
  default:
    vfio_model_remove(device);
    removed = true;
    break;
  }
}

void quirk(std::uint8_t pick, std::uint16_t argument) {
  // A short region is 4 to 508 bytes, in steps of 4: shorter than any of
  // the board's BARs but the I/O one.
  const quirk_rec q = {pick & 1, pick >> 1 & 3, argument % 6, 4u * (1 + (argument >> 3) % 127)};
  if (pending_count < MAX_PENDING) pending[pending_count++] = q;
  apply(q);
}

bool quirks_end() {
  for (int dev = 0; dev < MAX_DEVICES; ++dev)
    if (int device = vfio_model_sim_device(dev); device >= 0) vfio_model_odd_clear(device);
  pending_count = 0;
  const bool spoiled = removed;
  removed = false;
  return spoiled;
}

// A load: the model filled from the bus, then what this input asked of it
// so far, before the library opens the devices.
int attach(const char *settings, char *why, std::size_t why_size) {
  const int result = plx_backend_vfio_over_sim.attach(settings, why, why_size);
  if (result == 0)
    for (int i = 0; i < pending_count; ++i)
      apply(pending[i]);
  return result;
}

plx_backend over_model;

} // namespace

const plx_named_backend plx_named_backends[] = {
    {&over_model, nullptr},
    {&plx_backend_sdk, nullptr},
    {&plx_backend_vfio, plx_vfio_detect},
};
const int plx_named_backend_count = sizeof plx_named_backends / sizeof plx_named_backends[0];
const char *const plx_named_hint = "sim, sim:LIST, sdk, sdk:NAME, vfio or vfio:VENDOR";

const fuzz_hardware *fuzz_hardware_start() {
  over_model = plx_backend_vfio_over_sim;
  over_model.attach = attach;
  static fuzz_hardware over_model_controls = fuzz_sim_controls();
  over_model_controls.quirk = quirk;
  over_model_controls.quirks_end = quirks_end;
  return &over_model_controls;
}
