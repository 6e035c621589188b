// The board's wait index beside its list of waits: every change of the list
// keeps the two in step, a resume through the index ends exactly the waits
// and bits the list walk ends, and waits beyond the index's room still end
// (through the list) until the index can take over again.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "common/qor.h"
#include "os/os.h"

namespace {

struct listed_wait {
  wait_rec rec{};
  wait_node node{};
};

struct wait_board {
  std::unique_ptr<device_rec> rec = std::make_unique<device_rec>();
  std::vector<std::unique_ptr<listed_wait>> waits;

  wait_board() { EXPECT_EQ(os_spinlock_create(&rec->spinlock), 0); }
  ~wait_board() { os_spinlock_destroy(&rec->spinlock); }

  listed_wait *add(std::uint32_t irq, std::uint32_t board) {
    waits.push_back(std::make_unique<listed_wait>());
    listed_wait *w = waits.back().get();
    w->rec.irq_events = irq;
    w->rec.board_events = board;
    w->node.rec = &w->rec;
    qor_wait_list_insert(rec.get(), &w->node);
    return w;
  }

  std::uint32_t status(std::uint32_t irq, std::uint32_t board) {
    wait_rec s{};
    s.irq_events = irq;
    s.board_events = board;
    qor_wait_status(rec.get(), &s);
    return s.count;
  }

