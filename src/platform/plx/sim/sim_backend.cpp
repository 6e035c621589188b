// The `sim` backend: the 9056 driver core over the simulated PCI bus, which
// plays the hardware.
//
// A bus configured within the process (quillbeam_sim_configure) is used as
// it is by every later attach, its registers, records and call counts going
// on across loads. Without one, each attach builds a fresh bus from the
// settings in QUILLBEAM_PLX.
#include <cstdio>

#include "platform/plx/plx9056/plx9056_core.h"
#include "platform/plx/plx_backend.h"
#include "platform/plx/sim/sim_internal.h"

namespace {

constexpr std::uint32_t DEFAULT_VERSION =
    std::uint32_t{PLX_API_MAJOR} << 16 | std::uint32_t{PLX_API_MINOR} << 8 | PLX_API_REVISION;

std::atomic<std::uint32_t> api_version{DEFAULT_VERSION};
std::atomic<bool> configured{false};
// Set when the image is being torn down while the library is still
// attached: the bus goes with the detach that is still to come.
std::atomic<bool> tearing_down{false};

constexpr plx9056_provider SIM_PROVIDER = {
    .find = sim_port_find,
    .open = sim_port_open,
    .close = sim_port_close,
};

bool sim_preset() {
  return configured.load(std::memory_order_acquire);
}

int sim_attach(const char *settings, char *why, std::size_t why_size) {
  if (!settings) {
    if (!sim_bus_current()) return -QUILLBEAM_ENODEV;
  } else {
    static sim_list list; // attach is serialised by the core
    if (sim_list_parse(settings, &list, why, why_size) != 0) return -QUILLBEAM_EINVAL;
    if (sim_bus_install(list) != 0) {
      std::snprintf(why, why_size, "not enough memory for the simulated bus");
      return -QUILLBEAM_ENOMEM;
    }
    plx_calls_reset();
  }
  if (sim_arena_open() != 0) {
    std::snprintf(why, why_size, "not enough memory for the simulated mappings");
    return -QUILLBEAM_ENOMEM;
  }
  plx9056_attach(&SIM_PROVIDER);
  return 0;
}

void sim_detach() {
  plx9056_detach();
  sim_arena_close();
  if (tearing_down.load(std::memory_order_acquire)) {
    sim_bus_free();
    sim_arena_free();
  }
}

PLX_STATUS sim_api_version(std::uint8_t *major, std::uint8_t *minor, std::uint8_t *revision) {
  if (!major || !minor || !revision) return PLX_STATUS_NULL_PARAM;
  std::uint32_t v = api_version.load(std::memory_order_relaxed);
  *major = static_cast<std::uint8_t>(v >> 16);
  *minor = static_cast<std::uint8_t>(v >> 8);
  *revision = static_cast<std::uint8_t>(v);
  return PLX_STATUS_OK;
}

int free_when_detached(void *) {
  sim_bus_free();
  sim_arena_free();
  return 0;
}

// At the end of the process, or when the shared library is unloaded: free
// the bus now if no library is attached, else at the detach still to come
// (the library's own unload may run after this).
struct sim_teardown {
  sim_teardown() = default;
  sim_teardown(const sim_teardown &) = delete;
  sim_teardown &operator=(const sim_teardown &) = delete;
  ~sim_teardown() {
    tearing_down.store(true, std::memory_order_release);
    plx_while_detached(free_when_detached, nullptr);
  }
} teardown_at_exit;

} // namespace

void sim_api_version_set(int major, int minor, int revision) {
  api_version.store(static_cast<std::uint32_t>(major & 0xFF) << 16 |
                        static_cast<std::uint32_t>(minor & 0xFF) << 8 |
                        static_cast<std::uint32_t>(revision & 0xFF),
                    std::memory_order_relaxed);
}

void sim_mark_configured() {
  configured.store(true, std::memory_order_release);
}

constinit const plx_backend plx_backend_sim =
    plx9056_backend("sim", "quillbeam", sim_preset, sim_attach, sim_detach, sim_api_version);
