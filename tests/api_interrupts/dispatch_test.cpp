// What a notification ends: the bridge source decides which waits resume,
// and after a local interrupt the board's service decides, from its
// registers, which board events were pending and acknowledges exactly those.
#include <functional>

#include "irq_fixture.h"

namespace qbirq {
namespace {

using notifications = irq_fixture;

wait_rec occurred(std::uint32_t irq, std::uint32_t board) {
  wait_rec w = make_wait(irq, board);
  w.flags = QUILLBEAM_WAIT_OCCURRED;
  return w;
}

// The ticket's issue: a wait on the local interrupt and status bit 0 is
// ended by the board's service, before the local-interrupt resume.
TEST_F(notifications, StatusBitEndsAWaitOnItWithTheBoardEventOnly) {
  open_board();
  ASSERT_EQ(irq_enable(0x0001), 0);
  const std::size_t t = wait_listed(make_wait(0x08, 0x0001), 0);
  trace();
  ASSERT_EQ(lib.sim_raise_status(0, 0x0001), 0);
  const wait_outcome o = finish(t);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.rec, occurred(0, 0x0001));
  const std::vector<quillbeam_sim_access> expected = {
      rd(IRQ_ENABLE, 2, 0x0001), rd(IRQ_STATUS, 2, 0x0001), wr(IRQ_STATUS, 2, 0x0001)};
  EXPECT_EQ(trace(), expected);
  EXPECT_EQ(peek(IRQ_STATUS, 2), 0u);
}

struct listed_wait {
  wait_rec in;
  bool ends;
  wait_rec out; // when it ends
};

struct dispatch_case {
  const char *name;
  std::int32_t enables; // IRQ_ENABLE before the event
  std::function<int(qbtest::dil_library &)> raise;
  std::vector<listed_wait> waits;
};

listed_wait ends(wait_rec in, wait_rec out) {
  return {in, true, out};
}
listed_wait stays(wait_rec in) {
  return {in, false, {}};
}

const dispatch_case dispatch_cases[] = {
    {"PCI abort: unidentified source",
     0,
     [](qbtest::dil_library &l) { return l.sim_raise_abort(0); },
     {ends(make_wait(0x10, 0), occurred(0x10, 0)), ends(make_wait(0x01, 0), occurred(0x01, 0)),
      ends(make_wait(0x30, 0x0001), occurred(0x10, 0)), stays(make_wait(0x08, 0)),
      stays(make_wait(0x06, 0)), stays(make_wait(0x20, 0))}},
    {"DMA channel 0",
     0,
     [](qbtest::dil_library &l) { return l.sim_raise_dma(0, 0); },
     {ends(make_wait(0x02, 0), occurred(0x02, 0)), ends(make_wait(0x06, 0), occurred(0x02, 0)),
      ends(make_wait(0x01, 0x0001), occurred(0x01, 0)), stays(make_wait(0x04, 0)),
      stays(make_wait(0x10, 0)), stays(make_wait(0x08, 0))}},
    {"DMA channel 1",
     0,
     [](qbtest::dil_library &l) { return l.sim_raise_dma(0, 1); },
     {ends(make_wait(0x04, 0), occurred(0x04, 0)), ends(make_wait(0x06, 0), occurred(0x04, 0)),
      stays(make_wait(0x02, 0)), stays(make_wait(0x10, 0))}},
    // 0x03 first: a wait on both channels reports channel 0; the second
    // resume finds only what the first left, and 0x11 does not follow.
    {"both DMA channels in one notification",
     0,
     [](qbtest::dil_library &l) { return l.sim_raise_dma(0, -1); },
     {ends(make_wait(0x02, 0), occurred(0x02, 0)), ends(make_wait(0x04, 0), occurred(0x04, 0)),
      ends(make_wait(0x06, 0), occurred(0x02, 0)), ends(make_wait(0x01, 0), occurred(0x01, 0)),
      stays(make_wait(0x10, 0)), stays(make_wait(0x08, 0))}},
    {"local interrupt, status bit 0",
     0x0001,
     [](qbtest::dil_library &l) { return l.sim_raise_status(0, 0x0001); },
     {ends(make_wait(0x08, 0), occurred(0x08, 0)),
      ends(make_wait(0x08, 0x0001), occurred(0, 0x0001)),
      ends(make_wait(0x01, 0x0003), occurred(0, 0x0001)),
      ends(make_wait(0x01, 0), occurred(0x01, 0)), stays(make_wait(0x10, 0)),
      stays(make_wait(0x20, 0)), stays(make_wait(0, 0x0002)), stays(make_wait(0x02, 0x10000))}},
    {"local interrupt, control register",
     0x10000,
     [](qbtest::dil_library &l) { return l.sim_raise_ctrl(0); },
     {ends(make_wait(0x08, 0x10000), occurred(0, 0x10000)),
      ends(make_wait(0x08, 0), occurred(0x08, 0)), stays(make_wait(0x20, 0)),
      stays(make_wait(0, 0x0001))}},
};

TEST_F(notifications, EachSourceResumesExactlyTheWaitsThatNameIt) {
  open_board();
  for (const dispatch_case &c : dispatch_cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(irq_enable(c.enables), 0);
    std::vector<std::size_t> tickets;
    std::uint32_t staying = 0;
    for (const listed_wait &w : c.waits) {
      tickets.push_back(wait_listed(w.in, static_cast<std::uint32_t>(tickets.size())));
      staying += w.ends ? 0 : 1;
    }
    const int notified = lib.sim_calls("PlxPci_NotificationStatus");
    ASSERT_EQ(c.raise(lib), 0);

    // A wait returns only after the dispatch that resumed it let go of the
    // board's lock, so the whole notification has been dispatched by then.
    for (std::size_t i = 0; i < c.waits.size(); ++i)
      if (c.waits[i].ends) {
        const wait_outcome o = finish(tickets[i]);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.rec, c.waits[i].out) << "wait " << i;
      }
    EXPECT_EQ(pending(), staying);
    EXPECT_EQ(lib.sim_calls("PlxPci_NotificationStatus"), notified + 1);

    EXPECT_EQ(cancel(masks(ALL, ALL)).count, staying);
    for (std::size_t i = 0; i < c.waits.size(); ++i)
      if (!c.waits[i].ends) {
        EXPECT_EQ(finish(tickets[i]).rec.flags, QUILLBEAM_WAIT_CANCELLED) << "wait " << i;
      }
  }
}