  // The list and the index agree: every listed wait with a slot is found
  // there, slots run in the list's order reversed, holes are empty, and
  // the counts add up to the list's length.
  void expect_in_step() {
    const wait_index &x = rec->waits;
    int length = 0;
    int with_slot = 0;
    std::int32_t newer_slot = WAIT_SLOTS;
    const wait_node *newer = nullptr;
    for (const wait_node *n = rec->wait_list; n; n = n->next) {
      ++length;
      ASSERT_EQ(n->prev, newer);
      newer = n;
      if (n->slot < 0) continue;
      ++with_slot;
      ASSERT_LT(n->slot, x.top);
      ASSERT_LT(n->slot, newer_slot) << "slots out of the list's order";
      newer_slot = n->slot;
      ASSERT_EQ(x.slot[n->slot].node, n);
      ASSERT_EQ(x.slot[n->slot].irq_events, n->rec->irq_events);
      ASSERT_EQ(x.slot[n->slot].board_events, n->rec->board_events);
    }
    int filled = 0;
    for (std::int32_t i = 0; i < WAIT_SLOTS; ++i) {
      if (x.slot[i].node) {
        ++filled;
        continue;
      }
      ASSERT_EQ(x.slot[i].irq_events | x.slot[i].board_events, 0u) << "hole " << i;
    }
    EXPECT_EQ(x.live, with_slot);
    EXPECT_EQ(filled, with_slot);
    EXPECT_EQ(x.live + x.unindexed, length);
    if (length == 0) {
      EXPECT_EQ(x.top, 0);
    }
  }
};

// Waits on bits 0x1, 0x2, 0x4 in turn, every fifth also on the local
// interrupt: more than the index holds.
constexpr int MANY = WAIT_SLOTS + 176;
std::uint32_t board_bit(int i) {
  return 1u << (i % 3);
}
std::uint32_t irq_bits(int i) {
  return i % 5 == 0 ? QUILLBEAM_WAIT_IRQ_LOCAL : 0;
}

TEST(wait_index, resumes_through_the_list_beyond_its_room_and_through_itself_within) {
  wait_board b;
  for (int i = 0; i < MANY; ++i)
    b.add(irq_bits(i), board_bit(i));
  b.expect_in_step();
  EXPECT_EQ(b.rec->waits.live, WAIT_SLOTS);
  EXPECT_EQ(b.rec->waits.unindexed, MANY - WAIT_SLOTS);
  EXPECT_EQ(b.status(0, 0x1), static_cast<std::uint32_t>((MANY + 2) / 3));

  // Beyond the room: the list walk, the irq field first where both match.
  int expected = 0;
  for (int i = 0; i < MANY; ++i)
    expected += irq_bits(i) != 0 || board_bit(i) == 0x1;
  // A wait that matches in both fields is still one wait.
  EXPECT_EQ(b.status(QUILLBEAM_WAIT_IRQ_LOCAL, 0x1), static_cast<std::uint32_t>(expected));
  EXPECT_EQ(qor_wait_resume(b.rec.get(), QUILLBEAM_WAIT_OCCURRED, QUILLBEAM_WAIT_IRQ_LOCAL, 0x1, 0,
                            0, os_lock::take),
            expected);
  b.expect_in_step();
  for (int i = 0; i < MANY; ++i) {
    const wait_rec &r = b.waits[i]->rec;
    SCOPED_TRACE(i);
    if (irq_bits(i) != 0) {
      ASSERT_EQ(r.flags, QUILLBEAM_WAIT_OCCURRED);
      ASSERT_EQ(r.irq_events, QUILLBEAM_WAIT_IRQ_LOCAL);
      ASSERT_EQ(r.board_events, 0u);
    } else if (board_bit(i) == 0x1) {
      ASSERT_EQ(r.flags, QUILLBEAM_WAIT_OCCURRED);
      ASSERT_EQ(r.irq_events, 0u);
      ASSERT_EQ(r.board_events, 0x1u);
    } else {
      ASSERT_EQ(r.flags, 0u);
    }
  }

  // The waits without a slot leave as after their time limit; a resumed
  // one is no longer there.
  for (int i = WAIT_SLOTS; i < MANY; ++i)
    EXPECT_EQ(qor_wait_list_remove(b.rec.get(), &b.waits[i]->node, os_lock::take),
              b.waits[i]->rec.flags == 0 ? 1 : 0);
  EXPECT_EQ(b.rec->waits.unindexed, 0);
  b.expect_in_step();

  // New waits fill the slots above the top; the first that finds no room
  // there squeezes the holes out, in order.
  const std::int32_t kept = b.rec->waits.live;
  const int adds = WAIT_SLOTS - b.rec->waits.top + 16;
  ASSERT_LE(kept + adds, WAIT_SLOTS);
  ASSERT_LT(kept, b.rec->waits.top) << "no holes to squeeze out";
  for (int i = 0; i < adds; ++i)
    b.add(0, 0x8000 | board_bit(i));
  b.expect_in_step();
  EXPECT_EQ(b.rec->waits.unindexed, 0);
  EXPECT_EQ(b.rec->waits.top, kept + adds);

  // Within the room: the index, with the same bits as the list walk.
  const std::uint32_t left_on_2 = b.status(0, 0x2);
  EXPECT_EQ(qor_wait_resume(b.rec.get(), QUILLBEAM_WAIT_OCCURRED, 0, 0x2, 0, 0, os_lock::take),
            static_cast<int>(left_on_2));
  b.expect_in_step();
  EXPECT_EQ(b.status(0, 0x2), 0u);
  for (const auto &w : b.waits) {
    if (w->rec.flags == QUILLBEAM_WAIT_OCCURRED && w->rec.board_events == 0x2) {
      ASSERT_EQ(w->rec.irq_events, 0u);
    }
  }

  // The last close's cancel ends every wait, each with its own first field.
  const std::uint32_t left = b.status(0xFFFFFFFFu, 0xFFFFFFFFu);
  EXPECT_GT(left, 0u);
  qor_wait_cancel_all(b.rec.get());
  b.expect_in_step();
  EXPECT_EQ(b.rec->wait_list, nullptr);
  EXPECT_EQ(b.status(0xFFFFFFFFu, 0xFFFFFFFFu), 0u);
  int cancelled = 0;
  for (const auto &w : b.waits) {
    if (w->rec.flags == QUILLBEAM_WAIT_CANCELLED) {
      ++cancelled;
      ASSERT_NE(w->rec.board_events, 0u);
    }
  }
  EXPECT_EQ(cancelled, static_cast<int>(left));
}

#if !defined(_WIN32)
// Resumes run newest first, through the index as through the list: with
// the first event signal of a resume failing, it is the newest matching
// wait whose event stays unsignalled. The failing signal is the POSIX
// stand-in's fault plan; the real Win32 has none, and the order is the
// same code there.
TEST(wait_index, a_resume_reaches_the_newest_wait_first) {
  for (const int before : {0, WAIT_SLOTS}) {
    SCOPED_TRACE(before == 0 ? "through the index" : "through the list");
    wait_board b;
    for (int i = 0; i < before; ++i)
      b.add(0, 0x2); // fills the index: the list is walked
    listed_wait *oldest = b.add(0, 0x1);
    listed_wait *middle = b.add(0, 0x4);
    listed_wait *newest = b.add(0, 0x1);
    for (listed_wait *w : {oldest, middle, newest}) {
      os_event_create(&w->node.event);
      ASSERT_NE(w->node.event.handle, nullptr);
    }
    EXPECT_EQ(b.rec->waits.unindexed, before == 0 ? 0 : 3);
    qbwin::standin::fail("SetEvent", 1, ERROR_INVALID_HANDLE);
    EXPECT_EQ(qor_wait_resume(b.rec.get(), QUILLBEAM_WAIT_OCCURRED, 0, 0x1, 0, 0, os_lock::take),
              2);
    qbwin::standin::reset_failures();
    EXPECT_EQ(WaitForSingleObject(newest->node.event.handle, 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the newest wait was not resumed first";
    EXPECT_EQ(WaitForSingleObject(oldest->node.event.handle, 0), WAIT_OBJECT_0);
    EXPECT_EQ(middle->rec.flags, 0u);
    qor_wait_cancel_all(b.rec.get());
    for (listed_wait *w : {oldest, middle, newest})
      os_event_destroy(&w->node.event);
  }
}
#endif

} // namespace
