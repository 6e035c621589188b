// The 9056 driver core: interrupt enables, the handler and notifications,
// over the simulated bus's port.
#include "core_fixture.h"

namespace {

using namespace coretest;

constexpr unsigned INTCSR = 0x68;
constexpr unsigned DMAMODE0 = 0x80;
constexpr unsigned DMAMODE1 = 0x94;
constexpr unsigned DMACSR0 = 0xA8;
constexpr unsigned CONFIG = 6;            // peek's number for configuration space
constexpr unsigned ENABLES = 0x000C0D00;  // INTCSR bits 8, 10, 11, 18, 19
constexpr unsigned MODE_IRQ = 0x00020400; // DMAMODE bits 10 and 17
constexpr unsigned ABORT_STATUS = 0x3800; // configuration status bits 11-13

TEST_F(core_test, each_flag_sets_and_clears_its_intcsr_bits) {
  struct row {
    std::uint8_t flags;
    unsigned intcsr;
    unsigned mode0, mode1;
  };
  const row rows[] = {
      {0x01, 0x00000100, 0, 0},
      {0x02, 0x00000400, 0, 0},
      {0x04, 0x00000800, 0, 0},
      {0x08, 0, 0, 0}, // local 2: no such input
      {0x10, 0x00040000, MODE_IRQ, 0},
      {0x20, 0x00080000, 0, MODE_IRQ},
      {0xC0, 0, 0, 0}, // DMA 2 and 3: the 9056 has two channels
      {0x07, 0x00000D00, 0, 0},
      {0x37, ENABLES, MODE_IRQ, MODE_IRQ},
      {0xFF, ENABLES, MODE_IRQ, MODE_IRQ},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(hex(r.flags));
    ASSERT_EQ(disable(0xFF), PLX_STATUS_OK);
    ASSERT_EQ(enable(r.flags), PLX_STATUS_OK);
    EXPECT_EQ(peek(0, INTCSR), r.intcsr);
    EXPECT_EQ(peek(0, DMAMODE0), r.mode0);
    EXPECT_EQ(peek(0, DMAMODE1), r.mode1);
    ASSERT_EQ(enable(0xFF), PLX_STATUS_OK);
    ASSERT_EQ(disable(r.flags), PLX_STATUS_OK);
    EXPECT_EQ(peek(0, INTCSR), ENABLES & ~r.intcsr) << "the other sources stay enabled";
    EXPECT_EQ(peek(0, DMAMODE0), MODE_IRQ & ~r.mode0);
    EXPECT_EQ(peek(0, DMAMODE1), MODE_IRQ & ~r.mode1);
  }
  plx_device_object closed{};
  plx_interrupt record = sources(0x07);
  EXPECT_EQ(plx9056_interrupt_enable(&closed, &record), PLX_STATUS_INVALID_OBJECT);
  EXPECT_EQ(plx9056_interrupt_enable(&object, nullptr), PLX_STATUS_NULL_PARAM);
}

TEST_F(core_test, handler_masks_the_local_input_in_order_and_a_held_level_fires_again) {
  ASSERT_EQ(enable(0x07), PLX_STATUS_OK);
  taken();
  ASSERT_EQ(quillbeam_sim_raise_status(0, 0x0001), 0);
  EXPECT_EQ(events(), PLX_IRQ_LOCAL_1);
  const std::vector<std::string> order = {
      "r4 bar0+0x68 0x8D00", // active (bit 15) and enabled (bit 11), PCI on
      "w4 bar0+0x68 0xC00",  // PCI interrupts off
      "w4 bar0+0x68 0x400",  // the local input masked until the library is done
      "w4 bar0+0x68 0x500",  // PCI interrupts on again
      "unmask",
  };
  EXPECT_EQ(taken(), order);
  EXPECT_EQ(events(), 0u) << "masked: nothing more";

  ASSERT_EQ(enable(PLX_IRQ_LOCAL_1), PLX_STATUS_OK); // the board still holds its line
  EXPECT_EQ(events(), PLX_IRQ_LOCAL_1);
  board16(0x08, 0x0001); // acknowledged at the board
  ASSERT_EQ(enable(PLX_IRQ_LOCAL_1), PLX_STATUS_OK);
  EXPECT_EQ(events(), 0u);
  EXPECT_EQ(peek(0, INTCSR), 0xD00u);
}

TEST_F(core_test, dma_done_is_cleared_at_the_channel_and_recorded) {
  plx_notify_object local_only{};
  plx_interrupt local = sources(PLX_IRQ_LOCAL_1);
  ASSERT_EQ(plx9056_notify_register(&object, &local, &local_only), PLX_STATUS_OK);
  ASSERT_EQ(quillbeam_sim_raise_dma(0, 0), 0);
  EXPECT_EQ(peek(0, INTCSR) & 0x00200000, 0x00200000u) << "channel 0 interrupt active";
  EXPECT_EQ(events(), PLX_IRQ_DMA_0);
  const std::vector<std::string> order = {
      "r4 bar0+0x68 0x240100", "w4 bar0+0x68 0x40000",
      "r1 bar0+0xA8 0x10",
      "w1 bar0+0xA8 0x8", // clear the channel's interrupt
      "w4 bar0+0x68 0x40100",  "unmask",
  };
  EXPECT_EQ(taken(), order);
  EXPECT_EQ(peek(0, INTCSR) & 0x00200000, 0u) << "cleared";
  EXPECT_EQ(peek(0, DMACSR0, 1), 0x10u) << "the transfer stays done";
  EXPECT_EQ(events(&local_only), 0u) << "it did not ask for DMA";
}

TEST_F(core_test, abort_waits_for_its_enable_and_is_cleared_in_configuration_status) {
  ASSERT_EQ(enable(PLX_IRQ_PCI_MAIN), PLX_STATUS_OK);
  ASSERT_EQ(quillbeam_sim_raise_abort(0), 0);
  EXPECT_EQ(events(), 0u) << "not enabled";
  EXPECT_NE(peek(CONFIG, 0x06, 2) & ABORT_STATUS, 0u) << "still latched";
  taken();
  ASSERT_EQ(enable(PLX_IRQ_PCI_ABORT), PLX_STATUS_OK);
  EXPECT_EQ(events(), PLX_IRQ_PCI_ABORT);
  const std::vector<std::string> order = {
      "w4 bar0+0x68 0x500", // the enable
      "r4 bar0+0x68 0x4500",   "w4 bar0+0x68 0x400",
      "config 0x4 0x38000007", // write 1 to clear, the command kept
      "w4 bar0+0x68 0x500",    "unmask",
  };
  std::vector<std::string> got = taken();
  ASSERT_FALSE(got.empty());
  got.erase(got.begin()); // the enable's read
  EXPECT_EQ(got, order);
  EXPECT_EQ(peek(CONFIG, 0x06, 2) & ABORT_STATUS, 0u);
  EXPECT_EQ(peek(CONFIG, 0x04, 2), 0x0007u);
  EXPECT_EQ(events(), 0u) << "an abort fires once";
}

TEST_F(core_test, unread_events_are_kept_per_registration_across_status_reads) {
  plx_notify_object dma_only{};
  plx_interrupt dma = sources(PLX_IRQ_DMA_0);
  ASSERT_EQ(plx9056_notify_register(&object, &dma, &dma_only), PLX_STATUS_OK);
  ASSERT_EQ(enable(0x07), PLX_STATUS_OK);
  ASSERT_EQ(quillbeam_sim_raise_dma(0, 0), 0);
  ASSERT_EQ(quillbeam_sim_raise_status(0, 0x0004), 0);
  EXPECT_EQ(events(), PLX_IRQ_DMA_0 | PLX_IRQ_LOCAL_1) << "ORed while nobody read";
  EXPECT_EQ(events(), 0u) << "the status read cleared them";
  ASSERT_EQ(quillbeam_sim_raise_dma(0, 1), 0);
  // A status read alone sees what came meanwhile, as the driver's own
  // interrupt would have recorded it.
  plx_interrupt fired = sources(0);
  ASSERT_EQ(plx9056_notify_status(&object, &event, &fired), PLX_STATUS_OK);
  EXPECT_EQ(fired.flags, PLX_IRQ_DMA_1);
  EXPECT_EQ(events(&dma_only), PLX_IRQ_DMA_0) << "kept until its own status read";
  EXPECT_EQ(events(&dma_only), 0u);
}

TEST_F(core_test, a_bridge_reading_all_ones_is_no_interrupt_of_ours) {
  start(false, true);
  void *bridge = nullptr;
  ASSERT_EQ(plx9056_bar_map(&object, 0, &bridge), PLX_STATUS_OK);
  plx_mmio_write_u32(static_cast<std::uint8_t *>(bridge) + INTCSR, 0xD00);
  ASSERT_EQ(quillbeam_sim_raise_status(0, 0x0001), 0);
  taken();
  EXPECT_EQ(events(), 0u);
  for (const std::string &line : taken())
    EXPECT_EQ(line, "unmask") << "nothing written to a device that is gone";
  EXPECT_EQ(peek(0, INTCSR), 0x8D00u) << "left as it was";
  EXPECT_FALSE(sim_device_get(0)->line_masked) << "the line is unmasked for the next interrupt";
}

// Another device on a shared line fires it: the handler finds nothing of
// ours and puts INTCSR back as it found it, PCI interrupts off included.
TEST_F(core_test, a_shared_line_firing_leaves_intcsr_as_it_was) {
  const std::uint8_t enables[] = {0, PLX_IRQ_LOCAL_1, PLX_IRQ_PCI_ABORT | PLX_IRQ_LOCAL_1,
                                  PLX_IRQ_PCI_MAIN | PLX_IRQ_LOCAL_1};
  for (std::uint8_t flags : enables) {
    SCOPED_TRACE(hex(flags));
    ASSERT_EQ(disable(0xFF), PLX_STATUS_OK);
    ASSERT_EQ(enable(flags), PLX_STATUS_OK);
    const unsigned before = peek(0, INTCSR);
    rec.shared_fires = 1;
    EXPECT_EQ(events(), 0u);
    EXPECT_EQ(rec.shared_fires.load(), 0) << "the handler ran";
    EXPECT_EQ(peek(0, INTCSR), before);
  }
}

// Two waiters of one device: one of them waits on the line, the other on
// the core. Each is woken for its own registration only, a cancel of a
// third registration wakes nobody for good, and this holds whether the
// port's early interrupt routine is in use or not.
TEST_F(core_test, waiters_of_one_device_each_get_their_own_events) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "early interrupt routine" : "handled by the waits");
    start(async);
    ASSERT_EQ(enable(0x07), PLX_STATUS_OK);
    plx_notify_object local_only{}, dma_only{};
    plx_interrupt local = sources(PLX_IRQ_LOCAL_1), dma = sources(PLX_IRQ_DMA_0);
    ASSERT_EQ(plx9056_notify_register(&object, &local, &local_only), PLX_STATUS_OK);
    ASSERT_EQ(plx9056_notify_register(&object, &dma, &dma_only), PLX_STATUS_OK);
    waiter on_local([&] { return plx9056_notify_wait(&object, &local_only, NO_LIMIT); });
    waiter on_dma([&] { return plx9056_notify_wait(&object, &dma_only, NO_LIMIT); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(plx9056_notify_cancel(&object, &event), PLX_STATUS_OK);
    ASSERT_EQ(quillbeam_sim_raise_dma(0, 0), 0);
    EXPECT_EQ(on_dma.result(), PLX_STATUS_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(on_local.done()) << "woken for an event it did not ask for";
    ASSERT_EQ(quillbeam_sim_raise_status(0, 0x0100), 0);
    EXPECT_EQ(on_local.result(), PLX_STATUS_OK);
    EXPECT_EQ(events(&local_only), PLX_IRQ_LOCAL_1);
    EXPECT_EQ(events(&dma_only), PLX_IRQ_DMA_0);
  }
}

TEST_F(core_test, closing_the_last_object_ends_a_wait_on_the_line) {
  waiter blocked([&] { return plx9056_notify_wait(&object, &event, NO_LIMIT); });
  await_line_waits(1);
  ASSERT_EQ(plx9056_device_close(&object), PLX_STATUS_OK);
  EXPECT_EQ(blocked.result(), PLX_STATUS_CANCELED);
  EXPECT_EQ(plx9056_notify_wait(&object, &event, 0), PLX_STATUS_INVALID_OBJECT);
}

TEST_F(core_test, a_device_gone_ends_every_wait) {
  rec.line_gone = true;
  EXPECT_EQ(plx9056_notify_wait(&object, &event, NO_LIMIT), PLX_STATUS_INVALID_OBJECT);
  EXPECT_EQ(plx9056_notify_wait(&object, &event, 0), PLX_STATUS_INVALID_OBJECT);
}

// A thread that stays in the driver after the last close (at a process's
// end such a thread is simply gone) must not hold the close up; the device
// is busy until it leaves.
TEST_F(core_test, close_does_not_wait_for_a_thread_that_stays) {
  rec.deaf = true;
  waiter stuck([&] { return plx9056_notify_wait(&object, &event, NO_LIMIT); });
  await_line_waits(1);
  // Should the close wait for the thread after all, the watchdog lets the
  // thread go after 5 s and the close is seen to have taken that long.
  std::atomic<bool> closed{false};
  std::thread watchdog([&] {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!closed && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    rec.deaf = false;
  });
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(plx9056_device_close(&object), PLX_STATUS_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  plx_device_key key;
  std::memset(&key, 0xFF, sizeof key);
  ASSERT_EQ(plx9056_device_find(&key, 0), PLX_STATUS_OK);
  plx_device_object again{};
  EXPECT_EQ(plx9056_device_open(&key, &again), PLX_STATUS_IN_USE);
  closed = true;
  watchdog.join();
  EXPECT_EQ(stuck.result(), PLX_STATUS_CANCELED);
  EXPECT_EQ(plx9056_device_open(&key, &again), PLX_STATUS_OK) << "free once it left";
  object = again;
}

TEST_F(core_test, a_limited_wait_ends_at_its_limit) {
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(plx9056_notify_wait(&object, &event, 30), PLX_STATUS_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(30));
}

} // namespace