struct service_case {
  const char *name;
  std::int32_t enables;
  std::uint32_t status_before; // raised while not enabled: no interrupt
  std::uint32_t ctrl_before;   // written through the register command
  std::function<int(qbtest::dil_library &)> raise;
  wait_rec wait;
  wait_rec out;
  std::vector<quillbeam_sim_access> accesses;
  unsigned status_after;
  unsigned ctrl_after;
};

const service_case service_cases[] = {
    {.name = "only the enabled pending bit is acknowledged and reported",
     .enables = 0x0001,
     .status_before = 0x0002,
     .ctrl_before = 0x00,
     .raise = [](qbtest::dil_library &l) { return l.sim_raise_status(0, 0x0001); },
     .wait = make_wait(0, 0x0003),
     .out = occurred(0, 0x0001),
     .accesses = {rd(IRQ_ENABLE, 2, 0x0001), rd(IRQ_STATUS, 2, 0x0003), wr(IRQ_STATUS, 2, 0x0001)},
     .status_after = 0x0002,
     .ctrl_after = 0x00},
    {.name = "control interrupt with bit 7 set",
     .enables = 0,
     .status_before = 0,
     .ctrl_before = 0xC0,
     .raise = [](qbtest::dil_library &l) { return l.sim_raise_ctrl(0); },
     .wait = make_wait(0x08, 0x10000),
     .out = occurred(0, 0x10000),
     .accesses = {rd(IRQ_ENABLE, 2, 0), rd(IRQ_STATUS, 2, 0), rd(CTRL, 1, 0xC8), wr(CTRL, 1, 0xC8)},
     .status_after = 0,
     .ctrl_after = 0xC0},
    {.name = "control interrupt: bits 0-2 written as 0",
     .enables = 0,
     .status_before = 0,
     .ctrl_before = 0x47,
     .raise = [](qbtest::dil_library &l) { return l.sim_raise_ctrl(0); },
     .wait = make_wait(0, 0x10000),
     .out = occurred(0, 0x10000),
     .accesses = {rd(IRQ_ENABLE, 2, 0), rd(IRQ_STATUS, 2, 0), rd(CTRL, 1, 0x4F), wr(CTRL, 1, 0x48)},
     .status_after = 0,
     .ctrl_after = 0x40},
};

