// The benchmarks of the Linux programs, for quillbeam_dil.dll: one Win32
// console program that loads the DLL with LoadLibrary and GetProcAddress as
// an application does, calls nothing but its exports and the simulator's
// control calls, and times with QueryPerformanceCounter. It prints the same
// summary lines as the Linux programs (scripts/run-bench --windows gathers
// them), every figure beside a floor measured in the same run, and gives no
// verdict: under Wine the time of a Win32 call is Wine's, not Windows'.
//
//   bench_windows [--smoke] [DLL]
//
// --smoke runs every section with a handful of samples, to show that each
// figure is produced; the exit code is 1 when a figure could not be
// measured.
#include <windows.h>
// (after windows.h, which it needs)
#include <mmsystem.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "quillbeam/dil.h"
#include "quillbeam/sim.h"

namespace {

constexpr int BOARD = QUILLBEAM_BOARD_HANDLE(0);
constexpr const char *NO_VERDICT = "report only";
// After the wait is listed it still has to release the board's semaphore
// and block on its event; this much time is far more than that takes.
constexpr double SETTLE_NS = 100000;
// Bound for anything that should happen at once: a run that hits it is
// broken, not slow.
constexpr double HANG_NS = 20e9;

// How many samples each section takes.
struct plan {
  int repetitions = 9;    // interleaved rounds of the command figures
  int calls = 10000;      // commands per timed batch
  int events = 1000;      // wake-ups per kind
  int resumes = 250;      // resumes per count of pending waits
  int scaling_ms = 200;   // length of one scaling run
  int scaling_rounds = 5; // scaling runs per thread count
  int loads = 20;         // fresh loads per count of boards
} counts;

const char *dll_path = "quillbeam_dil.dll";
int figures = 0;
int unmeasured = 0;

double tick_ns = 0;

double now_ns() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) * tick_ns;
}

[[noreturn]] void fail(const char *what, long value) {
  std::fprintf(stderr, "bench_windows: %s (%ld)\n", what, value);
  std::fflush(stdout);
  std::_Exit(2);
}

void spin_until(double deadline) {
  while (now_ns() < deadline) {
  }
}

template <typename F> void await(F done, const char *what) {
  const double limit = now_ns() + HANG_NS;
  while (!done()) {
    if (now_ns() > limit) fail(what, 0);
    Sleep(0);
  }
}

// One summary line with no target; a figure that could not be measured
// is counted, so that a smoke run fails on it.
enum class unit { ns, rate, derived_ns };

void report(const char *section, const std::string &figure, double value, const std::string &floor,
            double floor_value, unit u = unit::ns) {
  ++figures;
  if (!std::isfinite(value) || !std::isfinite(floor_value)) {
    ++unmeasured;
    std::fprintf(stderr, "bench_windows: not measured: %s / %s\n", figure.c_str(), floor.c_str());
    return;
  }
  const auto text = u == unit::rate ? qbbench::format_rate : qbbench::format_ns;
  // A figure derived from the lines above it has no ratio of its own.
  qbbench::summary({section, figure, text(value), floor, text(floor_value),
                    u == unit::derived_ns ? "-" : qbbench::format_ratio(value / floor_value), "",
                    NO_VERDICT});
}

// ---- the DLL as an application loads it ------------------------------------------

struct dil_dll {
  HMODULE module = nullptr;
  decltype(&quillbeam_dil_init) init = nullptr;
  decltype(&quillbeam_dil_open) open = nullptr;
  decltype(&quillbeam_dil_ioctl) ioctl = nullptr;
  decltype(&quillbeam_dil_close) close = nullptr;
  decltype(&quillbeam_sim_configure) sim_configure = nullptr;
  decltype(&quillbeam_sim_record) sim_record = nullptr;
  decltype(&quillbeam_sim_raise_status) sim_raise_status = nullptr;
  decltype(&quillbeam_sim_bridge_sources) sim_bridge_sources = nullptr;

