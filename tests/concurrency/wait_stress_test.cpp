// Sixteen application threads on two boards at once: waits with and without
// limits, cancels, status, register commands, a stream of input reads that
// keeps the board's locks handed from thread to thread, opens and closes,
// while the simulated hardware raises events from a thread of its own.
//
// Each exact waiter owns one status bit of its board and the raiser raises
// that bit only while the waiter's wait is listed and its previous event has
// been taken, so every raise must end exactly one wait as occurred. Each
// round ends with the board's last close, which must cancel every wait
// still listed.
//
// A broken rule is counted under its name and reported at the end. When
// nothing moves for a while the test gives up: it says so, cancels every
// wait until each thread has left, and joins them all.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "core_fixture.h"
#include "support/deadline.h"

namespace qbcore {
namespace {

using namespace std::chrono_literals;

constexpr int BOARDS = 2;
constexpr int EXACT_WAITERS = 3; // per board, on status bits 0 to 2
constexpr int EVENTS = 16;       // per exact waiter and round
constexpr int ROUNDS = 20;
constexpr std::uint32_t TIMED_BIT = 0x40;     // nothing raises it; the canceller ends it
constexpr std::uint32_t QUIET_BIT = 0x4000;   // enabled, never raised, never cancelled
constexpr std::uint32_t FINAL_BOARD = 0x8000; // the timed waiter's last wait

// The rules the threads check, each counted on its own when broken.
enum rule : int {
  exact_wait_occurs,        // an exact wait ends as occurred, with its own bit only
  last_close_cancels,       // a wait still listed at the last close ends as cancelled
  timed_wait_ends_one_way,  // a timed wait ends as expired, cancelled or occurred, as fits
  cancel_ends_at_most_one,  // the canceller's cancel ends no more than the one timed wait
  status_counts_the_listed, // status never counts more waits than there are waiters
  register_reads_back,      // a register and the interval read back what was written
  shared_open_refuses_solo, // a shared open succeeds and an exclusive one is refused
  RULES,
};
constexpr const char *RULE_NAMES[RULES] = {
    "exact wait occurs",        "last close cancels",       "timed wait ends one way",
    "cancel ends at most one",  "status counts the listed", "register reads back",
    "shared open refuses solo",
};

// Everything the threads hand back, checked at the end.
struct tally {
  std::atomic<int> taken[BOARDS][EXACT_WAITERS] = {}; // exact waits ended, however
  std::atomic<int> occurred[BOARDS][EXACT_WAITERS] = {};
  std::atomic<int> raised[BOARDS][EXACT_WAITERS] = {};
  std::atomic<int> closed_out[BOARDS] = {}; // final waits the last close ended
  std::atomic<int> broken[BOARDS][RULES] = {};
  std::atomic<int> codes[BOARDS][5] = {}; // timed waits by result code
  std::atomic<int> commands[BOARDS] = {}; // register, open and close commands
  std::atomic<long> progress{0};          // exact waits ended, raises and rounds

  std::atomic<bool> give_up{false}; // set when nothing moves: every loop ends

  void check(int b, rule r, bool kept) {
    if (!kept) broken[b][r].fetch_add(1);
  }
  bool going() const { return !give_up.load(); }
};

// Gives up when nothing has moved for this long.
constexpr auto STALL_LIMIT = 60s;

// Longer than any healthy wait at a meeting: past the stall limit, the
// threads are told to end and leave at once, so a thread still missing by
// then is stuck outside every wait a cancel can end.
constexpr auto MEET_LIMIT = STALL_LIMIT + 30s;

// Where every thread meets between the phases of a round. Not std::barrier:
// without futexes (as on Windows) libstdc++ 12 checks the awaited value
// outside the lock its notifier never takes, so a thread can miss the last
// arrival's wake-up and sleep for good, with every other thread waiting for
// it at the next meeting.
class meeting {
public:
  explicit meeting(int parties) : parties_(parties) {}

