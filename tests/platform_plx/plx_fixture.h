// Shared helpers of the PLX stand-in's tests: a bus configured and attached
// for one test, and short forms of the operations the tests repeat.
#pragma once

#include <cstring>

#include <gtest/gtest.h>

#include "platform/plx/plx.h"
#include "platform/plx/plx_mmio.h"
#include "quillbeam/sim.h"

namespace plxtest {

constexpr std::uint32_t ALL_ONES = 0xFFFFFFFF;

inline plx_device_key any_key() {
  plx_device_key key;
  std::memset(&key, 0xFF, sizeof key);
  return key;
}

inline plx_interrupt sources(std::uint8_t flags) {
  plx_interrupt record;
  std::memset(&record, 0, sizeof record);
  record.flags = flags;
  return record;
}

inline plx_interrupt all_sources() {
  plx_interrupt record;
  std::memset(&record, 0xFF, sizeof record);
  return record;
}

// Finds the n-th device (match any) and opens it.
inline PLX_STATUS open_nth(int n, plx_device_object *object, plx_device_key *found = nullptr) {
  plx_device_key key = any_key();
  PLX_STATUS status = PlxPci_DeviceFind(&key, static_cast<std::uint16_t>(n));
  if (found) *found = key;
  if (status != PLX_STATUS_OK) return status;
  std::memset(object, 0, sizeof *object);
  return PlxPci_DeviceOpen(&key, object);
}

// Number of devices that a match-any search finds.
inline int count_devices() {
  int n = 0;
  for (;; ++n) {
    plx_device_key key = any_key();
    if (PlxPci_DeviceFind(&key, static_cast<std::uint16_t>(n)) != PLX_STATUS_OK) return n;
  }
}

inline std::uint32_t config_read(const plx_device_key &key, std::uint16_t offset,
                                 PLX_STATUS *status = nullptr) {
  PLX_STATUS local;
  return PlxPci_PciRegisterRead(key.bus, key.slot, key.function, offset, status ? status : &local);
}

inline unsigned peek(int dev, int bar, unsigned offset, int width) {
  unsigned value = 0xDEADBEEF;
  EXPECT_EQ(quillbeam_sim_peek(dev, bar, offset, width, &value), 0);
  return value;
}

inline volatile std::uint8_t *at(void *base, unsigned offset) {
  return static_cast<volatile std::uint8_t *>(base) + offset;
}

// A bus configured from `list` and the driver attached for one test; the
// driver is detached at the end.
class bus_test : public ::testing::Test {
protected:
  void TearDown() override { plx_driver_detach(); }
  void start(const char *list) {
    ASSERT_EQ(quillbeam_sim_configure(list), 0);
    plx_driver_attach();
  }
};

// One QUILLBEAM board opened, its BAR 0 and BAR 2 mapped.
class board_test : public bus_test {
protected:
  void SetUp() override {
    start("quillbeam");
    ASSERT_EQ(open_nth(0, &object), PLX_STATUS_OK);
    ASSERT_EQ(PlxPci_PciBarMap(&object, 0, &bridge), PLX_STATUS_OK);
    ASSERT_EQ(PlxPci_PciBarMap(&object, 2, &regs), PLX_STATUS_OK);
  }
  plx_device_object object{};
  void *bridge = nullptr;
  void *regs = nullptr;
};

} // namespace plxtest
