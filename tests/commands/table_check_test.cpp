// The command table check, on tables the build would never ship, and the
// dispatcher's checks that come before the board's semaphore.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"
#include "common/qor.h"
#include "os/os.h"
#include "support/board_model.h"
#include "support/core_log.h"
#include "support/deadline.h"

namespace {

// Stands in the tables as a service that is present; what matters to these cases is that the
// pointer is not null.
int service_ok(device_rec *, void *) {
  return 0;
}

struct table_case {
  const char *name;
  std::vector<ioctl_entry> table;
  int result;
  const char *message; // the one line it prints, or none
};

// The end is marked by the word and the null service together: the same word with a service counts
// as a row and is checked like one.
const ioctl_entry END = {QOR_IOCTL_END_WORD, nullptr};

class table_check : public qbtest::core_log {};

TEST_F(table_check, tables) {
  // Bits 8-15 of a word must equal its row: 0x00040167 carries 1 and fits row 1 despite the higher
  // bits, while 0x00000267 carries 2 and is out of order there. A gap is a row with word 0 and no
  // service; a real word without a service is refused.
  const std::vector<table_case> cases = {
      {"empty", {END}, 0, nullptr},
      {"in order", {{0x00000067, service_ok}, {0x00040167, service_ok}, END}, 0, nullptr},
      {"a number without a service",
       {{0x00000067, service_ok}, {0, nullptr}, {0x00000267, service_ok}, END},
       0,
       nullptr},
      {"a word without a service",
       {{0x00000067, service_ok}, {0x00000167, service_ok}, {0x00000267, nullptr}, END},
       -5,
       "quillbeam: qor_ioctl_init: item #2 not implemented."},
      {"out of order",
       {{0x00000067, service_ok}, {0x00000267, service_ok}, END},
       -5,
       "quillbeam: qor_ioctl_init: IOCTL list #1 is out of order."},
      {"the end word with a service is a row",
       {{0xFFFFFFFF, service_ok}, END},
       -5,
       "quillbeam: qor_ioctl_init: IOCTL list #0 is out of order."},
      {"the first fault stops the check",
       {{0x00000167, service_ok}, {0x00000067, nullptr}, END},
       -5,
       "quillbeam: qor_ioctl_init: IOCTL list #0 is out of order."},
  };
  // Collected over all tables and compared once, in order, so a line printed for a table that
  // should pass also fails the test.
  std::vector<std::string> expected;
  for (const table_case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qor_ioctl_check(c.table.data()), c.result);
    if (c.message) expected.push_back(c.message);
  }
  EXPECT_EQ(logged_lines("qor_ioctl_init"), expected);
}

TEST_F(table_check, the_board_table_passes_and_counts_17) {
  const int saved = qor_ioctl_count;
  // Cleared first so that the 17 can only come from the check. The count is global, so the saved
  // value goes back for the tests that follow.
  qor_ioctl_count = 0;
  EXPECT_EQ(qor_ioctl_init(), 0);
  EXPECT_EQ(qor_ioctl_count, 17);
  qor_ioctl_count = saved;
  EXPECT_TRUE(logged_lines("qor_ioctl_init").empty());
}

// A board record with its semaphore and lock, and nothing mapped.
class dispatch_core : public ::testing::Test {
protected:
  void SetUp() override {
    rec_ = new device_rec{};
    // This is the value the query of item 1 must return.
    rec_->dev_type = 22;
    ASSERT_EQ(os_spinlock_create(&rec_->spinlock), 0);
    ASSERT_EQ(os_sem_create(&rec_->sem), 0);
    saved_count_ = qor_ioctl_count;
    // The dispatcher refuses commands while the count is 0, and this fixture does not run the
    // table check, so it sets the count itself and TearDown restores it.
    qor_ioctl_count = QUILLBEAM_IOCTL_COUNT;
  }
  void TearDown() override {
    qor_ioctl_count = saved_count_;
    os_sem_destroy(&rec_->sem);
    os_spinlock_destroy(&rec_->spinlock);
    delete rec_;
  }
  device_rec *rec_ = nullptr;
  int saved_count_ = 0;
};

