// The port's suites: the kernel model in place of the kernel for one test,
// the port's messages caught, and short forms of the model's devices.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/plx/plx_backend.h"
#include "platform/plx/vfio/vfio_port.h"
#include "platform/plx/vfio/vfio_sys.h"
#include "vfio_model.h"

namespace vfiotest {

// The list sits in an inline function, so all sources that include this header share one. It keeps
// its lines until the next SetUp clears it.
inline std::vector<std::string> &reports() {
  static std::vector<std::string> lines;
  return lines;
}

// A plain function, so that it fits both the port's sink pointer and plx_report_to.
inline void catch_report(const char *line) {
  reports().push_back(line);
}

inline std::string all_reports() {
  std::string text;
  for (const std::string &line : reports())
    text += line + "\n";
  return text;
}

// A device with configuration space and BARs of plain storage, and no
// interrupt line: enough for everything but interrupts.
struct plain_device {
  std::uint32_t config[64] = {};
  std::uint32_t bars[6][64] = {};
  // The interrupt routines stay null, so the model reports no INTx for this device and refuses to
  // set a trigger on it.
  vfio_model_backing backing{};

  // The backing points back at this object, so it must stay where it was built and outlive its use
  // by the model.
  plain_device(std::uint16_t vendor, std::uint16_t device, std::uint64_t bar0 = 512,
               std::uint64_t bar2 = 256) {
    // Register 0 has the device id in the upper half: vendor 0x1234 and device 0x5678 give
    // 0x56781234.
    config[0] = std::uint32_t{device} << 16 | vendor;
    config[4] = 0xFEB00000; // BAR 0: 32-bit memory
    config[6] = 0xFEB01000; // BAR 2
    backing.context = this;
    // The lambdas capture nothing, as they must turn into plain function pointers; the object
    // comes in through the context.
    backing.config_read = [](void *c, std::uint16_t offset, std::uint32_t *value) -> PLX_STATUS {
      *value = static_cast<plain_device *>(c)->config[offset / 4];
      return PLX_STATUS_OK;
    };
    backing.config_write = [](void *c, std::uint16_t offset, std::uint32_t value) -> PLX_STATUS {
      static_cast<plain_device *>(c)->config[offset / 4] = value;
      return PLX_STATUS_OK;
    };
    backing.bar_read = [](void *c, int bar, std::uint32_t offset, int width) {
      // Starting from zero makes a read of one or two bytes come back zero-extended.
      std::uint32_t value = 0;
      std::memcpy(&value,
                  reinterpret_cast<unsigned char *>(static_cast<plain_device *>(c)->bars[bar]) +
                      offset,
                  static_cast<std::size_t>(width));
      return value;
    };
    backing.bar_write = [](void *c, int bar, std::uint32_t offset, int width, std::uint32_t value) {
      std::memcpy(reinterpret_cast<unsigned char *>(static_cast<plain_device *>(c)->bars[bar]) +
                      offset,
                  &value, static_cast<std::size_t>(width));
    };
    // The other four sizes stay 0, which the model treats as BARs that are not there.
    backing.bar_size[0] = bar0;
    backing.bar_size[2] = bar2;
  }
};

// An empty driver name means unbound, and a negative group means none. No BAR can be mapped unless
// the caller sets mmap_bars afterwards. Only the pointer to the backing is kept.
inline vfio_model_device model_device(const char *address, std::uint16_t vendor,
                                      std::uint16_t device, const char *driver, int group,
                                      const vfio_model_backing *backing = nullptr) {
  vfio_model_device d{};
  std::snprintf(d.address, sizeof d.address, "%s", address);
  d.vendor_id = vendor;
  d.device_id = device;
  d.sub_vendor_id = 0x10B5;
  d.sub_device_id = 0x3460;
  d.revision = 0xAC;
  std::snprintf(d.driver, sizeof d.driver, "%s", driver);
  d.group = group;
  d.backing = backing;
  return d;
}

// Addresses are compared as text, in lowercase hex with leading zeros, such as "0000:01:00.0". A
// miss fails the test without stopping it and returns an empty record.
inline vfio_found found_at(const char *address) {
  vfio_found all[VFIO_MAX_FOUND];
  char why[200];
  int n = vfio_find(0xFFFF, all, VFIO_MAX_FOUND, why, sizeof why);
  for (int i = 0; i < n; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%04x:%02x:%02x.%x", all[i].domain, all[i].bus, all[i].slot,
                  all[i].function);
    if (std::strcmp(name, address) == 0) return all[i];
  }
  ADD_FAILURE() << address << " not found";
  return {};
}

// The kernel model in place for one test.
class model : public ::testing::Test {
protected:
  // A derived fixture calls this first, before it touches the port, since the port reaches the
  // model only once vfio_sys is switched here.
  void SetUp() override {
    vfio_model_reset();
    reports().clear();
    saved_sink = vfio_report_sink;
    vfio_report_sink = catch_report;
    plx_report_to(catch_report); // where the backend sends the port's lines
    vfio_sys = &vfio_sys_model;
  }
  // The real kernel's table goes back before the model is emptied. A derived fixture closes its
  // devices before calling this.
  void TearDown() override {
    vfio_sys = &vfio_sys_kernel;
    vfio_report_sink = saved_sink;
    plx_report_to(nullptr);
    vfio_model_reset();
  }
  void (*saved_sink)(const char *) = nullptr;
};

} // namespace vfiotest
