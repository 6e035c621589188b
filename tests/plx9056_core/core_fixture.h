// The 9056 driver core over the simulated bus's port, seen through a
// recording wrapper: the wrapper maps the core's own BAR 0 mapping as an
// ordinary one, so the simulator's access record shows the handler's
// register accesses, and it logs the port calls the core makes in between.
// One ordered log then tells what the core did to the device.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/plx/plx9056/plx9056_core.h"
#include "platform/plx/plx_mmio.h"
#include "platform/plx/sim/sim_internal.h"
#include "quillbeam/sim.h"
#include "support/deadline.h"

namespace coretest {

constexpr std::uint64_t NO_LIMIT = 0xFFFFFFFF;
constexpr std::uintptr_t GONE_SHIFT = 2048; // beyond the 512 bytes of BAR 0

// What the wrapper logs, and whether it passes the port's early interrupt
// routine on (without it an interrupt is handled by a wait or status read).
struct recorder {
  std::vector<std::string> log;
  bool async = false;
  bool gone = false; // the core's BAR 0 mapping reaches nothing: reads all ones
  void *gone_real = nullptr;
  std::atomic<bool> line_gone{false}; // the port's waits say the device is gone
  std::atomic<bool> deaf{false};      // a line wait that hears no cancel until cleared
  std::atomic<int> line_waits{0};     // line waits begun since the start
  std::atomic<int> shared_fires{0};   // line waits that another device on the line ends
  const plx9056_port_ops *inner = nullptr;
  int device = 0;
};
inline recorder rec;

inline std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

// Moves the simulator's access record into the log.
inline void drain() {
  quillbeam_sim_access got[64];
  int n;
  while ((n = quillbeam_sim_trace(rec.device, got, 64)) > 0)
    for (int i = 0; i < n; ++i)
      rec.log.push_back(std::string(got[i].write ? "w" : "r") + std::to_string(got[i].width) +
                        " bar" + std::to_string(got[i].bar) + "+" + hex(got[i].offset) + " " +
                        hex(got[i].value));
}

inline void note(const std::string &what) {
  drain();
  rec.log.push_back(what);
}

inline PLX_STATUS w_config_read(plx9056_port *p, std::uint16_t offset, std::uint32_t *value) {
  return rec.inner->config_read(p, offset, value);
}
inline PLX_STATUS w_config_write(plx9056_port *p, std::uint16_t offset, std::uint32_t value) {
  note("config " + hex(offset) + " " + hex(value));
  return rec.inner->config_write(p, offset, value);
}
inline PLX_STATUS w_bar_info(plx9056_port *p, int bar, plx9056_bar_info *info) {
  return rec.inner->bar_info(p, bar, info);
}
inline PLX_STATUS w_bar_map(plx9056_port *p, int bar, unsigned flags, void **address) {
  PLX_STATUS status = rec.inner->bar_map(p, bar, flags & ~PLX9056_MAP_DRIVER, address);
  if (status == PLX_STATUS_OK && rec.gone && (flags & PLX9056_MAP_DRIVER)) {
    // Past the end of the BAR inside its mapping: nothing answers there.
    rec.gone_real = *address;
    *address = static_cast<std::uint8_t *>(*address) + GONE_SHIFT;
  }
  return status;
}
inline PLX_STATUS w_bar_unmap(plx9056_port *p, int bar, void *address) {
  if (rec.gone_real && address == static_cast<std::uint8_t *>(rec.gone_real) + GONE_SHIFT)
    address = rec.gone_real;
  return rec.inner->bar_unmap(p, bar, address);
}
inline plx9056_wait w_irq_wait(plx9056_port *p, std::uint64_t timeout_ms) {
  ++rec.line_waits;
  if (rec.line_gone) return plx9056_wait::gone;
  // A shared line: another device asserted it, whatever ours says.
  for (int left = rec.shared_fires.load(); left > 0;)
    if (rec.shared_fires.compare_exchange_weak(left, left - 1)) return plx9056_wait::fired;
  while (rec.deaf)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return rec.inner->irq_wait(p, timeout_ms);
}
inline void w_irq_cancel(plx9056_port *p) {
  rec.inner->irq_cancel(p);
}
inline void w_irq_unmask(plx9056_port *p) {
  note("unmask");
  rec.inner->irq_unmask(p);
}
inline void w_irq_async(plx9056_port *p, void (*isr)(void *), void *context) {
  rec.inner->irq_async(p, rec.async ? isr : nullptr, context);
}

inline constexpr plx9056_port_ops WRAPPED_OPS = {
    .config_read = w_config_read,
    .config_write = w_config_write,
    .bar_info = w_bar_info,
    .bar_map = w_bar_map,
    .bar_unmap = w_bar_unmap,
    .irq_wait = w_irq_wait,
    .irq_cancel = w_irq_cancel,
    .irq_unmask = w_irq_unmask,
    .irq_async = w_irq_async,
    .irq_ready = nullptr,
};

inline PLX_STATUS w_open(plx_device_key *key, plx9056_port **port, const plx9056_port_ops **ops) {
  PLX_STATUS status = sim_port_open(key, port, &rec.inner);
  *ops = &WRAPPED_OPS;
  return status;
}

inline constexpr plx9056_provider WRAPPED_PROVIDER = {
    .find = sim_port_find,
    .open = w_open,
    .close = sim_port_close,
};

inline plx_interrupt sources(std::uint8_t flags) {
  plx_interrupt record;
  std::memset(&record, 0, sizeof record);
  record.flags = flags;
  return record;
}

inline unsigned peek(int bar, unsigned offset, int width = 4) {
  unsigned value = 0xDEADBEEF;
  EXPECT_EQ(quillbeam_sim_peek(rec.device, bar, offset, width, &value), 0);
  return value;
}

// One QUILLBEAM board under the core, opened, its BAR 2 mapped for the
// test's own board accesses, and one registration for `registered`.
class core_test : public ::testing::Test {
protected:
  void SetUp() override { start(false); }
  void TearDown() override {
    plx9056_detach();
    sim_arena_close();
  }
  void start(bool async, bool gone = false) {
    TearDown();
    rec.log.clear();
    rec.gone_real = nullptr;
    rec.line_gone = false;
    rec.deaf = false;
    rec.line_waits = 0;
    rec.shared_fires = 0;
    rec.async = async;
    rec.gone = gone;
    ASSERT_EQ(quillbeam_sim_configure("quillbeam"), 0);
    ASSERT_EQ(sim_arena_open(), 0);
    plx9056_attach(&WRAPPED_PROVIDER);
    plx_device_key key;
    std::memset(&key, 0xFF, sizeof key);
    ASSERT_EQ(plx9056_device_find(&key, 0), PLX_STATUS_OK);
    ASSERT_EQ(plx9056_device_open(&key, &object), PLX_STATUS_OK);
    ASSERT_EQ(plx9056_bar_map(&object, 2, &regs), PLX_STATUS_OK);
    plx_interrupt all = sources(0x37);
    ASSERT_EQ(plx9056_notify_register(&object, &all, &event), PLX_STATUS_OK);
    quillbeam_sim_record(0, 0);
    board16(0x10, 0xFFFF); // the board's interrupt enables, not recorded
    quillbeam_sim_record(0, 1);
    drain();
    rec.log.clear();
  }
  void board16(unsigned offset, std::uint16_t value) {
    plx_mmio_write_u16(static_cast<std::uint8_t *>(regs) + offset, value);
  }
  PLX_STATUS enable(std::uint8_t flags) {
    plx_interrupt record = sources(flags);
    return plx9056_interrupt_enable(&object, &record);
  }
  PLX_STATUS disable(std::uint8_t flags) {
    plx_interrupt record = sources(flags);
    return plx9056_interrupt_disable(&object, &record);
  }
  // The events the registration reports now: a wait that only looks, then
  // a status read. 0 when none.
  unsigned events(plx_notify_object *which = nullptr) {
    plx_notify_object *e = which ? which : &event;
    PLX_STATUS waited = plx9056_notify_wait(&object, e, 0);
    EXPECT_TRUE(waited == PLX_STATUS_OK || waited == PLX_STATUS_TIMEOUT) << waited;
    plx_interrupt fired = sources(0xFF);
    EXPECT_EQ(plx9056_notify_status(&object, e, &fired), PLX_STATUS_OK);
    return fired.flags;
  }
  // Until `n` line waits have begun since the start: the waiter of the
  // n-th is inside the core then, and whatever ends it reaches it.
  void await_line_waits(int n) {
    qbtest::deadline d("a waiter on the line", std::chrono::seconds(10));
    while (rec.line_waits.load() < n)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The log since the last call, with the simulator's record merged in.
  std::vector<std::string> taken() {
    drain();
    std::vector<std::string> out;
    out.swap(rec.log);
    return out;
  }
  plx_device_object object{};
  plx_notify_object event{};
  void *regs = nullptr;
};

// Runs `wait` on a thread of its own and gives what it returned; a wait
// that does not end within the bound fails the run instead of hanging it.
class waiter {
public:
  template <typename Wait>
  explicit waiter(Wait wait)
      : thread_([this, wait] {
          result_ = wait();
          done_ = true;
        }) {}
  bool done() const { return done_; }
  PLX_STATUS result() {
    if (thread_.joinable()) {
      qbtest::deadline d("a notification wait to end", std::chrono::seconds(30));
      thread_.join();
    }
    return result_;
  }
  ~waiter() { result(); }

private:
  std::atomic<bool> done_{false};
  std::atomic<PLX_STATUS> result_{0};
  std::thread thread_; // last: starts once the results above exist
};

} // namespace coretest