  bool load() {
    module = LoadLibraryA(dll_path);
    return module && bind(init, "quillbeam_dil_init") && bind(open, "quillbeam_dil_open") &&
           bind(ioctl, "quillbeam_dil_ioctl") && bind(close, "quillbeam_dil_close") &&
           bind(sim_configure, "quillbeam_sim_configure") &&
           bind(sim_record, "quillbeam_sim_record") &&
           bind(sim_raise_status, "quillbeam_sim_raise_status") &&
           bind(sim_bridge_sources, "quillbeam_sim_bridge_sources");
  }
  // The last FreeLibrary runs the DLL's process detach, that is, its unload.
  void unload() {
    if (module) FreeLibrary(module);
    module = nullptr;
  }

private:
  template <typename F> bool bind(F &fn, const char *name) {
    fn = reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(module, name)));
    return fn != nullptr;
  }
} dll;

std::string log_path;

// Loads the DLL on a bus of `boards` boards and opens each, the access
// record off; IRQ_ENABLE of `enables` on the first board.
void load_and_open(int boards, std::uint32_t enables) {
  if (!dll.load()) fail("cannot load the DLL", static_cast<long>(GetLastError()));
  int r = dll.sim_configure(qbbench::sim_bus_of(boards).c_str());
  if (r != 0) fail("sim configure", r);
  if ((r = dll.init()) != 0) fail("init", r);
  for (int i = 0; i < boards; ++i) {
    int token = 0;
    if ((r = dll.open(i, 0, &token)) != QUILLBEAM_BOARD_HANDLE(i)) fail("open", r);
    dll.sim_record(i, 0);
  }
  std::int32_t bits = static_cast<std::int32_t>(enables);
  if (enables && (r = dll.ioctl(BOARD, QUILLBEAM_IOCTL_IRQ_ENABLE, &bits)) != 0)
    fail("IRQ_ENABLE", r);
}

void close_and_unload(int boards) {
  for (int i = 0; i < boards; ++i)
    dll.close(QUILLBEAM_BOARD_HANDLE(i));
  dll.unload();
  DeleteFileA(log_path.c_str());
}

// ---- 1 command ------------------------------------------------------------------

std::int32_t input_value;
quillbeam_reg_rec reg_rec;
volatile std::uint16_t plain_word = 0x5A5A;
HANDLE unwaited_event;
// The library's class raise is shared by the boosts of a process; the
// replay keeps it for itself, as one command alone would.
DWORD class_found;

void input_read() {
  if (dll.ioctl(BOARD, QUILLBEAM_IOCTL_INPUT_READ, &input_value) != 0) fail("INPUT_READ", 0);
}

void reg_read() {
  reg_rec.id = QUILLBEAM_REG_INPUT;
  if (dll.ioctl(BOARD, QUILLBEAM_IOCTL_REG_READ, &reg_rec) != 0) fail("REG_READ", 0);
}

// The Win32 calls with which every command is bracketed: the timer period,
// the thread's priority and the process's class, raised and put back.
void boost_replay() {
  const MMRESULT period = timeBeginPeriod(1);
  const HANDLE thread = GetCurrentThread();
  const int priority = GetThreadPriority(thread);
  SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL);
  const HANDLE process = GetCurrentProcess();
  class_found = GetPriorityClass(process);
  SetPriorityClass(process, HIGH_PRIORITY_CLASS);
  SetPriorityClass(process, class_found);
  SetThreadPriority(thread, priority);
  if (period == TIMERR_NOERROR) timeEndPeriod(1);
}

void kernel_call() {
  SetEvent(unwaited_event);
}

void plain_read() {
  const std::uint16_t v = plain_word;
  (void)v;
}

template <typename F> double batch_ns(F call, int n) {
  const double t0 = now_ns();
  for (int i = 0; i < n; ++i)
    call();
  return (now_ns() - t0) / n;
}

void command_section() {
  load_and_open(1, 0);
  unwaited_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  struct timed {
    void (*call)();
    std::vector<double> per_call;
  } timed_calls[] = {
      {input_read, {}}, {reg_read, {}}, {boost_replay, {}}, {kernel_call, {}}, {plain_read, {}}};
  constexpr int KINDS = sizeof timed_calls / sizeof timed_calls[0];
  // Each round takes the kinds in another order, so a drift of the machine
  // spreads over all of them.
  for (int round = 0; round < counts.repetitions; ++round)
    for (int k = 0; k < KINDS; ++k) {
      timed &t = timed_calls[(k + round) % KINDS];
      t.per_call.push_back(batch_ns(t.call, counts.calls));
    }
  const double input = qbbench::median(timed_calls[0].per_call);
  const double reg = qbbench::median(timed_calls[1].per_call);
  const double boost = qbbench::median(timed_calls[2].per_call);
  const double kernel = qbbench::median(timed_calls[3].per_call);
  const double plain = qbbench::median(timed_calls[4].per_call);
  const char *section = "1 command";
  const std::string kernel_floor = "(c) SetEvent, nobody waiting";
  // What a call's boost adds once the call blocks; a command that does not
  // block makes none of these calls.
  const std::string boost_floor = "(b) the boost's Win32 calls, replayed";
  for (const auto &[figure, value] : {std::pair<const char *, double>{"ioctl INPUT_READ", input},
                                      {"ioctl REG_READ input", reg}}) {
    report(section, figure, value, kernel_floor, kernel);
    report(section, figure, value, boost_floor, boost);
  }
  report(section, boost_floor, boost, "volatile read of plain memory", plain);
  CloseHandle(unwaited_event);
  close_and_unload(1);
}

