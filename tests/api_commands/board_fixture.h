// An open QUILLBEAM board on the simulated bus, for the command suites:
// the library loaded fresh, board 0 opened, and helpers to send commands
// and read what reached the board's registers.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/dil_harness.h"
#include "support/records.h"

namespace qbtest {

// Shorthands for expected register accesses of region 2.
inline quillbeam_sim_access rd(unsigned offset, int width, unsigned value, int bar = 2) {
  return {0, bar, width, offset, value};
}
inline quillbeam_sim_access wr(unsigned offset, int width, unsigned value, int bar = 2) {
  return {1, bar, width, offset, value};
}

// The lines of a log that a filter keeps, in order.
template <typename Keep> std::vector<std::string> log_filter(const log_lines &log, Keep keep) {
  std::vector<std::string> out;
  for (const std::string &line : log.lines)
    if (keep(line)) out.push_back(line);
  return out;
}

class board_fixture : public sim_fixture {
protected:
  static constexpr int BOARD = QUILLBEAM_BOARD_HANDLE(0);

  // Loads one board and opens it. The open starts the board's notification
  // thread, which enables the bridge's interrupts before its first wait;
  // that is waited for, so bridge call counts taken later are the
  // commands' own. The open's register accesses are drained.
  void open_board(const char *list = nullptr) {
    ASSERT_EQ(start(list), 0);
    int token = 0;
    ASSERT_EQ(lib.open(0, 0, &token), BOARD);
    opened_ = true;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (lib.sim_calls("PlxPci_NotificationWait") < 1) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "notification thread never waited";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    drain();
  }

  int ioctl(std::uint32_t word, void *arg) { return lib.ioctl(BOARD, word, arg); }

  // A 4-byte command: the result, and the argument as it came back.
  int cmd(std::uint32_t word, std::int32_t *arg) { return ioctl(word, arg); }

  int reg(std::uint32_t word, std::uint32_t id, std::uint32_t value = 0, std::uint32_t mask = 0,
          std::uint32_t *out = nullptr) {
    quillbeam_reg_rec r{id, value, mask};
    const int result = ioctl(word, &r);
    if (out) *out = r.value;
    return result;
  }

  // The register accesses since the last drain, oldest first.
  std::vector<quillbeam_sim_access> drain() {
    std::vector<quillbeam_sim_access> out(65536);
    const int n = lib.sim_trace(0, out.data(), static_cast<int>(out.size()));
    EXPECT_GE(n, 0);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }

  unsigned peek(int bar, unsigned offset, int width) {
    unsigned value = 0;
    EXPECT_EQ(lib.sim_peek(0, bar, offset, width, &value), 0);
    return value;
  }

  unsigned bridge_sources() {
    unsigned enabled = 0;
    EXPECT_EQ(lib.sim_bridge_sources(0, &enabled), 0);
    return enabled;
  }

  // The log as it stands after the library is unloaded (the log file is
  // written out when it is closed). The board is closed first, as an
  // application would.
  log_lines log_after_unload() {
    close_board();
    lib.unload();
    return log();
  }

  void close_board() {
    if (opened_ && lib.loaded()) {
      EXPECT_EQ(lib.close(BOARD), 0);
    }
    opened_ = false;
  }

  void TearDown() override {
    close_board();
    sim_fixture::TearDown();
  }

private:
  bool opened_ = false;
};

} // namespace qbtest
