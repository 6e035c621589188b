// The library linked in: the exports and the simulator's control calls are
// called directly, the board records are at hand, and (on POSIX) the
// stand-in for the kernel services can count its live objects.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "common/qor.h"
#include "dil/dil.h"
#include "os/os_dev.h"
#include "quillbeam/dil.h"
#include "quillbeam/sim.h"
#include "support/records.h"
#include "support/test_env.h"

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>

#include "platform/win32/posix/win32_posix.h"
#endif

namespace qbcore {

// The OS layer's user-mode paths on for one scope (as they are on Windows),
// and back to the platform's default after it.
struct scoped_fast_paths {
  scoped_fast_paths() { os_fast_set(true); }
  ~scoped_fast_paths() { os_fast_set(OS_FAST_DEFAULT); }
  scoped_fast_paths(const scoped_fast_paths &) = delete;
  scoped_fast_paths &operator=(const scoped_fast_paths &) = delete;
};

inline int process_id() {
#if defined(_WIN32)
  return _getpid();
#else
  return getpid();
#endif
}

constexpr std::uint32_t ALL = 0xFFFFFFFFu;

using qbtest::make_wait;

inline wait_rec masks(std::uint32_t irq, std::uint32_t board) {
  wait_rec w{};
  w.irq_events = irq;
  w.board_events = board;
  w.spare_events_1 = ALL;
  w.spare_events_2 = ALL;
  return w;
}

// Loads the library on a bus of its own with the log in a temporary file,
// and unloads it at the end; `baseline` is the stand-in's count of live
// kernel objects before the load (POSIX).
class core_fixture : public ::testing::Test {
protected:
#if defined(_WIN32)
  static constexpr const char *DEFAULT_TEMP = ".";
#else
  static constexpr const char *DEFAULT_TEMP = "/tmp";
#endif
  void SetUp() override {
    const char *dir = std::getenv("TMPDIR");
    log_path = std::string(dir ? dir : DEFAULT_TEMP) + "/qb_core_" + std::to_string(process_id()) +
               "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
    std::remove(log_path.c_str());
    qbtest::set_env("QUILLBEAM_DIL_LOG_FILE", log_path.c_str());
  }
  void TearDown() override {
    if (dil_loaded()) dil_unload();
#if !defined(_WIN32)
    qbwin::standin::reset_failures();
#endif
    qbtest::clear_env("QUILLBEAM_DIL_LOG_FILE");
    if (!HasFailure()) std::remove(log_path.c_str());
  }

  void load(const char *list) {
    ASSERT_EQ(quillbeam_sim_configure(list), 0);
#if !defined(_WIN32)
    baseline = qbwin::standin::live_objects();
#endif
    ASSERT_EQ(quillbeam_dil_init(), 0);
  }

  static device_rec *board(int index) {
    return device_table.slot[index];
  }

  std::string log_path;
  long baseline = 0;
};

} // namespace qbcore
