// The device list of a simulated bus: QUILLBEAM_PLX=sim:LIST and
// quillbeam_sim_configure(LIST).
//
//   LIST   = "" | device { "," device }
//   device = "quillbeam"
//          | "pci:" HEX4 ":" HEX4 [ ":" HEX4 ":" HEX4 ]   vendor, device [, subsystem ids]
//   HEX4   = four hexadecimal digits, either case
//
// Nothing else is accepted (no blanks, no empty items); a list with any
// fault is refused as a whole.
#include <cstdio>
#include <cstring>

#include "platform/plx/sim/sim_internal.h"
#include "platform/plx/sim/sim_quillbeam_regs.h"

namespace {

constexpr char QUILLBEAM_WORD[] = "quillbeam";
constexpr char PCI_PREFIX[] = "pci:";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at *p; advances past them.
bool hex4(const char *&p, std::uint16_t *value) {
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    int d = hex_digit(p[i]);
    if (d < 0) return false;
    v = v << 4 | static_cast<unsigned>(d);
  }
  p += 4;
  *value = static_cast<std::uint16_t>(v);
  return true;
}

bool at_item_end(const char *p) {
  return *p == '\0' || *p == ',';
}

// One device at *p, up to the next comma or the end.
bool parse_device(const char *&p, sim_list_item *item) {
  constexpr std::size_t word_length = sizeof QUILLBEAM_WORD - 1;
  if (std::strncmp(p, QUILLBEAM_WORD, word_length) == 0 && at_item_end(p + word_length)) {
    p += word_length;
    *item = {sim_kind::quillbeam, SIM_QB_PCI_VENDOR, SIM_QB_PCI_DEVICE, SIM_QB_PCI_SUB_VENDOR,
             SIM_QB_PCI_SUB_ID};
    return true;
  }
  constexpr std::size_t prefix_length = sizeof PCI_PREFIX - 1;
  if (std::strncmp(p, PCI_PREFIX, prefix_length) != 0) return false;
  p += prefix_length;
  sim_list_item out = {sim_kind::pci, 0, 0, 0, 0};
  if (!hex4(p, &out.vendor_id) || *p++ != ':' || !hex4(p, &out.device_id)) return false;
  if (*p == ':') {
    ++p;
    if (!hex4(p, &out.sub_vendor_id) || *p++ != ':' || !hex4(p, &out.sub_device_id)) return false;
  }
  if (!at_item_end(p)) return false;
  *item = out;
  return true;
}

} // namespace

int sim_list_parse(const char *text, sim_list *out, char *why, std::size_t why_size) {
  out->count = 0;
  if (*text == '\0') return 0;
  const char *p = text;
  for (;;) {
    const char *item = p;
    if (out->count == SIM_MAX_DEVICES) {
      std::snprintf(why, why_size, "more than %d devices in the list", SIM_MAX_DEVICES);
      return -QUILLBEAM_EINVAL;
    }
    if (!parse_device(p, &out->devices[out->count])) {
      const char *end = std::strchr(item, ',');
      int length = end ? static_cast<int>(end - item) : static_cast<int>(std::strlen(item));
      std::snprintf(why, why_size,
                    "device %d \"%.*s\" is not quillbeam or pci:VVVV:DDDD[:SSSS:ssss]", out->count,
                    length, item);
      return -QUILLBEAM_EINVAL;
    }
    ++out->count;
    if (*p == '\0') return 0;
    ++p; // the comma
  }
}
