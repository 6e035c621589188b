// A command that leaves its board's semaphore held would make the next
// command on the board wait for ever. Checked directly: a second command
// (a wait status, which never blocks) must return at once.
#pragma once

#include <chrono>
#include <string>

#include "support/deadline.h"
#include "support/dil_harness.h"

namespace qbtest {

inline void expect_board_free(dil_library &lib, int handle, const std::string &after) {
  wait_rec w{};
  const deadline d("a command on the board after " + after + " (its semaphore left held?)",
                   std::chrono::seconds(5));
  EXPECT_EQ(lib.ioctl(handle, QUILLBEAM_IOCTL_WAIT_STATUS, &w), 0) << "after " << after;
}

} // namespace qbtest
