// The notification machinery's life: started by the first open, stopped by
// the last close, and what each failing PLX operation on the way does to the
// board, to the waits and to the log.
#include "irq_fixture.h"

namespace qbirq {
namespace {

using notification_life = irq_fixture;

constexpr int FAILED = 513; // PLX_STATUS_FAILED

const plx_report WAIT_FAILURE{"Notification wait failure on device 0.", "PlxPci_NotificationWait",
                              FAILED, 107};
const plx_report STATUS_FAILURE{"Notification status failure on device 0.",
                                "PlxPci_NotificationStatus", FAILED, 133};
const plx_report CANCEL_FAILURE{"Interrupt notification calcel failure on index 0.",
                                "PlxPci_NotificationCancel", FAILED, 290};
const plx_report REGISTER_FAILURE{"Interrupt notification request failure on device 0.",
                                  "PlxPci_NotificationRegisterFor", FAILED, 208};
const plx_report ENABLE_FAILURE{"Interrupt enable failure on device 0.", "PlxPci_InterruptEnable",
                                FAILED, 51};
const plx_report DISABLE_FAILURE{"Interrupt disable failure on device 0.",
                                 "PlxPci_InterruptDisable", FAILED, 437};
const plx_report LOCAL_DISABLE_FAILURE{"Local interrupt disable failure on device 0.",
                                       "PlxPci_InterruptDisable", FAILED, 360};
const plx_report LOCAL_ENABLE_FAILURE{"Local interrupt enable failure on device 0.",
                                      "PlxPci_InterruptEnable", FAILED, 400};

// A DMA done event reaches the registration whatever the bridge has
// enabled: a wait on it shows that the thread is waiting and dispatching.
void expect_thread_serves(irq_fixture &f, int channel = 0) {
  const std::uint32_t bit = channel == 0 ? 0x02 : 0x04;
  wait_rec w = make_wait(bit, 0);
  std::uint32_t before = f.pending();
  const std::size_t t = f.wait_listed(w, before);
  ASSERT_EQ(f.lib.sim_raise_dma(0, channel), 0);
  const wait_outcome o = f.finish(t);
  EXPECT_EQ(o.rec.flags, QUILLBEAM_WAIT_OCCURRED);
  EXPECT_EQ(o.rec.irq_events, bit);
}

TEST_F(notification_life, OpenEnablesTheBridgeAndCloseStopsQuietly) {
  open_board();
  EXPECT_EQ(lib.sim_calls("PlxPci_NotificationRegisterFor"), 1);
  EXPECT_EQ(bridge_sources(), 0x07u); // PCI main, abort, local 1
  expect_thread_serves(*this);

  // The cancel wakes the thread's wait; it leaves without a report.
  ASSERT_EQ(lib.close(BOARD), 0);
  EXPECT_EQ(lib.sim_calls("PlxPci_NotificationCancel"), 1);
  EXPECT_EQ(bridge_sources(), 0u);
  // Nothing waits for notifications any more: a DMA event ends no wait.
  const int waits = lib.sim_calls("PlxPci_NotificationWait");
  const std::size_t t = wait_listed(make_wait(0x02, 0, 200), 0);
  ASSERT_EQ(lib.sim_raise_dma(0, 0), 0);
  EXPECT_EQ(finish(t).rec.flags, QUILLBEAM_WAIT_EXPIRED);
  EXPECT_EQ(lib.sim_calls("PlxPci_NotificationWait"), waits);

  // A second start after the stop works as the first.
  ASSERT_EQ(open(0), BOARD);
  expect_thread_serves(*this, 1);
  ASSERT_EQ(lib.close(BOARD), 0);

  const qbtest::log_lines log = log_after_unload();
  // No report from the interrupt layer at all.
  EXPECT_EQ(count_containing(log, "in os_irq"), 0);
}

// A start that fails leaves the board closed and nothing registered; the
// next open starts afresh.
TEST_F(notification_life, FailedRegistrationFailsTheOpenAndLeavesTheBoardQuiet) {
  ASSERT_EQ(start(), 0);
  ASSERT_EQ(lib.sim_fail("PlxPci_NotificationRegisterFor", 1, 1, FAILED), 0);
  EXPECT_EQ(open(0), -FAILED);
  EXPECT_EQ(bridge_sources(), 0u);
  EXPECT_EQ(lib.sim_calls("PlxPci_NotificationCancel"), 0); // nothing to cancel
  EXPECT_EQ(lib.sim_calls("PlxPci_NotificationWait"), 0);   // no thread ran

  ASSERT_EQ(open(0), BOARD);
  EXPECT_EQ(bridge_sources(), 0x07u);
  expect_thread_serves(*this);
  ASSERT_EQ(lib.close(BOARD), 0);
  EXPECT_EQ(count_reports(log_after_unload(), REGISTER_FAILURE), 1);
}

// A short run of failed waits or status reads is no flood: every failure
// is reported in full, and nothing is summed up; the thread then serves as
// before.
void failing_passes(irq_fixture &f, const char *operation, const plx_report &report) {
  f.open_board();
  ASSERT_EQ(f.irq_enable(0x0001), 0);
  constexpr int PASSES = 3;
  // From the next call on; the wait now in progress is not one of them.
  ASSERT_EQ(f.lib.sim_fail(operation, 1, PASSES, FAILED), 0);
  // A level interrupt stays until it is served: failing passes in between
  // cannot lose it.
  const std::size_t t = f.wait_listed(make_wait(0, 0x0001), 0);
  ASSERT_EQ(f.lib.sim_raise_status(0, 0x0001), 0);
  const wait_outcome o = f.finish(t);
  EXPECT_EQ(o.rec.flags, QUILLBEAM_WAIT_OCCURRED);
  EXPECT_EQ(o.rec.board_events, 0x0001u);
  // After the failures the thread still waits and serves.
  expect_thread_serves(f);
  ASSERT_EQ(f.lib.close(irq_fixture::BOARD), 0);
  const qbtest::log_lines log = f.log_after_unload();
  EXPECT_EQ(count_reports(log, report), PASSES);
  EXPECT_EQ(count_containing(log, " repeated "), 0);
}

TEST_F(notification_life, ThreeFailedNotificationWaitsAreThreeFullReports) {
  failing_passes(*this, "PlxPci_NotificationWait", WAIT_FAILURE);
}

TEST_F(notification_life, ThreeFailedNotificationStatusReadsAreThreeFullReports) {
  failing_passes(*this, "PlxPci_NotificationStatus", STATUS_FAILURE);
}

// The bridge enable before a wait fails: reported, and the thread goes on
// to its wait.
TEST_F(notification_life, FailedEnableBeforeAWaitIsReportedAndTheThreadWaits) {
  open_board();
  ASSERT_EQ(lib.sim_fail("PlxPci_InterruptEnable", 1, 1, FAILED), 0);
  expect_thread_serves(*this); // the thread's next enable fails after this
  expect_thread_serves(*this);
  ASSERT_EQ(lib.close(BOARD), 0);
  EXPECT_EQ(count_reports(log_after_unload(), ENABLE_FAILURE), 1);
}

// The interrupt enable command's local disable and enable report their
// failures, and the command returns them.
TEST_F(notification_life, LocalDisableAndEnableFailuresAreReported) {
  open_board();
  ASSERT_EQ(lib.sim_fail("PlxPci_InterruptDisable", 1, 1, FAILED), 0);
  EXPECT_EQ(irq_enable(0x0001), -FAILED);
  ASSERT_EQ(lib.sim_fail("PlxPci_InterruptEnable", 1, 1, FAILED), 0);
  EXPECT_EQ(irq_enable(0x0002), -FAILED);
  ASSERT_EQ(lib.close(BOARD), 0);
  const qbtest::log_lines log = log_after_unload();
  EXPECT_EQ(count_reports(log, LOCAL_DISABLE_FAILURE), 1);
  EXPECT_EQ(count_reports(log, LOCAL_ENABLE_FAILURE), 1);
}

// The set-up's disable of all bridge sources fails: reported, and the load
// goes on.
TEST_F(notification_life, FailedDisableAtSetUpIsReportedAndTheLoadSucceeds) {
  ASSERT_EQ(lib.sim_configure(nullptr), 0);
  ASSERT_EQ(lib.sim_fail("PlxPci_InterruptDisable", 1, 1, FAILED), 0);
  ASSERT_EQ(lib.init(), 0);
  ASSERT_EQ(open(0), BOARD);
  expect_thread_serves(*this);
  ASSERT_EQ(lib.close(BOARD), 0);
  EXPECT_EQ(count_reports(log_after_unload(), DISABLE_FAILURE), 1);
}

// A cancel that fails once: the stop waits its bounded time, cancels again,
// and the thread ends; the board opens and works again.
TEST_F(notification_life, StopRetriesAFailedCancel) {
  open_board();
  ASSERT_EQ(lib.sim_fail("PlxPci_NotificationCancel", 1, 1, FAILED), 0);
  ASSERT_EQ(lib.close(BOARD), 0);
  EXPECT_EQ(lib.sim_calls("PlxPci_NotificationCancel"), 2);
  EXPECT_EQ(bridge_sources(), 0u);
  ASSERT_EQ(open(0), BOARD);
  expect_thread_serves(*this);
  ASSERT_EQ(lib.close(BOARD), 0);
  const qbtest::log_lines log = log_after_unload();
  EXPECT_EQ(count_reports(log, CANCEL_FAILURE), 1);
  EXPECT_EQ(count_containing(log, "did not end"), 0);
}

// Every cancel fails, so the thread stays in its wait: the stop gives up
// after its bound and keeps what the thread uses. The board cannot start
// again until that thread has ended; once an event lets it leave, it can.
TEST_F(notification_life, ThreadThatCannotBeStoppedKeepsItsObjects) {
  open_board();
  ASSERT_EQ(lib.sim_fail("PlxPci_NotificationCancel", 1, -1, FAILED), 0);
  ASSERT_EQ(lib.close(BOARD), 0);
  EXPECT_EQ(open(0), -QUILLBEAM_EBUSY);

  // The registration was never cancelled: a DMA event reaches the thread,
  // which finds the stop asked for and ends.
  ASSERT_EQ(lib.sim_fail("PlxPci_NotificationCancel", 1, 0, 512), 0);
  ASSERT_EQ(lib.sim_raise_dma(0, 0), 0);
  int h = -1;
  ASSERT_TRUE(until([&] { return (h = open(0)) == BOARD; })) << "last open gave " << h;
  expect_thread_serves(*this);
  ASSERT_EQ(lib.close(BOARD), 0);

  const qbtest::log_lines log = log_after_unload();
  // The stop's cancel and its retry, and the refused start's try.
  EXPECT_EQ(count_reports(log, CANCEL_FAILURE), 3);
  EXPECT_GE(qbtest::find_line(log, "quillbeam: Notification thread of device 0 did not end."), 0);
}

} // namespace
} // namespace qbirq
