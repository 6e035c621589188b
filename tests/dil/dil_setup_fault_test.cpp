// A record whose set-up stopped half way, released. The failure comes from
// the POSIX stand-in's fault plans for the kernel services, so this suite
// is built where the stand-in is the platform (not on Windows).
#include <cstring>
#include <string>

#include "dil/sim_record.h"

namespace {

using qbdil::capture_log;
using qbdil::captured;
using qbdil::sim_record;

// A set-up that stopped at the semaphore: the lock exists, nothing else.
// The release destroys the lock and runs the interrupt tear-down; no region
// is unmapped, no register written, the bridge not touched.
TEST_F(sim_record, release_after_set_up_stopped_at_the_semaphore) {
  device_rec *made = nullptr;
  ASSERT_EQ(qor_dev_alloc(&made), 0);
  std::memcpy(&made->key, &rec.key, sizeof rec.key);
  capture_log();
  qbwin::standin::fail("CreateSemaphoreA", 1, qbwin::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(qor_init_dev_create(made), -1008);
  const std::string out = captured();
  qbwin::standin::reset_failures();
  EXPECT_NE(out.find("Semaphore creation failure."), std::string::npos) << out;
  EXPECT_EQ(made->spinlock.tag, &made->spinlock);
  EXPECT_EQ(made->sem.tag, nullptr);
  EXPECT_STREQ(made->model, "QUILLBEAM");
  EXPECT_EQ(made->dev_type, 22);

  qor_dev_release(made);
  EXPECT_EQ(made->spinlock.tag, nullptr);
  EXPECT_EQ(made->spinlock.handle, nullptr);
  for (const char *op : {"PlxPci_PciBarProperties", "PlxPci_PciBarMap", "PlxPci_PciBarUnmap",
                         "PlxPci_InterruptDisable", "PlxPci_InterruptEnable"})
    EXPECT_EQ(quillbeam_sim_calls(op), 0) << op;
  quillbeam_sim_access accesses[4];
  EXPECT_EQ(quillbeam_sim_trace(0, accesses, 4), 0);
  EXPECT_EQ(os_dev_close(made), 0);
  qor_dev_free(&made);
  EXPECT_EQ(device_table.count, 0);
}

} // namespace
