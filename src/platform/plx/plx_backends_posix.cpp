// The backends QUILLBEAM_PLX can name on Linux. Unset, the machine's real
// driver is looked for: boards bound to vfio-pci.
#include "platform/plx/plx_backend.h"

// Constant: the addresses are fixed at link time, so no backend is read
// before it is initialised.
constexpr plx_named_backend plx_named_backends[] = {
    {&plx_backend_sim, nullptr},
    {&plx_backend_sdk, nullptr},
    {&plx_backend_vfio, plx_vfio_detect},
};
const int plx_named_backend_count = sizeof plx_named_backends / sizeof plx_named_backends[0];
const char *const plx_named_hint = "sim, sim:LIST, sdk, sdk:NAME, vfio or vfio:VENDOR";
