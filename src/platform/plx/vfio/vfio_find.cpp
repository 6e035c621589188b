// Finding the devices bound to vfio-pci: the driver's directory in sysfs
// lists them by address; each device's own directory gives its ids and its
// IOMMU group. Nothing is opened, so a device that another process or a
// virtual machine holds is never touched by a search.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>

#include "platform/plx/vfio/vfio_port.h"
#include "platform/plx/vfio/vfio_sys.h"

namespace {

constexpr std::size_t PATH_SIZE = 160;

void report_stderr(const char *line) {
  std::fprintf(stderr, "quillbeam: %s\n", line);
}

struct walk_state {
  std::uint16_t vendor_id;
  vfio_found *out;
  int max;
  int count;
};

// "DDDD:BB:SS.F" into its parts; false for any other name (the driver's
// directory also holds bind, unbind, new_id, module ...).
bool parse_address(const char *name, vfio_found *found) {
  unsigned domain, bus, slot, function;
  char tail;
  if (std::strlen(name) != 12 ||
      std::sscanf(name, "%4x:%2x:%2x.%1x%c", &domain, &bus, &slot, &function, &tail) != 4)
    return false;
  if (slot > 31 || function > 7) return false;
  found->domain = static_cast<std::uint16_t>(domain);
  found->bus = static_cast<std::uint8_t>(bus);
  found->slot = static_cast<std::uint8_t>(slot);
  found->function = static_cast<std::uint8_t>(function);
  return true;
}

// A sysfs attribute holding one hexadecimal number ("0x10b5\n").
bool read_hex(const char *device, const char *attribute, unsigned long *value) {
  char path[PATH_SIZE];
  std::snprintf(path, sizeof path, "%s/%s/%s", VFIO_DEVICES_DIR, device, attribute);
  int fd = vfio_sys->open(path, O_RDONLY);
  if (fd < 0) return false;
  char text[32];
  ssize_t got = vfio_sys->read(fd, text, sizeof text - 1);
  vfio_sys->close(fd);
  if (got <= 0) return false;
  text[got] = 0;
  char *end;
  *value = std::strtoul(text, &end, 16);
  return end != text;
}

// The group number is the last part of the iommu_group link's target.
int read_group(const char *device) {
  char path[PATH_SIZE];
  char target[PATH_SIZE];
  std::snprintf(path, sizeof path, "%s/%s/iommu_group", VFIO_DEVICES_DIR, device);
  ssize_t got = vfio_sys->readlink(path, target, sizeof target - 1);
  if (got <= 0) return -1;
  target[got] = 0;
  const char *last = std::strrchr(target, '/');
  last = last ? last + 1 : target;
  char *end;
  long group = std::strtol(last, &end, 10);
  return (end == last || *end || group < 0) ? -1 : static_cast<int>(group);
}

int visit(const char *name, void *context) {
  auto *state = static_cast<walk_state *>(context);
  vfio_found found{};
  if (!parse_address(name, &found)) return 0;
  unsigned long vendor, device, sub_vendor, sub_device, revision;
  if (!read_hex(name, "vendor", &vendor) || !read_hex(name, "device", &device)) return 0;
  if (state->vendor_id != 0xFFFF && vendor != state->vendor_id) return 0;
  if (found.domain != 0) {
    // The device key has no domain byte: a device outside domain 0000
    // could not be told apart from one inside it.
    vfio_report("vfio: %s (%04lx:%04lx) is in PCI domain %04x, which the device key cannot "
                "name; skipped",
                name, vendor, device, found.domain);
    return 0;
  }
  if (!read_hex(name, "subsystem_vendor", &sub_vendor)) sub_vendor = 0;
  if (!read_hex(name, "subsystem_device", &sub_device)) sub_device = 0;
  if (!read_hex(name, "revision", &revision)) revision = 0;
  found.vendor_id = static_cast<std::uint16_t>(vendor);
  found.device_id = static_cast<std::uint16_t>(device);
  found.sub_vendor_id = static_cast<std::uint16_t>(sub_vendor);
  found.sub_device_id = static_cast<std::uint16_t>(sub_device);
  found.revision = static_cast<std::uint8_t>(revision);
  found.group = read_group(name);
  if (state->count < state->max)
    state->out[state->count++] = found;
  else if (state->count++ == state->max)
    vfio_report("vfio: more than %d devices are bound to vfio-pci; %s and later ones are not "
                "listed",
                state->max, name);
  return 0;
}

std::uint32_t bus_order(const vfio_found &f) {
  return static_cast<std::uint32_t>(f.bus) << 8 | f.slot << 3 | f.function;
}

} // namespace

void (*vfio_report_sink)(const char *line) = report_stderr;

void vfio_report(const char *format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  vfio_report_sink(line);
}

int vfio_find(std::uint16_t vendor_id, vfio_found *out, int max, char *why, std::size_t why_size) {
  walk_state state{vendor_id, out, max, 0};
  if (vfio_sys->dir_walk(VFIO_DRIVER_DIR, visit, &state) != 0) {
    std::snprintf(why, why_size,
                  "%s cannot be read (%s): vfio-pci is not loaded (modprobe vfio-pci)",
                  VFIO_DRIVER_DIR, std::strerror(errno));
    return -1;
  }
  state.count = std::min(state.count, max);
  std::sort(out, out + state.count,
            [](const vfio_found &a, const vfio_found &b) { return bus_order(a) < bus_order(b); });
  return state.count;
}

bool vfio_container_present() {
  int fd = vfio_sys->open(VFIO_CONTAINER_PATH, O_RDWR);
  if (fd < 0) return false;
  vfio_sys->close(fd);
  return true;
}