TEST_F(notifications, BoardServiceAcknowledgesWhatWasEnabledAndPending) {
  open_board();
  for (const service_case &c : service_cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(irq_enable(c.enables), 0);
    if (c.status_before) {
      ASSERT_EQ(lib.sim_raise_status(0, c.status_before), 0);
    }
    ASSERT_EQ(reg_write(QUILLBEAM_REG_CTRL, c.ctrl_before), 0);
    const std::size_t t = wait_listed(c.wait, 0);
    trace();
    ASSERT_EQ(c.raise(lib), 0);
    const wait_outcome o = finish(t);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.rec, c.out);
    EXPECT_EQ(trace(), c.accesses);
    EXPECT_EQ(peek(IRQ_STATUS, 2), c.status_after);
    EXPECT_EQ(peek(CTRL, 1), c.ctrl_after);
    // Back to quiet for the next case.
    ASSERT_EQ(irq_enable(0), 0);
    ASSERT_EQ(reg_write(QUILLBEAM_REG_IRQ_STATUS, 0xFFFF), 0);
    ASSERT_EQ(reg_write(QUILLBEAM_REG_CTRL, 0x08), 0);
  }
}

// A level interrupt with a status bit and the control interrupt pending at
// once: the first service takes the status bit only, the line stays up, and
// the next notification's service takes the control interrupt.
TEST_F(notifications, LevelInterruptIsServedOverSuccessiveNotifications) {
  open_board();
  const std::size_t bit0 = wait_listed(make_wait(0, 0x0001), 0);
  const std::size_t ctrl = wait_listed(make_wait(0, 0x10000), 1);
  const std::size_t local = wait_listed(make_wait(0x08, 0), 2);
  const std::size_t unclaimed = wait_listed(make_wait(0x20, 0), 3);
  // Both pending before either is enabled; one command enables both.
  ASSERT_EQ(lib.sim_raise_status(0, 0x0001), 0);
  ASSERT_EQ(lib.sim_raise_ctrl(0), 0);
  const int notified = lib.sim_calls("PlxPci_NotificationStatus");
  trace();
  ASSERT_EQ(irq_enable(0x10001), 0);

  EXPECT_EQ(finish(bit0).rec, occurred(0, 0x0001));
  EXPECT_EQ(finish(local).rec, occurred(0x08, 0));
  EXPECT_EQ(finish(ctrl).rec, occurred(0, 0x10000));

  const std::vector<quillbeam_sim_access> services = {
      // first notification
      rd(IRQ_ENABLE, 2, 0x0001), rd(IRQ_STATUS, 2, 0x0001), wr(IRQ_STATUS, 2, 0x0001),
      // second notification
      rd(IRQ_ENABLE, 2, 0x0001), rd(IRQ_STATUS, 2, 0), rd(CTRL, 1, 0x48), wr(CTRL, 1, 0x48)};
  std::vector<quillbeam_sim_access> seen = trace();
  ASSERT_GE(seen.size(), services.size());
  // Before them only the command's own accesses, none to irq_status.
  const std::vector<quillbeam_sim_access> command(seen.begin(), seen.end() - services.size());
  for (const auto &a : command)
    EXPECT_NE(a.offset, IRQ_STATUS);
  seen.erase(seen.begin(), seen.end() - services.size());
  EXPECT_EQ(seen, services);

  // Two notifications, and nothing left for a third to claim.
  EXPECT_EQ(lib.sim_calls("PlxPci_NotificationStatus"), notified + 2);
  EXPECT_EQ(pending(), 1u);
  EXPECT_FALSE(done(unclaimed));
  EXPECT_EQ(peek(IRQ_STATUS, 2), 0u);
  EXPECT_EQ(peek(CTRL, 1), 0x40u);
}

