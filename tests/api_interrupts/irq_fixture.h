// A QUILLBEAM board on the simulated bus for the interrupt and wait suites:
// waits run on threads of their own, as an application's would, and every
// wait still running when a test ends is cancelled before the library goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/deadline.h"
#include "support/dil_harness.h"
#include "support/records.h"

inline bool operator==(const wait_rec &a, const wait_rec &b) {
  return a.flags == b.flags && a.irq_events == b.irq_events && a.board_events == b.board_events &&
         a.spare_events_1 == b.spare_events_1 && a.spare_events_2 == b.spare_events_2 &&
         a.timeout_ms == b.timeout_ms && a.count == b.count;
}

inline void PrintTo(const wait_rec &w, std::ostream *os) {
  *os << std::hex << "{flags 0x" << w.flags << ", irq 0x" << w.irq_events << ", board 0x"
      << w.board_events << ", spare 0x" << w.spare_events_1 << "/0x" << w.spare_events_2
      << ", timeout " << std::dec << w.timeout_ms << ", count " << w.count << "}";
}

namespace qbirq {

using namespace std::chrono_literals;

constexpr std::uint32_t ALL = 0xFFFFFFFFu;
// Generous upper bound for anything that should happen at once.
constexpr auto HANG_GUARD = 20s;

using qbtest::make_wait;

inline wait_rec masks(std::uint32_t irq, std::uint32_t board, std::uint32_t spare_1 = 0,
                      std::uint32_t spare_2 = 0) {
  wait_rec w{};
  w.irq_events = irq;
  w.board_events = board;
  w.spare_events_1 = spare_1;
  w.spare_events_2 = spare_2;
  return w;
}

// Expected register accesses of region 2.
inline quillbeam_sim_access rd(unsigned offset, int width, unsigned value) {
  return {0, 2, width, offset, value};
}
inline quillbeam_sim_access wr(unsigned offset, int width, unsigned value) {
  return {1, 2, width, offset, value};
}

constexpr unsigned CTRL = 0x00, IRQ_STATUS = 0x08, IRQ_ENABLE = 0x10;

struct wait_outcome {
  int result = 1;
  wait_rec rec{};
};

class irq_fixture : public qbtest::sim_fixture {
public: // helpers of the tests take the fixture too
  using qbtest::sim_fixture::lib;
  static constexpr int BOARD = QUILLBEAM_BOARD_HANDLE(0);

  void TearDown() override {
    // A wait left running would be inside the library when it unloads.
    {
      qbtest::deadline d("the waits left running to end once cancelled", HANG_GUARD);
      for (auto &w : waits_)
        while (w.valid() && w.wait_for(10ms) != std::future_status::ready)
          for (int h : handles_)
            cancel(masks(ALL, ALL, ALL, ALL), h);
    }
    sim_fixture::TearDown();
  }

  // Loads the bus and opens board 0; returns once its notification thread
  // has reached its first wait, so later call counts are the test's own.
  void open_board(const char *list = nullptr) {
    ASSERT_EQ(start(list), 0);
    ASSERT_EQ(open(0), BOARD);
    ASSERT_TRUE(until([&] { return lib.sim_calls("PlxPci_NotificationWait") >= 1; }))
        << "notification thread never waited";
  }

  int open(int index, int share = 0) {
    int token = 0;
    const int h = lib.open(index, share, &token);
    if (h > 0) remember(h);
    return h;
  }

  void remember(int h) {
    for (int known : handles_)
      if (known == h) return;
    handles_.push_back(h);
  }

  int ioctl(std::uint32_t word, void *arg, int h = BOARD) { return lib.ioctl(h, word, arg); }

  int irq_enable(std::int32_t bits, int h = BOARD) {
    return ioctl(QUILLBEAM_IOCTL_IRQ_ENABLE, &bits, h);
  }

  int reg_write(std::uint32_t id, std::uint32_t value, int h = BOARD) {
    quillbeam_reg_rec r{id, value, 0};
    return ioctl(QUILLBEAM_IOCTL_REG_WRITE, &r, h);
  }

  // Cancel and status: the record as it came back.
  wait_rec cancel(wait_rec m, int h = BOARD) {
    EXPECT_EQ(ioctl(QUILLBEAM_IOCTL_WAIT_CANCEL, &m, h), 0);
    return m;
  }
  wait_rec status(wait_rec m, int h = BOARD) {
    EXPECT_EQ(ioctl(QUILLBEAM_IOCTL_WAIT_STATUS, &m, h), 0);
    return m;
  }
  std::uint32_t pending(int h = BOARD) { return status(masks(ALL, ALL, ALL, ALL), h).count; }

