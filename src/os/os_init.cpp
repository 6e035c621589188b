// The OS steps of the library's load and unload: timing, the PLX driver and
// the log, the PLX SDK API version, and the search for each PCI device the
// PLX driver reports. The load sequence itself is the library interface's
// (dil_load).
#include <cstdio>
#include <cstring>

#include "os/os_dev.h"

namespace {

constexpr char SOURCE[] = "..\\os_init";

// What the PLX layer has to tell the user (why a driver is not used, what
// to do about a refusal) goes into the log as it is.
void _plx_report_line(const char *line) {
  os_printf("%s\n", line);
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
  if (status != PLX_STATUS_OK)
    return os_error_report_plx("Version retrieval failure.", "PlxPci_ApiVersion", status, nullptr,
                               36, SOURCE);
  if (major != PLX_API_MAJOR || minor != PLX_API_MINOR || revision != PLX_API_REVISION) {
    char message[128];
    std::snprintf(message, sizeof message,
                  "PLX version mismatch (expected %d.%d.%d, got %d.%d.%d).", PLX_API_MAJOR,
                  PLX_API_MINOR, PLX_API_REVISION, major, minor, revision);
    return os_error_report_plx(message, "PlxPci_ApiVersion", PLX_STATUS_VER_MISMATCH, nullptr, 51,
                               SOURCE);
  }
  return 0;
}

int os_init_device_search(plx_device_key *key, std::uint16_t number) {
  // All ones matches any device in every field of the key.
  std::memset(key, 0xFF, sizeof *key);
  const PLX_STATUS status = PlxPci_DeviceFind(key, number);
  if (status == PLX_STATUS_OK) return 0;
  if (status == PLX_STATUS_INVALID_OBJECT) return PLX_STATUS_INVALID_OBJECT;
  if (status == PLX_STATUS_NO_DRIVER)
    return os_error_report_plx("Device driver not loaded!", "PlxPci_DeviceFind", status, nullptr,
                               93, SOURCE);
  char message[64];
  std::snprintf(message, sizeof message, "Device enumeration error (index %d).", number);
  return os_error_report_plx(message, "PlxPci_DeviceFind", status, nullptr, 104, SOURCE);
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