// ---- waits: the stamped waiter and the two-hop floor -------------------------------

constexpr std::uint32_t MEASURED_BIT = 0x1;
constexpr std::uint32_t IDLE_BIT = 0x2;

std::uint32_t wait_control(std::uint32_t command, std::uint32_t board_mask) {
  wait_rec m{};
  m.board_events = board_mask;
  const int r = dll.ioctl(BOARD, command, &m);
  if (r != 0) fail("WAIT_STATUS or WAIT_CANCEL", r);
  return m.count;
}

bool local_interrupt_enabled() {
  unsigned enabled = 0;
  return dll.sim_bridge_sources(0, &enabled) == 0 && (enabled & 0x04u) != 0;
}

// Waits on a board bit again and again and stamps each return.
struct stamped_waiter {
  std::atomic<double> done_at{0};
  std::atomic<std::uint32_t> done_seq{0};
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  HANDLE thread = nullptr;

  static DWORD WINAPI body(void *self_) {
    auto *self = static_cast<stamped_waiter *>(self_);
    while (!self->stop.load()) {
      wait_rec w{};
      w.board_events = MEASURED_BIT;
      const int r = dll.ioctl(BOARD, QUILLBEAM_IOCTL_WAIT_EVENT, &w);
      const double t = now_ns();
      if (r != 0 || (w.flags != QUILLBEAM_WAIT_OCCURRED && !self->stop.load()))
        self->failures.fetch_add(1);
      self->done_at.store(t);
      self->done_seq.fetch_add(1);
    }
    return 0;
  }
  void start() {
    thread = CreateThread(nullptr, 0, body, this, 0, nullptr);
    if (!thread) fail("CreateThread", static_cast<long>(GetLastError()));
  }
  void finish() {
    stop.store(true);
    // The thread may be between two waits: cancel until it has left.
    await(
        [&] {
          wait_control(QUILLBEAM_IOCTL_WAIT_CANCEL, MEASURED_BIT);
          return WaitForSingleObject(thread, 1) == WAIT_OBJECT_0;
        },
        "the waiter did not leave");
    CloseHandle(thread);
  }
  // Raise the bit once the wait sleeps; from the raise to the return.
  double one_event() {
    const std::uint32_t seq = done_seq.load();
    await(
        [&] {
          return wait_control(QUILLBEAM_IOCTL_WAIT_STATUS, MEASURED_BIT) == 1 &&
                 local_interrupt_enabled();
        },
        "the wait was never listed");
    spin_until(now_ns() + SETTLE_NS);
    const double t0 = now_ns();
    const int r = dll.sim_raise_status(0, MEASURED_BIT);
    if (r != 0) fail("raise status", r);
    await([&] { return done_seq.load() != seq; }, "the wait never ended");
    return done_at.load() - t0;
  }
};

// Two threads in a chain on auto-reset events: the raiser sets the first's
// event (the board's notification thread is that hop), the first sets the
// second's (the waiter), which stamps the time.
struct two_hops {
  HANDLE go[2] = {};
  std::atomic<bool> asleep[2] = {false, false};
  std::atomic<bool> stop{false};
  std::atomic<double> done_at{0};
  std::atomic<std::uint32_t> done_seq{0};
  HANDLE threads[2] = {};

  struct hop {
    two_hops *chain;
    int index;
  } hops[2] = {{this, 0}, {this, 1}};