  void arrive_and_wait() {
    qbtest::deadline d("every thread at the round's meeting", MEET_LIMIT);
    std::unique_lock<std::mutex> hold(lock_);
    const long phase = phase_;
    if (++arrived_ == parties_) {
      arrived_ = 0;
      ++phase_;
      everyone_.notify_all();
      return;
    }
    everyone_.wait(hold, [&] { return phase_ != phase; });
  }

private:
  std::mutex lock_;
  std::condition_variable everyone_;
  const int parties_;
  int arrived_ = 0;
  long phase_ = 0;
};

int handle_of(int b) {
  return QUILLBEAM_BOARD_HANDLE(b);
}

int wait_on(int b, wait_rec *w) {
  return quillbeam_dil_ioctl(handle_of(b), QUILLBEAM_IOCTL_WAIT_EVENT, w);
}

std::uint32_t listed(int b, std::uint32_t irq, std::uint32_t board) {
  wait_rec s{};
  s.irq_events = irq;
  s.board_events = board;
  if (quillbeam_dil_ioctl(handle_of(b), QUILLBEAM_IOCTL_WAIT_STATUS, &s) != 0) return ALL;
  return s.count;
}

bool is_code(std::uint32_t flags) {
  return flags == QUILLBEAM_WAIT_CANCELLED || flags == QUILLBEAM_WAIT_OCCURRED ||
         flags == QUILLBEAM_WAIT_EXPIRED;
}

class wait_stress : public core_fixture {
protected:
  void run();
};

TEST_F(wait_stress, WaitsEndOnceAndNoEventIsLost) {
  run();
}

// The same with the locks and the boost in user mode, as on Windows (where
// they are the default, this runs the same twice).
TEST_F(wait_stress, WaitsEndOnceAndNoEventIsLostWithTheUserModePaths) {
  scoped_fast_paths on;
  run();
}

void wait_stress::run() {
  load("quillbeam,quillbeam");
  if (HasFatalFailure()) return;
  tally t;
  // A hang is a failure, not a stuck CI job: once nothing moves, every loop
  // is told to end and every wait is cancelled until the threads are out.
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    long seen = t.progress.load();
    auto last_move = std::chrono::steady_clock::now();
    while (!finished.load()) {
      std::this_thread::sleep_for(10ms);
      if (t.give_up.load()) {
        for (int b = 0; b < BOARDS; ++b) {
          wait_rec c = masks(ALL, ALL);
          quillbeam_dil_ioctl(QUILLBEAM_BOARD_HANDLE(b), QUILLBEAM_IOCTL_WAIT_CANCEL, &c);
        }
        continue;
      }
      const long now_seen = t.progress.load();
      if (now_seen != seen) {
        seen = now_seen;
        last_move = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - last_move > STALL_LIMIT) {
        ADD_FAILURE() << "wait stress: nothing moved for " << STALL_LIMIT.count() << " s";
        t.give_up.store(true);
      }
    }
  });

  // Per board: exact waiters, a timed waiter, a canceller, a register user,
  // an input reader and an opener (eight); plus the raiser and this thread.
  constexpr int PER_BOARD = EXACT_WAITERS + 5;
  meeting meet(BOARDS * PER_BOARD + 2);
  std::atomic<bool> activity{false};
  std::atomic<int> timed_running[BOARDS] = {};
  std::vector<std::thread> threads;

