// The backends QUILLBEAM_PLX can name on Windows. Unset, the PLX SDK's own
// library is tried (plx_loader_sdk_by_default).
#include "platform/plx/plx_backend.h"

// Constant: the addresses are fixed at link time, so no backend is read
// before it is initialised.
constexpr plx_named_backend plx_named_backends[] = {
    {&plx_backend_sim, nullptr},
    {&plx_backend_sdk, nullptr},
};
const int plx_named_backend_count = sizeof plx_named_backends / sizeof plx_named_backends[0];
const char *const plx_named_hint = "sim, sim:LIST, sdk or sdk:NAME";
