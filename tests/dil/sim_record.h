// A PLX device record on a simulated bus of one QUILLBEAM board, found but
// not opened, for the suites of the library interface's pieces; and the
// log lines they capture.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "dil/dil.h"
#include "os/os_dev.h"
#include "quillbeam/sim.h"
#include "support/board_model.h"
#include "support/core_log.h"

namespace qbdil {

using qbtest::capture_log;

inline std::string captured() {
  return qbtest::captured_log();
}

class sim_record : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(quillbeam_sim_configure("quillbeam"), 0);
    plx_driver_attach();
    std::memset(&rec, 0, sizeof rec);
    std::memset(&rec.key, 0xFF, sizeof rec.key);
    ASSERT_EQ(PlxPci_DeviceFind(&rec.key, 0), PLX_STATUS_OK);
  }
  void TearDown() override {
    os_dev_close(&rec);
    plx_driver_detach();
  }
  unsigned config(unsigned offset) {
    unsigned value = 0;
    EXPECT_EQ(quillbeam_sim_peek(0, 6, offset, 4, &value), 0);
    return value;
  }
  device_rec rec;
};

} // namespace qbdil