  for (int b = 0; b < BOARDS; ++b) {
    for (int i = 0; i < EXACT_WAITERS; ++i)
      threads.emplace_back([&, b, i] {
        const std::uint32_t bit = 1u << i;
        for (int r = 0; r < ROUNDS; ++r) {
          meet.arrive_and_wait(); // round open
          for (int e = 0; e < EVENTS && t.going(); ++e) {
            wait_rec w = make_wait(0, bit, e % 2 ? 60000 : 0);
            const int result = wait_on(b, &w);
            const bool kept = result == 0 && w.flags == QUILLBEAM_WAIT_OCCURRED &&
                              w.board_events == bit && w.irq_events == 0;
            if (kept) t.occurred[b][i].fetch_add(1);
            t.check(b, exact_wait_occurs, kept);
            t.taken[b][i].fetch_add(1);
            t.progress.fetch_add(1);
          }
          meet.arrive_and_wait(); // activity over
          if (t.going()) {
            wait_rec w = make_wait(0, bit);
            const int result = wait_on(b, &w);
            const bool kept =
                result == 0 && w.flags == QUILLBEAM_WAIT_CANCELLED && w.board_events == bit;
            if (kept) t.closed_out[b].fetch_add(1);
            t.check(b, last_close_cancels, kept);
          }
          meet.arrive_and_wait(); // round closed
        }
      });

    // Three kinds of wait in turn: a short limit on a board bit that nothing
    // raises or cancels (must expire), no limit on a bridge bit that only the
    // canceller ends (must be cancelled), and a short limit on any interrupt
    // (may end any of the three ways). Each ends exactly one way.
    threads.emplace_back([&, b] {
      for (int r = 0; r < ROUNDS; ++r) {
        meet.arrive_and_wait();
        timed_running[b].store(1);
        for (int n = 0; activity.load() && t.going(); ++n) {
          const std::uint32_t limit = 1 + n % 4;
          wait_rec w = n % 3 == 0   ? make_wait(0, QUIET_BIT, limit)
                       : n % 3 == 1 ? make_wait(TIMED_BIT, 0)
                                    : make_wait(QUILLBEAM_WAIT_IRQ_ANY, 0, limit);
          const wait_rec asked = w;
          const int result = wait_on(b, &w);
          bool ok = result == 0 && is_code(w.flags);
          if (ok && w.flags == QUILLBEAM_WAIT_EXPIRED)
            ok = asked.timeout_ms != 0 && w.irq_events == 0 && w.board_events == 0;
          else if (ok && w.flags == QUILLBEAM_WAIT_CANCELLED)
            ok = asked.irq_events != 0 && w.irq_events == asked.irq_events && w.board_events == 0;
          else if (ok)
            ok = asked.irq_events == QUILLBEAM_WAIT_IRQ_ANY && w.irq_events == asked.irq_events;
          if (ok && n % 3 == 0) ok = w.flags == QUILLBEAM_WAIT_EXPIRED;
          if (ok && n % 3 == 1) ok = w.flags == QUILLBEAM_WAIT_CANCELLED;
          if (ok) t.codes[b][w.flags].fetch_add(1);
          t.check(b, timed_wait_ends_one_way, ok);
        }
        timed_running[b].store(0);
        meet.arrive_and_wait();
        if (t.going()) {
          wait_rec w = make_wait(TIMED_BIT, FINAL_BOARD);
          const int result = wait_on(b, &w);
          const bool kept = result == 0 && w.flags == QUILLBEAM_WAIT_CANCELLED &&
                            w.irq_events == TIMED_BIT && w.board_events == 0;
          if (kept) t.closed_out[b].fetch_add(1);
          t.check(b, last_close_cancels, kept);
        }
        meet.arrive_and_wait();
      }
    });

    // Cancels the timed waits (never the exact ones) and counts with status.
    threads.emplace_back([&, b] {
      for (int r = 0; r < ROUNDS; ++r) {
        meet.arrive_and_wait();
        while ((activity.load() || timed_running[b].load()) && t.going()) {
          wait_rec c = masks(TIMED_BIT | QUILLBEAM_WAIT_IRQ_ANY, 0);
          c.spare_events_1 = c.spare_events_2 = 0;
          t.check(b, cancel_ends_at_most_one,
                  quillbeam_dil_ioctl(handle_of(b), QUILLBEAM_IOCTL_WAIT_CANCEL, &c) == 0 &&
                      c.count <= 1);
          t.check(b, status_counts_the_listed, listed(b, ALL, ALL) <= EXACT_WAITERS + 1);
          std::this_thread::sleep_for(1ms);
        }
        meet.arrive_and_wait();
        meet.arrive_and_wait();
      }
    });

    // Register commands: what this thread writes it reads back.
    threads.emplace_back([&, b] {
      for (int r = 0; r < ROUNDS; ++r) {
        meet.arrive_and_wait();
        for (std::uint32_t n = 1; activity.load() && t.going(); ++n) {
          quillbeam_reg_rec reg{QUILLBEAM_REG_WORD_0C, (n * 0x9E37u + r) & 0xFFFF, 0};
          const std::uint32_t value = reg.value;
          bool ok = quillbeam_dil_ioctl(handle_of(b), QUILLBEAM_IOCTL_REG_WRITE, &reg) == 0;
          reg.value = 0;
          ok = ok && quillbeam_dil_ioctl(handle_of(b), QUILLBEAM_IOCTL_REG_READ, &reg) == 0 &&
               reg.value == value;
          std::int32_t count = static_cast<std::int32_t>(n & 0xFFFFFF);
          ok = ok && quillbeam_dil_ioctl(handle_of(b), QUILLBEAM_IOCTL_INTERVAL_COUNT, &count) == 0;
          count = -1;
          ok = ok &&
               quillbeam_dil_ioctl(handle_of(b), QUILLBEAM_IOCTL_INTERVAL_COUNT, &count) == 0 &&
               count == static_cast<std::int32_t>(n & 0xFFFFFF);
          t.commands[b].fetch_add(1);
          t.check(b, register_reads_back, ok);
        }
        meet.arrive_and_wait();
        meet.arrive_and_wait();
      }
    });

    // Commands back to back, as fast as the board's locks hand over.
    threads.emplace_back([&, b] {
      for (int r = 0; r < ROUNDS; ++r) {
        meet.arrive_and_wait();
        while (activity.load() && t.going()) {
          std::int32_t input = -1;
          std::int32_t item = QUILLBEAM_QUERY_DEVICE_TYPE;
          const bool ok =
              quillbeam_dil_ioctl(handle_of(b), QUILLBEAM_IOCTL_INPUT_READ, &input) == 0 &&
              input >= 0 && input <= 0xFFFF &&
              quillbeam_dil_ioctl(handle_of(b), QUILLBEAM_IOCTL_QUERY, &item) == 0;
          t.commands[b].fetch_add(1);
          t.check(b, register_reads_back, ok);
        }
        meet.arrive_and_wait();
        meet.arrive_and_wait();
      }
    });

    // Opens and closes that are never the last: the round's holder keeps
    // the board open.
    threads.emplace_back([&, b] {
      for (int r = 0; r < ROUNDS; ++r) {
        meet.arrive_and_wait();
        while (activity.load() && t.going()) {
          int token = 0;
          bool ok = quillbeam_dil_open(b, 1, &token) == handle_of(b);
          ok = ok && quillbeam_dil_open(b, 0, &token) == -QUILLBEAM_EBUSY;
          ok = ok && quillbeam_dil_close(handle_of(b)) == 0;
          t.commands[b].fetch_add(1);
          t.check(b, shared_open_refuses_solo, ok);
          std::this_thread::sleep_for(200us);
        }
        meet.arrive_and_wait();
        meet.arrive_and_wait();
      }
    });
  }

