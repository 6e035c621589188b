// Interrupt users and the notification machinery on a linked-in library:
// which enables start a thread, which disables stop it, and that every
// start, failed or not, leaves no kernel object behind once it is undone.
#include "core_fixture.h"

namespace qbcore {
namespace {

using irq_users = core_fixture;

TEST_F(irq_users, OnlyUserZeroExistsAndOnlyTheFirstAndLastDoAnything) {
  load("quillbeam");
  device_rec *rec = board(0);
  ASSERT_NE(rec, nullptr);
  const long quiet = qbwin::standin::live_objects();
  const int disables = quillbeam_sim_calls("PlxPci_InterruptDisable");

  for (int index : {1, -1, 32}) {
    EXPECT_EQ(qor_irq_enable(rec, index), -QUILLBEAM_EINVAL) << index;
    qor_irq_disable(rec, index);
  }
  EXPECT_EQ(rec->irq_users, 0u);
  EXPECT_EQ(quillbeam_sim_calls("PlxPci_NotificationRegisterFor"), 0);
  EXPECT_EQ(quillbeam_sim_calls("PlxPci_InterruptDisable"), disables);

  ASSERT_EQ(qor_irq_enable(rec, 0), 0);
  EXPECT_EQ(rec->irq_users, 1u);
  EXPECT_EQ(rec->irq_active, 1u);
  const long running = qbwin::standin::live_objects();
  EXPECT_GE(running, quiet + 3); // the thread and its two semaphores
  // Already a user: nothing more starts.
  EXPECT_EQ(qor_irq_enable(rec, 0), 0);
  EXPECT_EQ(quillbeam_sim_calls("PlxPci_NotificationRegisterFor"), 1);
  EXPECT_EQ(qbwin::standin::live_objects(), running);

  qor_irq_disable(rec, 0);
  EXPECT_EQ(rec->irq_users, 0u);
  EXPECT_EQ(rec->irq_active, 0u);
  EXPECT_EQ(rec->notify.registered, 0u);
  EXPECT_EQ(qbwin::standin::live_objects(), quiet);
  EXPECT_EQ(quillbeam_sim_calls("PlxPci_NotificationCancel"), 1);
  unsigned sources = 1;
  EXPECT_EQ(quillbeam_sim_bridge_sources(0, &sources), 0);
  EXPECT_EQ(sources, 0u);

  // No user left: the bridge is disabled again, nothing is stopped.
  const int before = quillbeam_sim_calls("PlxPci_InterruptDisable");
  qor_irq_disable(rec, 0);
  EXPECT_EQ(quillbeam_sim_calls("PlxPci_InterruptDisable"), before + 1);
  EXPECT_EQ(quillbeam_sim_calls("PlxPci_NotificationCancel"), 1);
}

// The thread enables the bridge before each wait, so it may do so after the
// last disable's own disable: the bridge must still end up quiet, every time.
TEST_F(irq_users, BridgeIsQuietAfterEveryStop) {
  load("quillbeam");
  device_rec *rec = board(0);
  ASSERT_NE(rec, nullptr);
  for (int round = 0; round < 200; ++round) {
    ASSERT_EQ(qor_irq_enable(rec, 0), 0);
    if (round % 2) {
      ASSERT_EQ(quillbeam_sim_raise_dma(0, round % 4 == 1 ? 0 : 1), 0);
    }
    qor_irq_disable(rec, 0);
    unsigned sources = 1;
    ASSERT_EQ(quillbeam_sim_bridge_sources(0, &sources), 0);
    ASSERT_EQ(sources, 0u) << "round " << round;
  }
}

// A start that fails undoes what it made: the user bit stays for the
// caller's disable, and nothing of the start is left.
TEST_F(irq_users, FailedStartsLeaveNothingBehind) {
  load("quillbeam");
  device_rec *rec = board(0);
  ASSERT_NE(rec, nullptr);
  const long quiet = qbwin::standin::live_objects();

  struct step {
    const char *name;
    void (*arrange)();
    int cancels; // registrations the failed start cancelled
  };
  const step steps[] = {
      {"first semaphore", [] { qbwin::standin::fail("CreateSemaphoreA", 1, 8); }, 0},
      {"registration",
       [] { ASSERT_EQ(quillbeam_sim_fail("PlxPci_NotificationRegisterFor", 1, 1, 513), 0); }, 0},
      {"thread", [] { qbwin::standin::fail("_beginthreadex", 1, 8); }, 1},
  };
  for (const step &s : steps) {
    SCOPED_TRACE(s.name);
    const int cancels = quillbeam_sim_calls("PlxPci_NotificationCancel");
    s.arrange();
    EXPECT_LT(qor_irq_enable(rec, 0), 0);
    EXPECT_EQ(rec->irq_users, 1u);
    EXPECT_EQ(rec->irq_active, 0u);
    EXPECT_EQ(rec->notify.registered, 0u);
    EXPECT_EQ(quillbeam_sim_calls("PlxPci_NotificationCancel"), cancels + s.cancels);
    EXPECT_EQ(qbwin::standin::live_objects(), quiet);
    qor_irq_disable(rec, 0);
    EXPECT_EQ(rec->irq_users, 0u);
    EXPECT_EQ(quillbeam_sim_calls("PlxPci_NotificationCancel"), cancels + s.cancels);
    qbwin::standin::reset_failures();
  }
  // And the board starts normally afterwards.
  ASSERT_EQ(qor_irq_enable(rec, 0), 0);
  qor_irq_disable(rec, 0);
  EXPECT_EQ(qbwin::standin::live_objects(), quiet);
}

// The unload stops the threads of boards still open before it frees them.
TEST_F(irq_users, UnloadWithBoardsOpenLeavesNoObjectBehind) {
  load("quillbeam,quillbeam");
  int token = 0;
  ASSERT_EQ(quillbeam_dil_open(0, 0, &token), QUILLBEAM_BOARD_HANDLE(0));
  ASSERT_EQ(quillbeam_dil_open(1, 1, &token), QUILLBEAM_BOARD_HANDLE(1));
  ASSERT_EQ(quillbeam_dil_open(1, 1, &token), QUILLBEAM_BOARD_HANDLE(1));
  EXPECT_GT(qbwin::standin::live_objects(), baseline);
  dil_unload();
  EXPECT_EQ(qbwin::standin::live_objects(), baseline);
  EXPECT_EQ(quillbeam_sim_calls("PlxPci_NotificationCancel"), 2);
}

} // namespace
} // namespace qbcore
