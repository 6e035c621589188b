// Wake-up latency: from quillbeam_sim_raise_status to the return of
// WAIT_EVENT in the waiting thread, beside the floor of two thread-to-thread
// wake-ups on plain condition variables in this program: the raising thread
// wakes a first thread (the board's notification thread is that hop), which
// wakes a second (the waiter). Both run one event at a time, in interleaved
// repetitions of 1000 events; the summary takes the median, 99th percentile
// and maximum over every event of all repetitions. The same wake-ups once
// more while four other threads send commands to the same board back to
// back: the waiter then takes the board's semaphore from among them.
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_waiter.h"

namespace {

using qbbench::now_ns;

std::vector<double> library_samples;
std::vector<double> hammered_samples;
std::vector<double> floor_samples;

constexpr int HAMMERS = 4;

// Threads that send INPUT_READ to the waiter's board without a pause.
struct hammer {
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;

  void start() {
    stop.store(false);
    for (int i = 0; i < HAMMERS; ++i)
      threads.emplace_back([this] {
        std::int32_t value = 0;
        while (!stop.load(std::memory_order_relaxed))
          if (quillbeam_dil_ioctl(qbbench::BOARD, QUILLBEAM_IOCTL_INPUT_READ, &value) != 0)
            failures.fetch_add(1, std::memory_order_relaxed);
      });
  }

  void finish() {
    stop.store(true);
    for (std::thread &t : threads)
      t.join();
    threads.clear();
  }
};
qbbench::stamped_waiter waiter;

// Two threads in a chain: the first sleeps until the raiser sets go1 and
// then wakes the second, which stamps the time.
struct two_hops {
  std::mutex m1, m2;
  std::condition_variable cv1, cv2;
  bool go1 = false, go2 = false, asleep1 = false, asleep2 = false, stop = false;
  std::atomic<std::int64_t> done_at{0};
  std::atomic<std::uint32_t> done_seq{0};
  std::thread first, second;

  void start() {
    first = std::thread([this] {
      for (;;) {
        std::unique_lock<std::mutex> hold(m1);
        asleep1 = true;
        cv1.wait(hold, [this] { return go1 || stop; });
        asleep1 = false;
        go1 = false;
        if (stop) return;
        hold.unlock();
        {
          std::lock_guard<std::mutex> hold2(m2);
          go2 = true;
        }
        cv2.notify_one();
      }
    });
    second = std::thread([this] {
      for (;;) {
        std::unique_lock<std::mutex> hold(m2);
        asleep2 = true;
        cv2.wait(hold, [this] { return go2 || stop; });
        asleep2 = false;
        go2 = false;
        if (stop) return;
        hold.unlock();
        done_at.store(now_ns(), std::memory_order_relaxed);
        done_seq.fetch_add(1, std::memory_order_release);
      }
    });
  }

  bool both_asleep() {
    std::scoped_lock hold(m1, m2);
    return asleep1 && asleep2;
  }

  double one_event() {
    const std::uint32_t seq = done_seq.load(std::memory_order_acquire);
    qbbench::await([this] { return both_asleep(); }, "the floor's threads never slept");
    qbbench::spin_until(now_ns() + qbbench::SETTLE_NS);
    const std::int64_t t0 = now_ns();
    {
      std::lock_guard<std::mutex> hold(m1);
      go1 = true;
    }
    cv1.notify_one();
    const std::int64_t limit = t0 + qbbench::HANG_NS;
    while (done_seq.load(std::memory_order_acquire) == seq)
      if (now_ns() > limit) qbbench::fail("the floor's chain never ended", 0);
    return static_cast<double>(done_at.load(std::memory_order_relaxed) - t0);
  }

