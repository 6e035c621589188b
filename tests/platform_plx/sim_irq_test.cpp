// The bridge's interrupt logic and the driver's notifications.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "board/quillbeam_regs.h"
#include "platform/plx/pci_config.h"
#include "platform/plx/plx9056/plx9056_regs.h"
#include "plx_fixture.h"
#include "support/deadline.h"

namespace {

using namespace plxtest;

// Tests how interrupt sources become notifications: a quillbeam_sim_raise_* control or a register
// write sets a source, the bridge lets it through if it is enabled, and registrations that asked
// for it are woken. A handler waits, reads the status, which also clears it, acknowledges the
// board and enables the local interrupt again, because the driver masks it each time it fires.
// Single-board tests poll through events(), and those about blocking put the wait on a second
// thread. The last test runs the full cycle on four boards at once.
constexpr std::uint8_t LIBRARY_ENABLE = 0x07;   // PCI main, abort, local 1
// Registering for a source does not enable it. The DMA channels are in this set but not in the
// enable set, and their events arrive all the same.
constexpr std::uint8_t LIBRARY_REGISTER = 0x37; // ... and DMA 0 and 1
constexpr std::uint64_t NO_LIMIT = 0xFFFFFFFF;

// Runs `wait` on a thread of its own once the test's thread has seen it
// enter the driver, and returns what it returned. A wait that never ends
// fails the test (after a generous bound) instead of hanging the suite.
class blocked_wait {
public:
  // Returns only once the wait has been counted by the driver, so what the test does next meets a
  // wait already under way.
  template <typename Wait> explicit blocked_wait(Wait wait) {
    // Read before the thread starts. Taken later, it could already include the thread's own call,
    // and the loop below would then wait for a second one that does not come.
    int entered = quillbeam_sim_calls("PlxPci_NotificationWait");
    thread_ = std::thread([this, wait] {
      // The result is stored before the flag, so whoever sees done_ set also reads the final
      // result.
      result_ = wait();
      done_ = true;
    });
    qbtest::deadline d("a notification wait to enter the driver", std::chrono::seconds(30));
    while (quillbeam_sim_calls("PlxPci_NotificationWait") == entered)
      std::this_thread::yield();
    // Give the thread time to go to sleep inside the driver.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Polls the flag instead of joining at once, since a join has no time limit. After the limit the
  // process is aborted: the thread is still running and could not be joined.
  PLX_STATUS result() {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done_ && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!done_) {
      std::fprintf(stderr, "a notification wait did not end\n");
      std::abort();
    }
    thread_.join();
    return result_;
  }
  // Covers a test that leaves early through a failed ASSERT. Destroying a std::thread that is
  // still joinable would terminate the program.
  ~blocked_wait() {
    if (thread_.joinable()) result();
  }

private:
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::atomic<PLX_STATUS> result_{0};
};

class irq_test : public board_test {
protected:
  void SetUp() override {
    board_test::SetUp();
    plx_interrupt reg = sources(LIBRARY_REGISTER);
    ASSERT_EQ(PlxPci_NotificationRegisterFor(&object, &reg, &event), PLX_STATUS_OK);
    enable(LIBRARY_ENABLE);
  }
  // Adds to the sources already enabled and takes none away; only disable() does that.
  void enable(std::uint8_t flags) {
    plx_interrupt record = sources(flags);
    ASSERT_EQ(PlxPci_InterruptEnable(&object, &record), PLX_STATUS_OK);
  }
  void disable(std::uint8_t flags) {
    plx_interrupt record = sources(flags);
    ASSERT_EQ(PlxPci_InterruptDisable(&object, &record), PLX_STATUS_OK);
  }
  // Asks the simulated bridge and not the driver, so it shows masking that the driver did on its
  // own.
  unsigned enabled() {
    unsigned bits = 0;
    EXPECT_EQ(quillbeam_sim_bridge_sources(0, &bits), 0);
    return bits;
  }
  // The events reported for `e` now (without waiting): 0 when none.
  unsigned events(plx_notify_object *e = nullptr) {
    plx_notify_object *which = e ? e : &event;
    // A limit of 0 makes the wait a poll. Timing out only means that nothing has happened, so it
    // is accepted here.
    PLX_STATUS waited = PlxPci_NotificationWait(&object, which, 0);
    EXPECT_TRUE(waited == PLX_STATUS_OK || waited == PLX_STATUS_TIMEOUT) << waited;
    // Starts with all bits set, so a status call that wrote nothing would not pass for "no
    // events".
    plx_interrupt fired = all_sources();
    EXPECT_EQ(PlxPci_NotificationStatus(&object, which, &fired), PLX_STATUS_OK);
    // The two answers must agree: a successful wait comes with at least one event, a timeout with
    // none.
    EXPECT_EQ(waited == PLX_STATUS_OK, fired.flags != 0);
    return fired.flags;
  }
  void write16(unsigned offset, std::uint16_t value) {
    plx_mmio_write_u16(at(regs, offset), value);
  }
  plx_notify_object event{};
};

TEST_F(irq_test, enable_and_disable_follow_the_record) {
  EXPECT_EQ(enabled(), LIBRARY_ENABLE);
  disable(PLX_IRQ_LOCAL_1);
  EXPECT_EQ(enabled(), 0x03u);
  enable(PLX_IRQ_DMA_0 | PLX_IRQ_DMA_1);
  // The sources add up: 0x07 without local 1 is 0x03, and the two DMA bits, 0x30, make it 0x33.
  EXPECT_EQ(enabled(), 0x33u);
  plx_interrupt all = all_sources();
  ASSERT_EQ(PlxPci_InterruptDisable(&object, &all), PLX_STATUS_OK);
  EXPECT_EQ(enabled(), 0u);
  // INTCSR shows the enabled sources.
  enable(LIBRARY_ENABLE);
  std::uint32_t intcsr = plx_mmio_read_u32(at(bridge, PLX_REG_INTCSR));
  EXPECT_EQ(intcsr & (PLX_INTCSR_PCI_EN | PLX_INTCSR_ABORT_EN | PLX_INTCSR_LOCAL_EN),
            PLX_INTCSR_PCI_EN | PLX_INTCSR_ABORT_EN | PLX_INTCSR_LOCAL_EN);
  EXPECT_EQ(intcsr & (PLX_INTCSR_DMA0_EN | PLX_INTCSR_DMA1_EN), 0u);
}

TEST_F(irq_test, level_local_interrupt_fires_masks_and_fires_again_while_active) {
  write16(QB_REG_IRQ_ENABLE, 0x0001);
  EXPECT_EQ(events(), 0u);
  ASSERT_EQ(quillbeam_sim_raise_status(0, 0x0001), 0);
  EXPECT_EQ(events(), PLX_IRQ_LOCAL_1);
  EXPECT_EQ(enabled(), 0x03u) << "the driver masks the local interrupt";
  EXPECT_NE(plx_mmio_read_u32(at(bridge, PLX_REG_INTCSR)) & PLX_INTCSR_LOCAL_ACTIVE, 0u);

  // The line is a level: while the board's status bit stays set, enabling the masked source again
  // is enough to fire it.
  enable(PLX_IRQ_LOCAL_1); // still active: fires again
  EXPECT_EQ(events(), PLX_IRQ_LOCAL_1);
  // Writing a 1 clears that status bit. It has to come before the next enable, which would
  // otherwise fire at once as it did above.
  write16(QB_REG_IRQ_STATUS, 0x0001); // acknowledged
  enable(PLX_IRQ_LOCAL_1);
  EXPECT_EQ(events(), 0u);
  EXPECT_EQ(enabled(), LIBRARY_ENABLE);

  // A status bit that is not enabled keeps the line low.
  quillbeam_sim_raise_status(0, 0x0002);
  EXPECT_EQ(events(), 0u);
  // Enabling it raises the line at once: re-evaluated after every write.
  write16(QB_REG_IRQ_ENABLE, 0x0003);
  EXPECT_EQ(events(), PLX_IRQ_LOCAL_1);
}

TEST_F(irq_test, control_register_interrupt_needs_its_enable_bit) {
  plx_mmio_write_u8(at(regs, QB_REG_CTRL), 0x00);
  quillbeam_sim_raise_ctrl(0);
  EXPECT_EQ(events(), 0u) << "pending but not enabled";
  plx_mmio_write_u8(at(regs, QB_REG_CTRL), QB_CTRL_IRQ_EN);
  EXPECT_EQ(events(), PLX_IRQ_LOCAL_1);
  // Writes the pending bit as 1 to acknowledge it and repeats the enable bit so that the write
  // does not switch it off.
  plx_mmio_write_u8(at(regs, QB_REG_CTRL), QB_CTRL_IRQ_EN | QB_CTRL_IRQ_PEND);
  // The local source was masked when it fired. Without this enable, the silence below would prove
  // nothing about the acknowledgement.
  enable(PLX_IRQ_LOCAL_1);
  EXPECT_EQ(events(), 0u) << "acknowledged";
}

TEST_F(irq_test, nothing_reaches_pci_without_the_main_enable) {
  disable(PLX_IRQ_PCI_MAIN);
  write16(QB_REG_IRQ_ENABLE, 0x8000);
  quillbeam_sim_raise_status(0, 0x8000);
  EXPECT_EQ(events(), 0u);
  // Only the main enable is gone: 0x07 without 0x01 is 0x06. The board's status bit stays set
  // meanwhile, so the interrupt fires as soon as the main enable returns.
  EXPECT_EQ(enabled(), 0x06u) << "local not masked: it never fired";
  enable(PLX_IRQ_PCI_MAIN);
  EXPECT_EQ(events(), PLX_IRQ_LOCAL_1);
}

TEST_F(irq_test, events_while_nobody_waits_are_reported_together) {
  // Three different sources are raised before anyone waits, so one wait and one status read have
  // to deliver all of them.
  quillbeam_sim_raise_dma(0, 0);
  quillbeam_sim_raise_abort(0);
  write16(QB_REG_IRQ_ENABLE, 0x0004);
  quillbeam_sim_raise_status(0, 0x0004);
  EXPECT_EQ(events(), PLX_IRQ_DMA_0 | PLX_IRQ_PCI_ABORT | PLX_IRQ_LOCAL_1);
  EXPECT_EQ(events(), 0u) << "the status read cleared them";
}

TEST_F(irq_test, dma_done_reaches_registrations_for_its_channel_whatever_is_enabled) {
  plx_interrupt all = all_sources();
  // With every source off, the DMA events below can only arrive because the registration asked for
  // them.
  ASSERT_EQ(PlxPci_InterruptDisable(&object, &all), PLX_STATUS_OK);
  plx_notify_object local_only{};
  plx_interrupt reg = sources(PLX_IRQ_PCI_MAIN | PLX_IRQ_LOCAL_1);
  ASSERT_EQ(PlxPci_NotificationRegisterFor(&object, &reg, &local_only), PLX_STATUS_OK);

  ASSERT_EQ(quillbeam_sim_raise_dma(0, 1), 0);
  EXPECT_EQ(events(), PLX_IRQ_DMA_1);
  // Channel -1 raises both channels at once; 2 is out of range and is refused.
  ASSERT_EQ(quillbeam_sim_raise_dma(0, -1), 0);
  EXPECT_EQ(events(), PLX_IRQ_DMA_0 | PLX_IRQ_DMA_1) << "both channels in one notification";
  EXPECT_EQ(events(&local_only), 0u) << "it did not ask for DMA";
  EXPECT_EQ(quillbeam_sim_raise_dma(0, 2), -22);
  EXPECT_EQ(quillbeam_sim_raise_dma(1, 0), -19);
}

TEST_F(irq_test, local_interrupt_reaches_every_registration_that_asked_for_it) {
  plx_notify_object second{}, dma_only{};
  plx_interrupt local = sources(PLX_IRQ_PCI_MAIN | PLX_IRQ_LOCAL_1);
  plx_interrupt dma = sources(PLX_IRQ_DMA_0);
  ASSERT_EQ(PlxPci_NotificationRegisterFor(&object, &local, &second), PLX_STATUS_OK);
  ASSERT_EQ(PlxPci_NotificationRegisterFor(&object, &dma, &dma_only), PLX_STATUS_OK);
  quillbeam_sim_raise_ctrl(0);
  plx_mmio_write_u8(at(regs, QB_REG_CTRL), QB_CTRL_IRQ_EN);
  // Reading the status clears the events of this registration only, so the second one still has
  // its own to report.
  EXPECT_EQ(events(), PLX_IRQ_LOCAL_1);
  EXPECT_EQ(events(&second), PLX_IRQ_LOCAL_1);
  EXPECT_EQ(events(&dma_only), 0u);
}

TEST_F(irq_test, pci_abort_stays_latched_until_enabled) {
  disable(PLX_IRQ_PCI_ABORT);
  ASSERT_EQ(quillbeam_sim_raise_abort(0), 0);
  EXPECT_EQ(events(), 0u);
  enable(PLX_IRQ_PCI_ABORT);
  EXPECT_EQ(events(), PLX_IRQ_PCI_ABORT);
  // Unlike the level-driven local interrupt, a reported abort does not fire again when its source
  // is enabled once more.
  enable(PLX_IRQ_PCI_ABORT);
  EXPECT_EQ(events(), 0u) << "an edge fires once";
}

TEST_F(irq_test, wait_blocks_until_an_event_or_its_time_limit) {
  EXPECT_EQ(PlxPci_NotificationWait(&object, &event, 20), PLX_STATUS_TIMEOUT);
  blocked_wait waiter([this] { return PlxPci_NotificationWait(&object, &event, NO_LIMIT); });
  // The constructor above has already seen the wait enter the driver, so this event ends a wait in
  // progress.
  quillbeam_sim_raise_dma(0, 0);
  EXPECT_EQ(waiter.result(), PLX_STATUS_OK);
  EXPECT_EQ(events(), PLX_IRQ_DMA_0);
}

TEST_F(irq_test, cancel_wakes_a_blocked_wait_from_another_thread) {
  blocked_wait waiter([this] { return PlxPci_NotificationWait(&object, &event, NO_LIMIT); });
  ASSERT_EQ(PlxPci_NotificationCancel(&object, &event), PLX_STATUS_OK);
  EXPECT_EQ(waiter.result(), PLX_STATUS_CANCELED);

  // The registration is gone.
  plx_interrupt fired;
  // After a cancel the wait is refused at once. The second call, with no limit, would hang the
  // test if the driver slept on a registration that is gone.
  EXPECT_NE(PlxPci_NotificationWait(&object, &event, 0), PLX_STATUS_OK);
  EXPECT_NE(PlxPci_NotificationWait(&object, &event, NO_LIMIT), PLX_STATUS_OK);
  EXPECT_NE(PlxPci_NotificationStatus(&object, &event, &fired), PLX_STATUS_OK);
  EXPECT_NE(PlxPci_NotificationCancel(&object, &event), PLX_STATUS_OK);
  quillbeam_sim_raise_dma(0, 0); // reaches nobody, harms nothing
}

TEST_F(irq_test, closing_the_device_ends_its_registrations) {
  blocked_wait waiter([this] { return PlxPci_NotificationWait(&object, &event, NO_LIMIT); });
  // Closing has to wake the sleeping wait itself; no event or cancel follows that could end it.
  ASSERT_EQ(PlxPci_DeviceClose(&object), PLX_STATUS_OK);
  EXPECT_EQ(waiter.result(), PLX_STATUS_CANCELED);
}

// Several boards at once, as the library drives them: per board a handler
// thread (wait, status, acknowledge, re-enable), a thread using a register,
// and the test raising events from its own thread. Every raised event is
// handled exactly once and no register access is lost.
TEST(irq_concurrency, boards_work_independently_under_load) {
  constexpr int boards = 4;
  constexpr int raises = 200;
  // There is no fixture here, so the test configures, attaches and, at its end, detaches by
  // itself.
  ASSERT_EQ(quillbeam_sim_configure("quillbeam,quillbeam,quillbeam,quillbeam"), 0);
  plx_driver_attach();
  plx_device_object objects[boards];
  plx_notify_object events[boards];
  void *maps[boards];
  for (int b = 0; b < boards; ++b) {
    ASSERT_EQ(open_nth(b, &objects[b]), PLX_STATUS_OK);
    ASSERT_EQ(PlxPci_PciBarMap(&objects[b], 2, &maps[b]), PLX_STATUS_OK);
    plx_interrupt reg = sources(LIBRARY_REGISTER), en = sources(LIBRARY_ENABLE);
    ASSERT_EQ(PlxPci_NotificationRegisterFor(&objects[b], &reg, &events[b]), PLX_STATUS_OK);
    ASSERT_EQ(PlxPci_InterruptEnable(&objects[b], &en), PLX_STATUS_OK);
    // Lets all 16 status bits raise the line, since the raises below go through each of them in
    // turn.
    plx_mmio_write_u16(at(maps[b], QB_REG_IRQ_ENABLE), 0xFFFF);
  }
  std::atomic<int> handled[boards] = {};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Plain ints are enough: each element is written by one thread and read only after that thread
  // has been joined.
  int mismatches[boards] = {};
  for (int b = 0; b < boards; ++b) {
    threads.emplace_back([&, b] {
      for (;;) {
        // The way out of the handler: cancelling the registration makes this wait return something
        // other than OK.
        if (PlxPci_NotificationWait(&objects[b], &events[b], NO_LIMIT) != PLX_STATUS_OK) return;
        plx_interrupt fired;
        if (PlxPci_NotificationStatus(&objects[b], &events[b], &fired) != PLX_STATUS_OK) return;
        if (fired.flags & PLX_IRQ_LOCAL_1) {
          std::uint16_t pending = plx_mmio_read_u16(at(maps[b], QB_REG_IRQ_STATUS));
          // Writes back exactly the bits that were read, so a bit raised in between stays pending
          // and is not lost.
          plx_mmio_write_u16(at(maps[b], QB_REG_IRQ_STATUS), pending);
          handled[b] += __builtin_popcount(pending);
        }
        plx_interrupt local = sources(PLX_IRQ_LOCAL_1);
        // The driver masked the local interrupt when it fired, so without this the board would
        // stay silent after its first event. It follows the acknowledgement, or the old event
        // would fire again.
        PlxPci_InterruptEnable(&objects[b], &local);
      }
    });
    threads.emplace_back([&, b] {
      for (std::uint32_t i = 0; !stop; ++i) {
        plx_mmio_write_u32(at(maps[b], QB_REG_WORD_14), i);
        // No other thread touches this register, so a different value means that a write or read
        // was lost or reached another board.
        if (plx_mmio_read_u32(at(maps[b], QB_REG_WORD_14)) != i) ++mismatches[b];
      }
    });
  }
  // Raise one status bit at a time on every board, the next only once the
  // handler has acknowledged the last.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Stops early when the time limit passes; the handled counts below then fall short of the 200
  // raises and fail the test.
  for (int i = 0; i < raises && std::chrono::steady_clock::now() < limit; ++i) {
    for (int b = 0; b < boards; ++b)
      EXPECT_EQ(quillbeam_sim_raise_status(b, 1u << (i % 16)), 0);
    // Waits until every board's status is 0. A bit raised again while still set would merge with
    // the first raise and be counted once instead of twice.
    for (int b = 0; b < boards; ++b)
      while (peek(b, 2, QB_REG_IRQ_STATUS, 2) != 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
  }
  // Ends the register threads; the handler threads are ended by the cancels that follow. Both must
  // happen before the join.
  stop = true;
  for (int b = 0; b < boards; ++b)
    ASSERT_EQ(PlxPci_NotificationCancel(&objects[b], &events[b]), PLX_STATUS_OK);
  // Joins under a time limit so that a stuck thread fails the test. The counts are read only
  // afterwards, since a handler adds to its count after the acknowledgement that the loop above
  // waits for.
  qbtest::within("the boards' handler and register threads to end once cancelled",
                 std::chrono::seconds(30), [&] {
                   for (std::thread &t : threads)
                     t.join();
                 });
  for (int b = 0; b < boards; ++b) {
    SCOPED_TRACE(b);
    // One bit is raised at a time, so each acknowledgement adds 1. A total above 200 would mean an
    // event handled twice, one below it an event lost.
    EXPECT_EQ(handled[b].load(), raises);
    EXPECT_EQ(mismatches[b], 0);
  }
  plx_driver_detach();
}

} // namespace
