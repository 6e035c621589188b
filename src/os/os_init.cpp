// The OS steps of the library's load and unload: timing, the PLX driver and
// the log, the PLX SDK API version, and the search for each PCI device the
// PLX driver reports. The load sequence itself is the library interface's
// (dil_load).
#include <cstdio>
#include <cstring>

#include "os/os_dev.h"

namespace {

// What the PLX layer has to tell the user (why a driver is not used, what
// to do about a refusal) goes into the log as it is.
void _plx_report_line(const char *line) {
  os_line<os_site::load_driver_line>(line);
}

} // namespace

int os_init_plx_version_check() {
  // The first step after the loading banner: the lines of the driver's
  // attach, kept until now, follow it.
  plx_report_to(_plx_report_line);
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  std::uint8_t revision = 0;
  const PLX_STATUS status = PlxPci_ApiVersion(&major, &minor, &revision);
  if (status != PLX_STATUS_OK) return os_report<os_site::init_version_retrieval>(status, nullptr);
  // The mismatch report names the version it expects.
  static_assert(PLX_API_MAJOR == 7 && PLX_API_MINOR == 2 && PLX_API_REVISION == 5);
  if (major != PLX_API_MAJOR || minor != PLX_API_MINOR || revision != PLX_API_REVISION)
    return os_report<os_site::init_version_mismatch>(
        PLX_STATUS_VER_MISMATCH, nullptr, static_cast<int>(major), static_cast<int>(minor),
        static_cast<int>(revision));
  return 0;
}

int os_init_device_search(plx_device_key *key, std::uint16_t number) {
  // All ones matches any device in every field of the key.
  std::memset(key, 0xFF, sizeof *key);
  const PLX_STATUS status = PlxPci_DeviceFind(key, number);
  if (status == PLX_STATUS_OK) return 0;
  if (status == PLX_STATUS_INVALID_OBJECT) return PLX_STATUS_INVALID_OBJECT;
  if (status == PLX_STATUS_NO_DRIVER) return os_report<os_site::init_no_driver>(status, nullptr);
  return os_report<os_site::init_enumeration_error>(status, nullptr, static_cast<int>(number));
}

int os_init_start() {
  os_time_start();
  plx_driver_attach();
  return os_log_start();
}

void os_init_stop() {
  plx_report_to(nullptr);
  os_log_stop();
  // At process exit the driver lets go of the process by itself, and it may
  // still count the notification threads that the exit has ended as waiting
  // in it: there is nothing to detach from, and nothing to wait for.
  if (os_detach_mode() != OS_DETACH_PROCESS_EXIT) plx_driver_detach();
}