  void finish() {
    {
      std::scoped_lock hold(m1, m2);
      stop = true;
    }
    cv1.notify_all();
    cv2.notify_all();
    first.join();
    second.join();
  }
} hops;

void wake_library(benchmark::State &state) {
  for (auto _ : state) {
    const double ns = waiter.one_event();
    state.SetIterationTime(ns / 1e9);
    library_samples.push_back(ns);
  }
  if (waiter.failures.load() != 0) state.SkipWithError("a wait did not end as occurred");
}

void wake_library_hammered(benchmark::State &state) {
  hammer commands;
  commands.start();
  for (auto _ : state) {
    const double ns = waiter.one_event();
    state.SetIterationTime(ns / 1e9);
    hammered_samples.push_back(ns);
  }
  commands.finish();
  if (waiter.failures.load() != 0) state.SkipWithError("a wait did not end as occurred");
  if (commands.failures.load() != 0) state.SkipWithError("a command failed");
}

void wake_floor_two_hops(benchmark::State &state) {
  for (auto _ : state) {
    const double ns = hops.one_event();
    state.SetIterationTime(ns / 1e9);
    floor_samples.push_back(ns);
  }
}

BENCHMARK(wake_library)->UseManualTime()->Iterations(1000);
BENCHMARK(wake_library_hammered)->UseManualTime()->Iterations(1000);
BENCHMARK(wake_floor_two_hops)->UseManualTime()->Iterations(1000);

void report() {
  using qbbench::format_ns;
  using qbbench::format_ratio;
  const std::string events = " (" + std::to_string(library_samples.size()) + " events)";
  const std::string floor_events = " (" + std::to_string(floor_samples.size()) + ")";
  const double med = qbbench::median(library_samples);
  const double p99 = qbbench::quantile(library_samples, 0.99);
  const double max = qbbench::maximum(library_samples);
  const double floor_med = qbbench::median(floor_samples);
  const double floor_p99 = qbbench::quantile(floor_samples, 0.99);
  const double floor_max = qbbench::maximum(floor_samples);
  const char *section = "2 wake-up";
  qbbench::summary({section, "raise to WAIT_EVENT return, median" + events, format_ns(med),
                    "two condvar hops, median" + floor_events, format_ns(floor_med),
                    format_ratio(med / floor_med), "<= 1.1x",
                    qbbench::verdict(med <= 1.1 * floor_med)});
  qbbench::summary({section, "raise to WAIT_EVENT return, p99", format_ns(p99),
                    "two condvar hops, p99", format_ns(floor_p99), format_ratio(p99 / floor_p99),
                    "<= 1.5x", qbbench::verdict(p99 <= 1.5 * floor_p99)});
  qbbench::summary({section, "raise to WAIT_EVENT return, max", format_ns(max),
                    "two condvar hops, max", format_ns(floor_max), format_ratio(max / floor_max),
                    "", ""});
  const double h_med = qbbench::median(hammered_samples);
  const double h_p99 = qbbench::quantile(hammered_samples, 0.99);
  const std::string hammered = ", 4 threads sending commands to the board";
  qbbench::summary({section, "raise to WAIT_EVENT return" + hammered + ", median", format_ns(h_med),
                    "two condvar hops, median", format_ns(floor_med),
                    format_ratio(h_med / floor_med), "", ""});
  qbbench::summary({section, "raise to WAIT_EVENT return" + hammered + ", p99", format_ns(h_p99),
                    "two condvar hops, p99", format_ns(floor_p99), format_ratio(h_p99 / floor_p99),
                    "<= 2x", qbbench::verdict(h_p99 <= 2 * floor_p99)});
}

} // namespace

int main(int argc, char **argv) {
  const std::string log = qbbench::temp_path("wake");
  qbbench::open_board_for_waits(log, 0x1);
  waiter.start(0x1);
  hops.start();

  const bool ok = qbbench::run(
      argc, argv, {"--benchmark_repetitions=12", "--benchmark_enable_random_interleaving=true"});
  if (ok) report();

  hops.finish();
  waiter.finish();
  quillbeam_dil_close(qbbench::BOARD);
  std::remove(log.c_str());
  return ok ? 0 : 1;
}