  static DWORD WINAPI body(void *hop_) {
    const hop *h = static_cast<hop *>(hop_);
    two_hops *c = h->chain;
    for (;;) {
      c->asleep[h->index].store(true);
      WaitForSingleObject(c->go[h->index], INFINITE);
      c->asleep[h->index].store(false);
      if (c->stop.load()) return 0;
      if (h->index == 0) {
        SetEvent(c->go[1]);
      } else {
        c->done_at.store(now_ns());
        c->done_seq.fetch_add(1);
      }
    }
  }
  void start() {
    for (int i = 0; i < 2; ++i) {
      go[i] = CreateEventA(nullptr, FALSE, FALSE, nullptr);
      threads[i] = CreateThread(nullptr, 0, body, &hops[i], 0, nullptr);
      if (!go[i] || !threads[i]) fail("two hops", static_cast<long>(GetLastError()));
    }
  }
  double one_event() {
    const std::uint32_t seq = done_seq.load();
    await([&] { return asleep[0].load() && asleep[1].load(); }, "the floor's threads never slept");
    spin_until(now_ns() + SETTLE_NS);
    const double t0 = now_ns();
    SetEvent(go[0]);
    await([&] { return done_seq.load() != seq; }, "the floor's chain never ended");
    return done_at.load() - t0;
  }
  void finish() {
    stop.store(true);
    SetEvent(go[0]);
    SetEvent(go[1]);
    WaitForMultipleObjects(2, threads, TRUE, INFINITE);
    for (int i = 0; i < 2; ++i) {
      CloseHandle(threads[i]);
      CloseHandle(go[i]);
    }
  }
};

// A thread that sends INPUT_READ to one board until told to stop. Each on
// a cache line of its own: neighbours' counts in one line would make the
// threads' counting, not the library, the shared cost.
struct alignas(64) reader {
  int handle;
  HANDLE start;
  const std::atomic<bool> *stop;
  std::int64_t commands;
  int failures;
};

DWORD WINAPI read_until_stopped(void *arg) {
  auto *r = static_cast<reader *>(arg);
  std::int32_t value = 0;
  WaitForSingleObject(r->start, INFINITE);
  while (!r->stop->load(std::memory_order_relaxed)) {
    if (dll.ioctl(r->handle, QUILLBEAM_IOCTL_INPUT_READ, &value) != 0) ++r->failures;
    ++r->commands;
  }
  return 0;
}

// Threads that send commands to the waiter's board in the busy wake-ups.
constexpr int HAMMERS = 4;

void wake_section() {
  load_and_open(1, MEASURED_BIT);
  stamped_waiter waiter;
  two_hops chain;
  waiter.start();
  chain.start();
  std::vector<double> library, floor;
  for (int i = 0; i < counts.events; ++i) {
    library.push_back(waiter.one_event());
    floor.push_back(chain.one_event());
  }
  chain.finish();
  waiter.finish();
  if (waiter.failures.load() != 0) fail("a wait did not end as occurred", waiter.failures.load());
  close_and_unload(1);

  // Once more while four threads send commands to the same board.
  load_and_open(1, MEASURED_BIT);
  std::vector<double> hammered;
  {
    stamped_waiter busy_waiter;
    busy_waiter.start();
    std::atomic<bool> stop{false};
    HANDLE start = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    std::vector<reader> readers(HAMMERS);
    std::vector<HANDLE> handles;
    for (reader &r : readers) {
      r = {QUILLBEAM_BOARD_HANDLE(0), start, &stop, 0, 0};
      handles.push_back(CreateThread(nullptr, 0, read_until_stopped, &r, 0, nullptr));
      if (!handles.back())
        fail("CreateThread of a command thread", static_cast<long>(GetLastError()));
    }
    for (int i = 0; i < counts.events; ++i)
      hammered.push_back(busy_waiter.one_event());
    stop.store(true);
    WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), TRUE, INFINITE);
    for (HANDLE h : handles)
      CloseHandle(h);
    CloseHandle(start);
    busy_waiter.finish();
    for (const reader &r : readers)
      if (r.failures) fail("INPUT_READ failed", r.failures);
    if (busy_waiter.failures.load() != 0)
      fail("a wait did not end as occurred", busy_waiter.failures.load());
  }
  close_and_unload(1);

  const char *section = "2 wake-up";
  const std::string events = " (" + std::to_string(library.size()) + " events)";
  report(section, "raise to WAIT_EVENT return, median" + events, qbbench::median(library),
         "two event hops, median (" + std::to_string(floor.size()) + ")", qbbench::median(floor));
  report(section, "raise to WAIT_EVENT return, p99", qbbench::quantile(library, 0.99),
         "two event hops, p99", qbbench::quantile(floor, 0.99));
  report(section, "raise to WAIT_EVENT return, max", qbbench::maximum(library),
         "two event hops, max", qbbench::maximum(floor));
  const std::string busy = ", 4 threads sending commands to the board";
  report(section, "raise to WAIT_EVENT return" + busy + ", median", qbbench::median(hammered),
         "two event hops, median", qbbench::median(floor));
  report(section, "raise to WAIT_EVENT return" + busy + ", p99", qbbench::quantile(hammered, 0.99),
         "two event hops, p99", qbbench::quantile(floor, 0.99));
}