  // The hardware: raises a waiter's bit only when its wait is listed and
  // its last event was taken; DMA and abort events in between end only the
  // waits on any interrupt.
  threads.emplace_back([&] {
    for (int r = 0; r < ROUNDS; ++r) {
      meet.arrive_and_wait();
      const int target = (r + 1) * EVENTS;
      for (int spin = 0; t.going(); ++spin) {
        bool all_done = true;
        for (int b = 0; b < BOARDS; ++b)
          for (int i = 0; i < EXACT_WAITERS; ++i) {
            const int raised = t.raised[b][i].load();
            if (raised == target) continue;
            all_done = false;
            if (t.taken[b][i].load() != raised || listed(b, 0, 1u << i) != 1) continue;
            t.raised[b][i].fetch_add(1);
            t.progress.fetch_add(1);
            quillbeam_sim_raise_status(b, 1u << i);
          }
        if (all_done) break;
        if (spin % 7 == 0) quillbeam_sim_raise_dma(spin % BOARDS, spin % 3 - 1);
        if (spin % 11 == 0) quillbeam_sim_raise_abort((spin + 1) % BOARDS);
        std::this_thread::sleep_for(100us);
      }
      meet.arrive_and_wait();
      meet.arrive_and_wait();
    }
  });

  for (int r = 0; r < ROUNDS; ++r) {
    // A failure here is reported and the rounds go on with nothing to do,
    // so that every thread still meets the others and can be joined.
    int token = 0;
    for (int b = 0; b < BOARDS && t.going(); ++b) {
      std::int32_t enables = 0xFFFF;
      const bool opened =
          quillbeam_dil_open(b, 1, &token) == handle_of(b) &&
          quillbeam_dil_ioctl(handle_of(b), QUILLBEAM_IOCTL_IRQ_ENABLE, &enables) == 0;
      EXPECT_TRUE(opened) << "round " << r << " board " << b;
      if (!opened) t.give_up.store(true);
    }
    activity.store(true);
    meet.arrive_and_wait();
    // The activity lasts until every exact waiter has had its events.
    for (bool more = true; more && t.going();) {
      std::this_thread::sleep_for(1ms);
      more = false;
      for (int b = 0; b < BOARDS; ++b)
        for (int i = 0; i < EXACT_WAITERS; ++i)
          more = more || t.taken[b][i].load() < (r + 1) * EVENTS;
    }
    activity.store(false);
    t.progress.fetch_add(1);
    meet.arrive_and_wait();
    // Every board's exact waiters and its timed waiter are listed again:
    // the last close must end them all.
    for (int b = 0; b < BOARDS; ++b) {
      while (t.going() && listed(b, ALL, ALL) != EXACT_WAITERS + 1)
        std::this_thread::sleep_for(1ms);
      EXPECT_EQ(quillbeam_dil_close(handle_of(b)), 0) << "round " << r << " board " << b;
    }
    meet.arrive_and_wait();
    for (int b = 0; b < BOARDS && t.going(); ++b) {
      EXPECT_EQ(listed(b, ALL, ALL), 0u) << "round " << r << " board " << b;
      // The status counts the wait index; the list behind it is empty too.
      device_rec *rec = board(b);
      os_spinlock_lock(&rec->spinlock);
      const bool in_step = rec->wait_list == nullptr && rec->waits.live == 0 &&
                           rec->waits.unindexed == 0 && rec->waits.top == 0;
      os_spinlock_unlock(&rec->spinlock);
      EXPECT_TRUE(in_step) << "round " << r << " board " << b;
    }
  }
  // Past the stall limit the watchdog cancels every wait: a thread still
  // not out by the meeting's limit is stuck where no cancel reaches.
  qbtest::within("the stress threads to end", MEET_LIMIT, [&] {
    for (std::thread &th : threads)
      th.join();
  });
  finished.store(true);
  watchdog.join();
  if (t.give_up.load()) return; // reported; the counts below would only repeat it

