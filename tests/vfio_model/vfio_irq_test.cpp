// The interrupt through the vfio-pci port, the kernel model and the
// simulated board: the driver core's handler masks the local input until it
// is re-enabled, a level line still asserted then fires again, the kernel's
// automask is lifted after each handling, and a wait ends by cancel, by its
// time limit or when the device goes away, never by hanging.
#include <chrono>
#include <future>
#include <thread>

#include "platform/plx/plx_mmio.h"
#include "quillbeam/sim.h"
#include "support/deadline.h"
#include "vfio_fixture.h"
#include "vfio_model_sim.h"

namespace vfiotest {
namespace {

constexpr std::uint32_t IRQ_STATUS = 0x08; // the board's pending bits, write 1 to clear
constexpr std::uint32_t IRQ_ENABLE = 0x10;
constexpr std::uint64_t NO_LIMIT = 0xFFFFFFFF;
constexpr auto DEADLINE = std::chrono::seconds(5);

plx_interrupt flags(std::uint8_t f) {
  plx_interrupt record{};
  record.flags = f;
  return record;
}

class irq : public model {
protected:
  const plx_backend &b = plx_backend_vfio_over_sim;
  plx_device_object object{};
  plx_notify_object event{};
  unsigned char *regs = nullptr;

  void SetUp() override {
    model::SetUp();
    char why[200] = "";
    ASSERT_EQ(vfio_model_sim_attach("quillbeam", why, sizeof why), 0) << why;
    plx_device_key key;
    std::memset(&key, 0xFF, sizeof key);
    ASSERT_EQ(b.device_find(&key, 0), PLX_STATUS_OK);
    ASSERT_EQ(b.device_open(&key, &object), PLX_STATUS_OK);
    void *bar2 = nullptr;
    ASSERT_EQ(b.bar_map(&object, 2, &bar2), PLX_STATUS_OK);
    regs = static_cast<unsigned char *>(bar2);
    plx_interrupt registered = flags(0x37);
    ASSERT_EQ(b.notify_register(&object, &registered, &event), PLX_STATUS_OK);
    plx_interrupt enabled = flags(0x07);
    ASSERT_EQ(b.interrupt_enable(&object, &enabled), PLX_STATUS_OK);
    plx_mmio_write_u16(regs + IRQ_ENABLE, 0x0001); // the board passes status bit 0 on
  }
  void TearDown() override {
    if (regs) b.bar_unmap(&object, regs);
    b.device_close(&object);
    EXPECT_EQ(vfio_model_open_count(), 0) << "the close gave everything back";
    vfio_model_sim_detach();
    model::TearDown();
  }

  // A wait in another thread, with a deadline of its own.
  std::future<PLX_STATUS> wait_async(std::uint64_t limit_ms) {
    return std::async(std::launch::async,
                      [this, limit_ms] { return b.notify_wait(&object, &event, limit_ms); });
  }

  // The waiter's result, within the deadline. One that overruns it is
  // ended by cancelling the registration, so that a failing test still ends.
  PLX_STATUS finish(std::future<PLX_STATUS> &waiter) {
    if (waiter.wait_for(DEADLINE) == std::future_status::ready) return waiter.get();
    ADD_FAILURE() << "the wait did not end within the deadline";
    b.notify_cancel(&object, &event);
    b.device_close(&object);
    qbtest::within("the overrunning wait to end once cancelled", DEADLINE, [&] { waiter.get(); });
    return -1;
  }