// ---- 3 scaling -------------------------------------------------------------------

constexpr int BOARDS = 16;

// Commands per second of `threads` threads, each on board `own ? i : 0`.
double rate_of(int threads, bool own) {
  HANDLE start = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> stop{false};
  std::vector<reader> readers(threads);
  std::vector<HANDLE> handles;
  for (int i = 0; i < threads; ++i) {
    readers[i] = {QUILLBEAM_BOARD_HANDLE(own ? i : 0), start, &stop, 0, 0};
    handles.push_back(CreateThread(nullptr, 0, read_until_stopped, &readers[i], 0, nullptr));
    if (!handles.back()) fail("CreateThread", static_cast<long>(GetLastError()));
  }
  const double t0 = now_ns();
  SetEvent(start);
  Sleep(static_cast<DWORD>(counts.scaling_ms));
  stop.store(true);
  WaitForMultipleObjects(static_cast<DWORD>(threads), handles.data(), TRUE, INFINITE);
  const double elapsed = now_ns() - t0;
  std::int64_t total = 0;
  for (int i = 0; i < threads; ++i) {
    if (readers[i].failures) fail("INPUT_READ failed", readers[i].failures);
    total += readers[i].commands;
    CloseHandle(handles[i]);
  }
  CloseHandle(start);
  return static_cast<double>(total) / (elapsed / 1e9);
}

void scaling_section() {
  load_and_open(BOARDS, 0);
  struct kind {
    int threads;
    bool own;
    std::vector<double> rates;
  } kinds[] = {{1, true, {}},  {2, true, {}},  {4, true, {}},  {8, true, {}},  {16, true, {}},
               {2, false, {}}, {4, false, {}}, {8, false, {}}, {16, false, {}}};
  for (int round = 0; round < counts.scaling_rounds; ++round)
    for (kind &k : kinds)
      k.rates.push_back(rate_of(k.threads, k.own));
  close_and_unload(BOARDS);

  const char *section = "3 scaling";
  const double one = qbbench::median(kinds[0].rates);
  for (const kind &k : kinds) {
    const std::string figure = !k.own ? std::to_string(k.threads) + " threads, one board"
                               : k.threads == 1
                                   ? "1 thread, own board"
                                   : std::to_string(k.threads) + " threads, own boards";
    report(section, figure, qbbench::median(k.rates), "1 thread", one, unit::rate);
  }
}

// ---- 4 waits ---------------------------------------------------------------------

// Threads that keep a wait pending on a bit nothing raises, until stopped.
struct idle_waits {
  std::atomic<bool> stop{false};
  std::vector<HANDLE> threads;