  for (int b = 0; b < BOARDS; ++b) {
    SCOPED_TRACE(b);
    for (int r = 0; r < RULES; ++r)
      EXPECT_EQ(t.broken[b][r].load(), 0) << "rule broken: " << RULE_NAMES[r];
    for (int i = 0; i < EXACT_WAITERS; ++i) {
      EXPECT_EQ(t.occurred[b][i].load(), ROUNDS * EVENTS);
      EXPECT_EQ(t.raised[b][i].load(), t.occurred[b][i].load());
    }
    EXPECT_EQ(t.closed_out[b].load(), ROUNDS * (EXACT_WAITERS + 1));
    std::printf("board %d: timed waits cancelled %d, occurred %d, expired %d; commands %d\n", b,
                t.codes[b][1].load(), t.codes[b][2].load(), t.codes[b][4].load(),
                t.commands[b].load());
    // Every kind of ending happened.
    EXPECT_GT(t.codes[b][QUILLBEAM_WAIT_EXPIRED].load(), 0);
    EXPECT_GT(t.codes[b][QUILLBEAM_WAIT_CANCELLED].load(), 0);
    EXPECT_GT(t.commands[b].load(), 0);
  }

  dil_unload();
#if !defined(_WIN32)
  // (Only the stand-in counts the library's objects apart from all others.)
  EXPECT_EQ(qbwin::standin::live_objects(), baseline);
#endif
}

} // namespace
} // namespace qbcore