  // Polls until the condition holds; false after the hang guard.
  template <typename F> bool until(F done) {
    const auto limit = std::chrono::steady_clock::now() + HANG_GUARD;
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Until n waits are listed on the board.
  bool await_pending(std::uint32_t n, int h = BOARD) {
    return until([&] { return pending(h) == n; });
  }

  // Starts a wait on a thread of its own; returns its ticket.
  std::size_t wait_async(wait_rec w, int h = BOARD) {
    remember(h);
    waits_.push_back(std::async(std::launch::async, [this, w, h] {
      wait_outcome out;
      out.rec = w;
      out.result = lib.ioctl(h, QUILLBEAM_IOCTL_WAIT_EVENT, &out.rec);
      return out;
    }));
    return waits_.size() - 1;
  }

  // Starts a wait and returns once it is listed (with `already` others).
  std::size_t wait_listed(wait_rec w, std::uint32_t already, int h = BOARD) {
    const std::size_t ticket = wait_async(w, h);
    EXPECT_TRUE(await_pending(already + 1, h)) << "the wait was never listed";
    return ticket;
  }

  bool done(std::size_t ticket) { return waits_[ticket].wait_for(0s) == std::future_status::ready; }

  // The wait's outcome; a wait that does not end is a failure, and is
  // cancelled so that the test can go on.
  wait_outcome finish(std::size_t ticket, int h = BOARD) {
    auto &w = waits_[ticket];
    if (w.wait_for(HANG_GUARD) != std::future_status::ready) {
      ADD_FAILURE() << "wait " << ticket << " never ended";
      for (int i = 0; w.wait_for(10ms) != std::future_status::ready; ++i) {
        cancel(masks(ALL, ALL, ALL, ALL), h);
        if (i == 2000) {
          std::fprintf(stderr, "wait %zu: not even a cancel ends it\n", ticket);
          std::abort();
        }
      }
    }
    return w.get();
  }

  // Region 2 accesses since the last call, oldest first.
  std::vector<quillbeam_sim_access> trace(int dev = 0) {
    std::vector<quillbeam_sim_access> all(65536);
    const int n = lib.sim_trace(dev, all.data(), static_cast<int>(all.size()));
    EXPECT_GE(n, 0);
    std::vector<quillbeam_sim_access> out;
    for (int i = 0; i < n; ++i)
      if (all[i].bar == 2) out.push_back(all[i]);
    return out;
  }

  unsigned peek(unsigned offset, int width, int dev = 0) {
    unsigned value = 0;
    EXPECT_EQ(lib.sim_peek(dev, 2, offset, width, &value), 0);
    return value;
  }

  unsigned bridge_sources(int dev = 0) {
    unsigned enabled = 0;
    EXPECT_EQ(lib.sim_bridge_sources(dev, &enabled), 0);
    return enabled;
  }

  // The log is written out when the library closes it.
  qbtest::log_lines log_after_unload() {
    lib.unload();
    return log();
  }

  std::vector<std::future<wait_outcome>> waits_;
  std::vector<int> handles_{BOARD};
};

// The framed report of a PLX failure in the log, from its message line.
struct plx_report {
  std::string message;
  std::string function;
  int status;
  int line;
};

// How many times the report stands in the log, each one whole.
inline int count_reports(const qbtest::log_lines &log, const plx_report &r) {
  const std::string rule(40, '=');
  char code[96];
  std::snprintf(code, sizeof code, "Error Code: %d (0x%X, %s)", r.status,
                static_cast<unsigned>(r.status), r.status == 513 ? "PLX_STATUS_FAILED" : "?");
  const std::string source = "Source: line " + std::to_string(r.line) + " in os_irq";
  int n = 0;
  for (int i = 0; (i = qbtest::find_line(log, r.message, i)) >= 0; ++i) {
    const auto &l = log.lines;
    const bool whole =
        i >= 1 && i + 7 < static_cast<int>(l.size()) && l[i - 1] == rule &&
        l[i + 1] == "Function: " + r.function + "()" && l[i + 2] == code &&
        l[i + 3].rfind("PCI Bus: ", 0) == 0 && l[i + 4].rfind("PCI Slot: ", 0) == 0 &&
        l[i + 5].rfind("PCI Function: ", 0) == 0 && l[i + 6] == source && l[i + 7] == rule;
    EXPECT_TRUE(whole) << "report of \"" << r.message << "\" at line " << i << " is not whole";
    ++n;
  }
  return n;
}

// Lines of the log that contain `text`.
inline int count_containing(const qbtest::log_lines &log, const std::string &text) {
  int n = 0;
  for (const auto &line : log.lines)
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

} // namespace qbirq
