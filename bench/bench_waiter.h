// Application threads that wait on a board through WAIT_EVENT, and the
// probes the wake-up and waits programs use to start one event at a time:
// the raise happens only once the measured wait is listed, the bridge's
// local interrupt is enabled again, and the waiter has had time to fall
// asleep, so every sample is a real wake-up from sleep.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench_support.h"
#include "quillbeam/sim.h"

namespace qbbench {

constexpr int BOARD = QUILLBEAM_BOARD_HANDLE(0);
// After the wait is listed it still has to release the board's semaphore
// and block on its event; this much time is far more than that takes.
constexpr std::int64_t SETTLE_NS = 100000;
// Generous bound for anything that should happen at once; a run that hits it
// is broken, not slow.
constexpr std::int64_t HANG_NS = 20000000000;

inline void spin_until(std::int64_t deadline) {
  while (now_ns() < deadline) {
  }
}

// Polls until done() holds; stops the run after the hang bound.
template <typename F> void await(F done, const char *what) {
  const std::int64_t limit = now_ns() + HANG_NS;
  while (!done()) {
    if (now_ns() > limit) fail(what, 0);
    std::this_thread::yield();
  }
}

// Waits of the board that share a bit with the given board mask.
inline std::uint32_t pending_board(std::uint32_t board_mask) {
  wait_rec m{};
  m.board_events = board_mask;
  const int r = quillbeam_dil_ioctl(BOARD, QUILLBEAM_IOCTL_WAIT_STATUS, &m);
  if (r != 0) fail("WAIT_STATUS", r);
  return m.count;
}

inline std::uint32_t cancel_board(std::uint32_t board_mask) {
  wait_rec m{};
  m.board_events = board_mask;
  const int r = quillbeam_dil_ioctl(BOARD, QUILLBEAM_IOCTL_WAIT_CANCEL, &m);
  if (r != 0) fail("WAIT_CANCEL", r);
  return m.count;
}

// The notification thread enables the local interrupt again before its
// next wait; a raise before that would be served only then.
inline bool local_interrupt_enabled() {
  unsigned enabled = 0;
  return quillbeam_sim_bridge_sources(0, &enabled) == 0 && (enabled & 0x04u) != 0;
}

// One thread that waits again and again on a board status bit and stamps
// the moment each wait returns.
struct stamped_waiter {
  std::uint32_t bit = 0x1;
  std::atomic<std::int64_t> done_at{0};
  std::atomic<std::uint32_t> done_seq{0};
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<bool> exited{false};
  std::thread thread;

  void start(std::uint32_t board_bit) {
    bit = board_bit;
    thread = std::thread([this] {
      while (!stop.load(std::memory_order_acquire)) {
        wait_rec w{};
        w.board_events = bit;
        const int r = quillbeam_dil_ioctl(BOARD, QUILLBEAM_IOCTL_WAIT_EVENT, &w);
        const std::int64_t t = now_ns();
        if (r != 0 || (w.flags != QUILLBEAM_WAIT_OCCURRED && !stop.load()))
          failures.fetch_add(1, std::memory_order_relaxed);
        done_at.store(t, std::memory_order_relaxed);
        done_seq.fetch_add(1, std::memory_order_release);
      }
      exited.store(true, std::memory_order_release);
    });
  }

  void finish() {
    stop.store(true, std::memory_order_release);
    // The thread may be between two waits: cancel until it has left.
    await(
        [&] {
          cancel_board(bit);
          return exited.load(std::memory_order_acquire);
        },
        "a waiter did not leave");
    thread.join();
  }

  // One event: raise the bit once the wait sleeps; the latency from the
  // raise to the return of WAIT_EVENT in this thread, in nanoseconds.
  double one_event() {
    const std::uint32_t seq = done_seq.load(std::memory_order_acquire);
    await([&] { return pending_board(bit) == 1 && local_interrupt_enabled(); },
          "the wait was never listed");
    spin_until(now_ns() + SETTLE_NS);
    const std::int64_t t0 = now_ns();
    const int r = quillbeam_sim_raise_status(0, bit);
    if (r != 0) fail("raise status", r);
    const std::int64_t limit = t0 + HANG_NS;
    while (done_seq.load(std::memory_order_acquire) == seq)
      if (now_ns() > limit) fail("the wait never ended", 0);
    return static_cast<double>(done_at.load(std::memory_order_relaxed) - t0);
  }
};

// Loads the library on a bus of one board, opens it and enables the board's
// status interrupts for the given bits.
inline void open_board_for_waits(const std::string &log_path, std::uint32_t enables) {
  std::remove(log_path.c_str());
  setenv("QUILLBEAM_DIL_LOG_FILE", log_path.c_str(), 1);
  int r = quillbeam_sim_configure("quillbeam");
  if (r != 0) fail("sim configure", r);
  if ((r = quillbeam_dil_init()) != 0) fail("init", r);
  int token = 0;
  if ((r = quillbeam_dil_open(0, 0, &token)) != BOARD) fail("open", r);
  quillbeam_sim_record(0, 0);
  std::int32_t bits = static_cast<std::int32_t>(enables);
  if ((r = quillbeam_dil_ioctl(BOARD, QUILLBEAM_IOCTL_IRQ_ENABLE, &bits)) != 0)
    fail("IRQ_ENABLE", r);
}

} // namespace qbbench
