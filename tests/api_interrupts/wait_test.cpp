// Waits seen from an application: which records a wait takes, how each of
// its three endings looks in the record that comes back, and what cancel
// and status count.
#include "irq_fixture.h"

namespace qbirq {
namespace {

using wait_events = irq_fixture;

struct refused_case {
  const char *name;
  wait_rec rec;
};

wait_rec with(wait_rec w, std::uint32_t wait_rec::*field, std::uint32_t value) {
  w.*field = value;
  return w;
}

const wait_rec GOOD = make_wait(0x08, 0x0001, 100);

const refused_case refused_cases[] = {
    {"flags not 0", with(GOOD, &wait_rec::flags, 1)},
    {"irq_events bit 7", with(GOOD, &wait_rec::irq_events, 0x80)},
    {"irq_events high bit", with(GOOD, &wait_rec::irq_events, 0x80000001)},
    {"board_events bit 17", with(GOOD, &wait_rec::board_events, 0x20000)},
    {"spare_events_1 not 0", with(GOOD, &wait_rec::spare_events_1, 1)},
    {"spare_events_2 not 0", with(GOOD, &wait_rec::spare_events_2, 0x80000000)},
    {"count not 0", with(GOOD, &wait_rec::count, 1)},
    {"timeout one past an hour", with(GOOD, &wait_rec::timeout_ms, 3600001)},
    {"timeout negative as signed", with(GOOD, &wait_rec::timeout_ms, 0xFFFFFFFF)},
    {"no event named", make_wait(0, 0, 100)},
};

TEST_F(wait_events, RefusedRecordsListNothingAndComeBackUnchanged) {
  open_board();
  for (const refused_case &c : refused_cases) {
    SCOPED_TRACE(c.name);
    wait_rec w = c.rec;
    EXPECT_EQ(ioctl(QUILLBEAM_IOCTL_WAIT_EVENT, &w), -22);
    EXPECT_EQ(w, c.rec); // nothing copied back
    EXPECT_EQ(pending(), 0u);
  }
}

// The largest values a wait takes; on a board that is not open (commands
// reach it all the same) such waits end by a cancel.
TEST_F(wait_events, LimitsAreAcceptedAndCancelEndsWaitsOnAClosedBoard) {
  ASSERT_EQ(start(), 0);
  const std::size_t irq = wait_listed(make_wait(0x7F, 0), 0);
  const std::size_t board = wait_listed(make_wait(0, 0x1FFFF), 1);
  const std::size_t hour = wait_listed(make_wait(0x40, 0, 3600000), 2);

  const wait_rec c = cancel(masks(ALL, ALL));
  EXPECT_EQ(c.count, 3u);

  wait_outcome o = finish(irq);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.rec, with(make_wait(0x7F, 0), &wait_rec::flags, 1));
  o = finish(board);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.rec, with(make_wait(0, 0x1FFFF), &wait_rec::flags, 1));
  o = finish(hour);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.rec.flags, QUILLBEAM_WAIT_CANCELLED);
  EXPECT_EQ(o.rec.irq_events, 0x40u);
  // The time the wait took, not the limit.
  EXPECT_LT(o.rec.timeout_ms, 3600000u);
}

// Nothing raises bit 0x40: the limit ends the wait, and the record says so
// with every event field cleared and the time it took.
TEST_F(wait_events, ExpiredWaitClearsItsEventsAndReportsTheTimeTaken) {
  open_board();
  wait_rec w = make_wait(0x40, 0x10000, 40);
  ASSERT_EQ(ioctl(QUILLBEAM_IOCTL_WAIT_EVENT, &w), 0);
  EXPECT_EQ(w.flags, QUILLBEAM_WAIT_EXPIRED);
  EXPECT_EQ(w.irq_events, 0u);
  EXPECT_EQ(w.board_events, 0u);
  EXPECT_EQ(w.spare_events_1, 0u);
  EXPECT_EQ(w.spare_events_2, 0u);
  EXPECT_EQ(w.count, 0u);
  // Milliseconds, near the limit (not ticks, not 0).
  EXPECT_GE(w.timeout_ms, 35u);
  EXPECT_LT(w.timeout_ms, 30000u);
  EXPECT_EQ(pending(), 0u);
}

TEST_F(wait_events, WaitWithoutLimitKeepsTimeoutZero) {
  open_board();
  const std::size_t t = wait_listed(make_wait(0, 0x0004), 0);
  EXPECT_EQ(cancel(masks(0, 0x0004)).count, 1u);
  const wait_outcome o = finish(t);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.rec, with(make_wait(0, 0x0004), &wait_rec::flags, 1));
}

// A board that is not open has no notification thread: what the board
// raises ends nothing there; the limit does.
TEST_F(wait_events, WaitOnABoardNotOpenEndsOnlyByItsLimit) {
  ASSERT_EQ(start(), 0);
  const std::size_t t = wait_listed(make_wait(0x01, 0x0001, 300), 0);
  int v = 1;
  ASSERT_EQ(ioctl(QUILLBEAM_IOCTL_IRQ_ENABLE, &v), 0);
  EXPECT_EQ(lib.sim_raise_status(0, 0x0001), 0);
  EXPECT_EQ(lib.sim_raise_abort(0), 0);
  EXPECT_EQ(lib.sim_raise_dma(0, -1), 0);
  const wait_outcome o = finish(t);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.rec.flags, QUILLBEAM_WAIT_EXPIRED);
  EXPECT_EQ(o.rec.irq_events, 0u);
  EXPECT_EQ(o.rec.board_events, 0u);
}