// A local interrupt whose source is gone by the time the service looks:
// the notification is held back by failing waits while the status bit is
// acknowledged, and a control interrupt is pending but not enabled. The
// service writes nothing and reports the interrupt as unclaimed.
TEST_F(notifications, LocalInterruptWithNothingPendingIsUnclaimed) {
  open_board();
  ASSERT_EQ(irq_enable(0x0001), 0);
  ASSERT_EQ(reg_write(QUILLBEAM_REG_CTRL, 0), 0);
  const std::size_t unclaimed = wait_listed(make_wait(0x20, 0x0001), 0);
  const std::size_t local = wait_listed(make_wait(0x08, 0x0001), 1);

  // Every further notification wait fails: the thread spins reporting it.
  ASSERT_EQ(lib.sim_fail("PlxPci_NotificationWait", 1, -1, 513), 0);
  const std::size_t dma = wait_listed(make_wait(0x02, 0), 2);
  ASSERT_EQ(lib.sim_raise_dma(0, 0), 0);
  EXPECT_EQ(finish(dma).rec, occurred(0x02, 0));

  // The bridge records the local interrupt; nobody reads it yet.
  ASSERT_EQ(lib.sim_raise_status(0, 0x0001), 0);
  ASSERT_EQ(reg_write(QUILLBEAM_REG_IRQ_STATUS, 0x0001), 0);
  ASSERT_EQ(lib.sim_raise_ctrl(0), 0);
  EXPECT_EQ(peek(CTRL, 1), 0x08u);
  EXPECT_EQ(pending(), 2u);
  trace();
  ASSERT_EQ(lib.sim_fail("PlxPci_NotificationWait", 1, 0, 512), 0);

  EXPECT_EQ(finish(unclaimed).rec, occurred(0x20, 0));
  EXPECT_EQ(finish(local).rec, occurred(0x08, 0));
  const std::vector<quillbeam_sim_access> reads_only = {rd(IRQ_ENABLE, 2, 0x0001),
                                                        rd(IRQ_STATUS, 2, 0), rd(CTRL, 1, 0x08)};
  EXPECT_EQ(trace(), reads_only);
  EXPECT_EQ(peek(CTRL, 1), 0x08u);
}

// The driver says the board's device object is no longer valid (the board
// was removed): the pending waits end at once with -ENODEV rather than
// sleeping for ever, the thread stops asking, and every later command of the
// board fails the same way; the close still succeeds.
constexpr int PLX_INVALID_OBJECT = 517;

TEST_F(notifications, ARemovedBoardEndsItsWaitsAndFailsItsCommands) {
  open_board();
  ASSERT_EQ(irq_enable(0x0001), 0);
  const std::size_t pending_wait = wait_listed(make_wait(0, 0x0001), 0);
  ASSERT_EQ(lib.sim_fail("PlxPci_NotificationWait", 1, -1, PLX_INVALID_OBJECT), 0);
  const int waits = lib.sim_calls("PlxPci_NotificationWait");
  ASSERT_EQ(lib.sim_raise_dma(0, 0), 0); // the thread's current wait returns; its next fails
  const wait_outcome gone = finish(pending_wait);
  EXPECT_EQ(gone.result, -QUILLBEAM_ENODEV);
  wait_rec again = make_wait(0, 0x0001);
  EXPECT_EQ(ioctl(QUILLBEAM_IOCTL_WAIT_EVENT, &again), -QUILLBEAM_ENODEV);
  EXPECT_EQ(reg_write(QUILLBEAM_REG_CTRL, 0), -QUILLBEAM_ENODEV);
  EXPECT_LE(lib.sim_calls("PlxPci_NotificationWait") - waits, 2) << "no retries on a removed board";
  EXPECT_EQ(lib.close(BOARD), 0);
}

} // namespace
} // namespace qbirq
