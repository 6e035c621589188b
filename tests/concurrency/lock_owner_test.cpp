// The user-mode board lock and its owner thread, on each platform's own
// threads: a thread that ends holding the lock leaves it abandoned, and the
// next taker takes it over with the abandoned wait in the log instead of
// waiting for ever.
#include <chrono>
#include <thread>

#include "core_fixture.h"
#include "support/deadline.h"
#include "support/log_reader.h"

namespace qbcore {
namespace {

using lock_owner = core_fixture;

TEST_F(lock_owner, ALockWhoseOwnerEndedIsTakenOverAndLogged) {
  scoped_fast_paths on;
  ASSERT_EQ(os_log_start(), 0);
  os_spinlock_t lock;
  ASSERT_EQ(os_spinlock_create(&lock), 0);
  qbtest::within("the owner to take the lock and end", std::chrono::seconds(30),
                 [&] { std::thread([&] { os_spinlock_lock(&lock); }).join(); });
  qbtest::within("the lock to be taken over", std::chrono::seconds(30),
                 [&] { os_spinlock_lock(&lock); });
  EXPECT_EQ(lock.owner, os_thread_self_id());
  os_spinlock_unlock(&lock);
  EXPECT_EQ(lock.taken, 0);
  os_spinlock_destroy(&lock);
  os_log_stop();
  const std::string log = qbtest::read_file(log_path);
  EXPECT_NE(log.find("Unexpected mutex wait return value."), std::string::npos) << log;
  EXPECT_NE(log.find("Error Code: 0x80"), std::string::npos) << log;
}

} // namespace
} // namespace qbcore