// Cancel ends every wait that shares a bit in any field and reports the
// first field that matched; its own record only gains the count.
TEST_F(wait_events, CancelEndsEveryMatchingWaitWithItsFirstMatchingField) {
  open_board();
  const std::size_t bit0 = wait_listed(make_wait(0, 0x0001), 0);
  const std::size_t any_and_bit15 = wait_listed(make_wait(0x01, 0x8000, 60000), 1);
  const std::size_t any = wait_listed(make_wait(0x01, 0), 2);
  const std::size_t ctrl = wait_listed(make_wait(0, 0x10000), 3);
  const std::size_t local_and_bit1 = wait_listed(make_wait(0x08, 0x0002), 4);

  wait_rec c = masks(0, 0xFFFF);
  c.flags = 0x55;
  c.timeout_ms = 77;
  const wait_rec back = cancel(c);
  wait_rec expected = c;
  expected.count = 3;
  EXPECT_EQ(back, expected);

  wait_outcome o = finish(bit0);
  EXPECT_EQ(o.rec, with(make_wait(0, 0x0001), &wait_rec::flags, 1));
  o = finish(any_and_bit15);
  EXPECT_EQ(o.rec.flags, QUILLBEAM_WAIT_CANCELLED);
  EXPECT_EQ(o.rec.irq_events, 0u); // not the cancel's field
  EXPECT_EQ(o.rec.board_events, 0x8000u);
  EXPECT_LT(o.rec.timeout_ms, 60000u);
  o = finish(local_and_bit1);
  EXPECT_EQ(o.rec, with(make_wait(0, 0x0002), &wait_rec::flags, 1));

  // Waits only on bridge events or on the control interrupt stay.
  EXPECT_EQ(pending(), 2u);
  EXPECT_EQ(cancel(masks(0, 0)).count, 0u);
  EXPECT_EQ(pending(), 2u);

  // Both fields match: only the first (irq_events) is reported.
  const std::size_t both = wait_listed(make_wait(0x08, 0x0002), 2);
  EXPECT_EQ(cancel(masks(ALL, ALL)).count, 3u);
  o = finish(both);
  EXPECT_EQ(o.rec, with(make_wait(0x08, 0), &wait_rec::flags, 1));
  o = finish(any);
  EXPECT_EQ(o.rec, with(make_wait(0x01, 0), &wait_rec::flags, 1));
  o = finish(ctrl);
  EXPECT_EQ(o.rec, with(make_wait(0, 0x10000), &wait_rec::flags, 1));
  EXPECT_EQ(o.result, 0);
}

TEST_F(wait_events, StatusCountsMatchingWaitsAndChangesNothingElse) {
  open_board();
  wait_listed(make_wait(0x08, 0), 0);
  wait_listed(make_wait(0, 0x0003), 1);
  wait_listed(make_wait(0x40, 0x0100), 2);

  wait_rec s = masks(0x48, 0);
  s.flags = 0x1234;
  s.timeout_ms = 99;
  s.count = 1000;
  const wait_rec back = status(s);
  wait_rec expected = s;
  expected.count = 2;
  EXPECT_EQ(back, expected);
  EXPECT_EQ(status(masks(0, 0x0002)).count, 1u);
  EXPECT_EQ(status(masks(0, 0, ALL, ALL)).count, 0u);
  EXPECT_EQ(status(masks(ALL, ALL, ALL, ALL)).count, 3u);
  // Status ended nothing.
  EXPECT_EQ(pending(), 3u);
}

// The last close cancels every wait of the board, whatever its masks; each
// reports its own first non-zero field whole.
TEST_F(wait_events, LastCloseEndsEveryPendingWait) {
  open_board();
  const std::size_t a = wait_listed(make_wait(0x08, 0), 0);
  const std::size_t b = wait_listed(make_wait(0, 0x0001, 60000), 1);
  const std::size_t c = wait_listed(make_wait(0x40, 0x10000), 2);
  ASSERT_EQ(lib.close(BOARD), 0);

  wait_outcome o = finish(a);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.rec, with(make_wait(0x08, 0), &wait_rec::flags, 1));
  o = finish(b);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.rec.flags, QUILLBEAM_WAIT_CANCELLED);
  EXPECT_EQ(o.rec.board_events, 0x0001u);
  o = finish(c);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.rec, with(make_wait(0x40, 0), &wait_rec::flags, 1));
  EXPECT_EQ(pending(), 0u);
}

// A close that is not the last one leaves the waits alone.
TEST_F(wait_events, CloseOfASharedOpenKeepsTheWaits) {
  ASSERT_EQ(start(), 0);
  ASSERT_EQ(open(0, 1), BOARD);
  ASSERT_EQ(open(0, 1), BOARD);
  const std::size_t t = wait_listed(make_wait(0x08, 0), 0);
  ASSERT_EQ(lib.close(BOARD), 0);
  EXPECT_EQ(pending(), 1u);
  EXPECT_FALSE(done(t));
  ASSERT_EQ(lib.close(BOARD), 0);
  EXPECT_EQ(finish(t).rec.flags, QUILLBEAM_WAIT_CANCELLED);
}

} // namespace
} // namespace qbirq