// A missing record has its own result, -19, apart from the -22 of a refused command, and the
// caller's item stays as it was.
TEST_F(dispatch_core, no_record) {
  std::int32_t item = 1;
  EXPECT_EQ(_common_ioctl(nullptr, QUILLBEAM_IOCTL_QUERY, &item), -19);
  EXPECT_EQ(item, 1);
}

TEST_F(dispatch_core, nothing_runs_before_the_table_is_checked) {
  qor_ioctl_count = 0;
  std::int32_t item = 1;
  EXPECT_EQ(_common_ioctl(rec_, QUILLBEAM_IOCTL_QUERY, &item), -22);
  EXPECT_EQ(_common_ioctl(rec_, QUILLBEAM_IOCTL_INITIALIZE, nullptr), -22);
  EXPECT_EQ(item, 1);
  // Raising the count is the only change, so the same query now succeeding shows that the count
  // alone caused the refusals.
  qor_ioctl_count = QUILLBEAM_IOCTL_COUNT;
  EXPECT_EQ(_common_ioctl(rec_, QUILLBEAM_IOCTL_QUERY, &item), 0);
  EXPECT_EQ(item, 22);
}

// The argument checks come before the board's semaphore: with the
// semaphore held elsewhere, refused words still answer at once, and an
// accepted one waits for it.
TEST_F(dispatch_core, refusals_do_not_take_the_semaphore) {
  ASSERT_EQ(os_sem_lock(&rec_->sem), 0);
  // All three are sent with a null argument. The last word differs in kind: it is refused for the
  // copy direction in its upper bits.
  const std::uint32_t refused[] = {QUILLBEAM_IOCTL_REG_READ, QUILLBEAM_IOCTL_QUERY,
                                   0x02000467 /* initialize with copy out */};
  for (const std::uint32_t word : refused) {
    auto call = std::async(std::launch::async, [&] { return _common_ioctl(rec_, word, nullptr); });
    if (call.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // The semaphore must be released before FAIL leaves the function: the future's destructor
      // waits for its thread, which would otherwise stay blocked on the semaphore for good.
      os_sem_unlock(&rec_->sem);
      FAIL() << std::hex << word << " waited for the semaphore";
    }
    EXPECT_EQ(call.get(), -22) << std::hex << word;
  }
  std::int32_t item = 0;
  auto accepted = std::async(std::launch::async,
                             [&] { return _common_ioctl(rec_, QUILLBEAM_IOCTL_QUERY, &item); });
  // An EXPECT, so that a failure still reaches the unlock below and the pending call can end.
  EXPECT_EQ(accepted.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "an accepted command runs under the semaphore";
  os_sem_unlock(&rec_->sem);
  EXPECT_EQ(qbtest::within("the accepted command to run once the semaphore was released",
                           std::chrono::seconds(30), [&] { return accepted.get(); }),
            0);
  // Item 0 was asked for and 2 is the answer, so the command really ran after the wait.
  EXPECT_EQ(item, 2);
}

// Every command that took the board's semaphore gives it back, whatever
// its service answered: looked at without waiting, so a command that kept
// it fails here at once rather than by hanging the next one.
TEST_F(dispatch_core, every_command_gives_the_semaphore_back) {
  struct sem_case {
    const char *name;
    std::uint32_t word;
    std::uint32_t first; // the record's first field: the query's item, the wait's result
    int result;
  };
  const sem_case cases[] = {
      {"a service that succeeds", QUILLBEAM_IOCTL_QUERY, 1, 0},
      {"a service that refuses its record", QUILLBEAM_IOCTL_WAIT_EVENT, 5, -22},
  };
  for (const sem_case &c : cases) {
    SCOPED_TRACE(c.name);
    wait_rec record{};
    std::memcpy(&record, &c.first, sizeof c.first);
    EXPECT_EQ(_common_ioctl(rec_, c.word, &record), c.result);
    ASSERT_TRUE(os_sem_try_lock(&rec_->sem)) << "the semaphore was kept";
    os_sem_unlock(&rec_->sem);
  }
}

} // namespace