  static DWORD WINAPI body(void *self_) {
    auto *self = static_cast<idle_waits *>(self_);
    while (!self->stop.load()) {
      wait_rec w{};
      w.board_events = IDLE_BIT;
      const int r = dll.ioctl(BOARD, QUILLBEAM_IOCTL_WAIT_EVENT, &w);
      if (r != 0) fail("idle WAIT_EVENT", r);
    }
    return 0;
  }
  void start(int n) {
    for (int i = 0; i < n; ++i) {
      threads.push_back(
          CreateThread(nullptr, 64 * 1024, body, this, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
      if (!threads.back()) fail("CreateThread of an idle waiter", i);
    }
    await([&] { return wait_control(QUILLBEAM_IOCTL_WAIT_STATUS, IDLE_BIT) == std::uint32_t(n); },
          "the idle waits were never listed");
  }
  void finish() {
    stop.store(true);
    for (HANDLE t : threads) {
      await(
          [&] {
            wait_control(QUILLBEAM_IOCTL_WAIT_CANCEL, IDLE_BIT);
            return WaitForSingleObject(t, 1) == WAIT_OBJECT_0;
          },
          "an idle waiter did not leave");
      CloseHandle(t);
    }
  }
};

void waits_section() {
  constexpr int PENDING[] = {1, 10, 100, 1000};
  constexpr int KINDS = sizeof PENDING / sizeof PENDING[0];
  load_and_open(1, MEASURED_BIT);
  stamped_waiter waiter;
  waiter.start();
  double medians[KINDS];
  for (int k = 0; k < KINDS; ++k) {
    idle_waits idle;
    idle.start(PENDING[k] - 1);
    std::vector<double> samples;
    for (int i = 0; i < counts.resumes; ++i)
      samples.push_back(waiter.one_event());
    idle.finish();
    medians[k] = qbbench::median(samples);
  }
  waiter.finish();
  if (waiter.failures.load() != 0) fail("a wait did not end as occurred", waiter.failures.load());
  close_and_unload(1);

  const char *section = "4 waits";
  std::vector<double> pending, times;
  for (int k = 0; k < KINDS; ++k) {
    pending.push_back(PENDING[k]);
    times.push_back(medians[k]);
    std::string figure = "resume with " + std::to_string(PENDING[k]) + " pending, median";
    if (k > 0)
      figure += " (" + qbbench::format_ns((medians[k] - medians[0]) / (PENDING[k] - 1)) +
                " per extra wait)";
    report(section, figure, medians[k], "1 pending", medians[0]);
  }
  report(section, "cost per pending wait (slope over N)", qbbench::slope(pending, times),
         "1 pending", medians[0], unit::derived_ns);
}

// ---- 5 load ----------------------------------------------------------------------

// A fresh load per sample: LoadLibrary, the bus configured, init (timed),
// FreeLibrary, which runs the unload. A bus without a board is refused
// after the same log start, banners, version check and enumeration.
double init_ns(int boards) {
  const std::string list = qbbench::sim_bus_of(boards);
  const int expected = boards == 0 ? -QUILLBEAM_ENODEV : 0;
  std::vector<double> samples;
  for (int i = 0; i < counts.loads; ++i) {
    if (!dll.load()) fail("cannot load the DLL", static_cast<long>(GetLastError()));
    int r = dll.sim_configure(list.c_str());
    for (int dev = 0; dev < boards && r == 0; ++dev)
      r = dll.sim_record(dev, 0);
    if (r != 0) fail("sim configure", r);
    const double t0 = now_ns();
    r = dll.init();
    samples.push_back(now_ns() - t0);
    dll.unload();
    DeleteFileA(log_path.c_str());
    if (r != expected) fail("init gave another result", r);
  }
  return qbbench::median(samples);
}

void load_section() {
  const double empty = init_ns(0);
  const double one = init_ns(1);
  const char *section = "5 load";
  report(section, "init, 1 board, log file on", one, "init, no device (refused)", empty);
  for (int boards : {8, 32}) {
    const double t = init_ns(boards);
    report(section,
           "init, " + std::to_string(boards) + " boards, log file on (" +
               qbbench::format_ns((t - one) / (boards - 1)) + " per added board)",
           t, "init, 1 board", one);
  }
}

} // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") == 0)
      counts = {2, 100, 3, 2, 5, 1, 1};
    else
      dll_path = argv[i];
  }
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  tick_ns = 1e9 / static_cast<double>(frequency.QuadPart);

  char temp[MAX_PATH];
  const DWORD length = GetTempPathA(sizeof temp, temp);
  log_path = std::string(length ? temp : ".\\") + "qb_bench_windows_" +
             std::to_string(GetCurrentProcessId()) + ".log";
  SetEnvironmentVariableA("QUILLBEAM_DIL_LOG_FILE", log_path.c_str());

  std::printf("bench_windows: %s, QueryPerformanceCounter at %.0f Hz\n", dll_path,
              static_cast<double>(frequency.QuadPart));
  command_section();
  wake_section();
  scaling_section();
  waits_section();
  load_section();
  std::printf("bench_windows: %d figures, %d not measured\n", figures, unmeasured);
  return unmeasured == 0 ? 0 : 1;
}
