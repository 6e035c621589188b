// The backends of the test build of the library: the name "sim" reaches the
// simulated bus through the vfio-pci port and the kernel model.
#include "vfio_model_sim.h"

const plx_named_backend plx_named_backends[] = {
    {&plx_backend_vfio_over_sim, nullptr},
    {&plx_backend_sdk, nullptr},
    {&plx_backend_vfio, plx_vfio_detect},
};
const int plx_named_backend_count = sizeof plx_named_backends / sizeof plx_named_backends[0];
const char *const plx_named_hint = "sim, sim:LIST, sdk, sdk:NAME, vfio or vfio:VENDOR";
