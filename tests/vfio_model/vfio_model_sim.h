// The simulated bus behind the kernel model: every device of the bus shows
// in the model as a device bound to vfio-pci in an IOMMU group of its own,
// backed by the simulator's port (its configuration space, its register-
// level 9056 and QUILLBEAM models, its INTx line). The `vfio` backend then
// drives the simulated boards through the kernel model, and the simulator's
// controls (inputs, raised sources, trace, peek) keep working.
#pragma once

#include <cstddef>

#include "platform/plx/plx_backend.h"

// Attaches the simulated bus (as the `sim` backend would, with the same
// settings), fills the model from it and attaches the `vfio` backend over
// the model. 0, or non-zero with a reason in `why`.
int vfio_model_sim_attach(const char *settings, char *why, std::size_t why_size);
void vfio_model_sim_detach();
// The model's number of the simulated device `dev`, -1 when there is none.
int vfio_model_sim_device(int dev);

// A backend named "sim" that does the above: a test build of the library
// offers it in place of the simulated bus's own backend.
extern const plx_backend plx_backend_vfio_over_sim;