  std::uint8_t fired() {
    plx_interrupt out{};
    EXPECT_EQ(b.notify_status(&object, &event, &out), PLX_STATUS_OK);
    return out.flags;
  }
};

TEST_F(irq, local_input_masked_until_re_enabled_and_a_level_fires_again) {
  ASSERT_EQ(quillbeam_sim_raise_status(0, 0x0001), 0);
  EXPECT_EQ(b.notify_wait(&object, &event, 5000), PLX_STATUS_OK);
  EXPECT_EQ(fired(), PLX_IRQ_LOCAL_1);
  unsigned enabled = 0;
  ASSERT_EQ(quillbeam_sim_bridge_sources(0, &enabled), 0);
  EXPECT_EQ(enabled & PLX_IRQ_LOCAL_1, 0u) << "the handler masked the local input";
  int model_dev = vfio_model_sim_device(0);
  EXPECT_GE(vfio_model_unmask_count(model_dev), 1) << "the kernel's automask was lifted";

  // Still asserted, but masked: nothing.
  EXPECT_EQ(b.notify_wait(&object, &event, 200), PLX_STATUS_TIMEOUT);
  // Re-enabled while the board still asserts it: it fires again.
  plx_interrupt local = flags(PLX_IRQ_LOCAL_1);
  ASSERT_EQ(b.interrupt_enable(&object, &local), PLX_STATUS_OK);
  EXPECT_EQ(b.notify_wait(&object, &event, 5000), PLX_STATUS_OK);
  EXPECT_EQ(fired(), PLX_IRQ_LOCAL_1);

  // Acknowledged at the board, then re-enabled: quiet.
  plx_mmio_write_u16(regs + IRQ_STATUS, 0x0001);
  ASSERT_EQ(b.interrupt_enable(&object, &local), PLX_STATUS_OK);
  EXPECT_EQ(b.notify_wait(&object, &event, 200), PLX_STATUS_TIMEOUT);
}

// The kernel signals an assertion once more at the unmask, when the line
// is no longer asserted: the handler finds nothing of the board's, reports
// no event, and the line still serves the next interrupt.
TEST_F(irq, an_interrupt_signalled_twice_is_one_event) {
  const int model_dev = vfio_model_sim_device(0);
  const int unmasks = vfio_model_unmask_count(model_dev);
  vfio_model_odd_fire_twice(model_dev);
  ASSERT_EQ(quillbeam_sim_raise_status(0, 0x0001), 0);
  EXPECT_EQ(b.notify_wait(&object, &event, 5000), PLX_STATUS_OK);
  EXPECT_EQ(fired(), PLX_IRQ_LOCAL_1);
  EXPECT_EQ(b.notify_wait(&object, &event, 200), PLX_STATUS_TIMEOUT);
  EXPECT_EQ(fired(), 0u);
  EXPECT_GE(vfio_model_unmask_count(model_dev) - unmasks, 2)
      << "both signals handled, the line unmasked after each";
  plx_mmio_write_u16(regs + IRQ_STATUS, 0x0001);
  plx_interrupt local = flags(PLX_IRQ_LOCAL_1);
  ASSERT_EQ(b.interrupt_enable(&object, &local), PLX_STATUS_OK);
  ASSERT_EQ(quillbeam_sim_raise_status(0, 0x0001), 0);
  EXPECT_EQ(b.notify_wait(&object, &event, 5000), PLX_STATUS_OK);
  EXPECT_EQ(fired(), PLX_IRQ_LOCAL_1);
}

TEST_F(irq, dma_done_reaches_its_registration) {
  ASSERT_EQ(quillbeam_sim_raise_dma(0, 0), 0);
  EXPECT_EQ(b.notify_wait(&object, &event, 5000), PLX_STATUS_OK);
  EXPECT_EQ(fired(), PLX_IRQ_DMA_0);
}

TEST_F(irq, time_limit) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(b.notify_wait(&object, &event, 100), PLX_STATUS_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

TEST_F(irq, cancel_wakes_a_waiter) {
  std::future<PLX_STATUS> waiter = wait_async(NO_LIMIT);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(b.notify_cancel(&object, &event), PLX_STATUS_OK);
  EXPECT_EQ(finish(waiter), PLX_STATUS_CANCELED);
}

// The kernel asks for the device back (it is being removed): the waiter
// learns at once, and so does every later wait.
TEST_F(irq, a_removed_device_ends_the_wait) {
  std::future<PLX_STATUS> waiter = wait_async(NO_LIMIT);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  vfio_model_remove(vfio_model_sim_device(0));
  PLX_STATUS ended = finish(waiter);
  EXPECT_EQ(ended, PLX_STATUS_INVALID_OBJECT);
  std::future<PLX_STATUS> later = wait_async(NO_LIMIT);
  EXPECT_EQ(finish(later), PLX_STATUS_INVALID_OBJECT);
}

} // namespace
} // namespace vfiotest
