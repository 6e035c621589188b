// What one command costs: quillbeam_dil_ioctl with INPUT_READ and with
// REG_READ of `input`, through the shared library as an application loads
// it, beside
//   (a) the same register read through the mapping without the library:
//       plx_mmio_read_u16 on region 2's `input` address, taken from the
//       board table of the static core (a second, separately loaded copy of
//       the library in this program, on a bus of its own), and a volatile
//       read of a plain memory word, the floor that real hardware mapping
//       would approach;
//   (b) the scheduling boost alone: os_boost_begin + os_boost_end of the
//       static core, the same code that brackets every ioctl;
//   (c) one system call that reaches a driver's dispatch: ioctl FIONREAD on
//       /dev/null, the least a kernel driver's command costs.
// The library's own cost is ioctl minus boost, measured in pairs. The static
// core's ioctl is measured too, to show that the two copies cost the same,
// and its dispatch without the boost, alone and between two plain system
// calls, to show how much of "ioctl minus boost" the boost's kernel calls
// add to the code that runs after them.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "bench_so.h"
#include "bench_support.h"
#include "board/board.h"
#include "common/qor.h"
#include "os/os.h"
#include "platform/plx/plx_mmio.h"
#include "quillbeam/sim.h"

namespace {

constexpr int BOARD = QUILLBEAM_BOARD_HANDLE(0);

qbbench::dil_so so;
device_rec *core_rec = nullptr;
volatile void *core_input = nullptr;
volatile std::uint16_t plain_word = 0x5A5A;

void so_input_read(benchmark::State &state) {
  std::int32_t value = 0;
  int result = 0;
  for (auto _ : state) {
    result = so.ioctl(BOARD, QUILLBEAM_IOCTL_INPUT_READ, &value);
    benchmark::DoNotOptimize(result);
  }
  if (result != 0) state.SkipWithError("INPUT_READ failed");
}

void so_reg_read_input(benchmark::State &state) {
  quillbeam_reg_rec rec{};
  int result = 0;
  for (auto _ : state) {
    rec.id = QUILLBEAM_REG_INPUT;
    result = so.ioctl(BOARD, QUILLBEAM_IOCTL_REG_READ, &rec);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(rec);
  }
  if (result != 0) state.SkipWithError("REG_READ failed");
}

void core_input_read(benchmark::State &state) {
  std::int32_t value = 0;
  int result = 0;
  for (auto _ : state) {
    result = quillbeam_dil_ioctl(BOARD, QUILLBEAM_IOCTL_INPUT_READ, &value);
    benchmark::DoNotOptimize(result);
  }
  if (result != 0) state.SkipWithError("INPUT_READ failed");
}

// The same command without the boost around it: what the library does
// itself when no priority change reaches the kernel.
void core_dispatch_unboosted(benchmark::State &state) {
  std::int32_t value = 0;
  int result = 0;
  for (auto _ : state) {
    result = _common_ioctl(core_rec, QUILLBEAM_IOCTL_INPUT_READ, &value);
    benchmark::DoNotOptimize(result);
  }
  if (result != 0) state.SkipWithError("INPUT_READ failed");
}

void core_boost(benchmark::State &state) {
  for (auto _ : state) {
    os_boost_t boost;
    os_boost_begin(&boost);
    benchmark::ClobberMemory();
    os_boost_end(&boost);
  }
}

void core_mapping_read(benchmark::State &state) {
  for (auto _ : state) {
    std::uint16_t v = plx_mmio_read_u16(core_input);
    benchmark::DoNotOptimize(v);
  }
}

int dev_null = -1;

void kernel_ioctl(benchmark::State &state) {
  int pending = 0;
  for (auto _ : state) {
    const int r = ioctl(dev_null, FIONREAD, &pending);
    benchmark::DoNotOptimize(r);
  }
}

void plain_read(benchmark::State &state) {
  for (auto _ : state) {
    std::uint16_t v = plain_word;
    benchmark::DoNotOptimize(v);
  }
}

// A difference measured in pairs: a batch of the command and a batch of its
// floor back to back, in alternating order, so that a drift of the machine
// between two separate benchmarks does not land in the difference (the boost
// is most of a command when the priority raise reaches the kernel, and its
// run-to-run spread is larger than the library's own cost).
constexpr int PAIR_BATCH = 32;
std::vector<double> own_input_read, own_reg_read;

void boost_once() {
  os_boost_t boost;
  os_boost_begin(&boost);
  benchmark::ClobberMemory();
  os_boost_end(&boost);
}

template <typename Command, typename Floor>
void paired(benchmark::State &state, Command command, Floor floor, std::vector<double> &own) {
  bool command_first = false;
  for (auto _ : state) {
    command_first = !command_first;
    std::int64_t t_command = 0, t_floor = 0;
    for (int half = 0; half < 2; ++half) {
      const bool commands_now = (half == 0) == command_first;
      const std::int64_t t0 = qbbench::now_ns();
      if (commands_now) {
        for (int i = 0; i < PAIR_BATCH; ++i)
          command();
      } else {
        for (int i = 0; i < PAIR_BATCH; ++i)
          floor();
      }
      (commands_now ? t_command : t_floor) = qbbench::now_ns() - t0;
    }
    own.push_back(static_cast<double>(t_command - t_floor) / PAIR_BATCH);
    state.SetIterationTime(static_cast<double>(t_command + t_floor) / 1e9);
  }
}

void own_cost_input_read(benchmark::State &state) {
  std::int32_t value = 0;
  paired(
      state,
      [&] {
        if (so.ioctl(BOARD, QUILLBEAM_IOCTL_INPUT_READ, &value) != 0)
          qbbench::fail("INPUT_READ", 0);
      },
      boost_once, own_input_read);
}

void own_cost_reg_read(benchmark::State &state) {
  quillbeam_reg_rec rec{};
  paired(
      state,
      [&] {
        rec.id = QUILLBEAM_REG_INPUT;
        if (so.ioctl(BOARD, QUILLBEAM_IOCTL_REG_READ, &rec) != 0) qbbench::fail("REG_READ", 0);
      },
      boost_once, own_reg_read);
}

// What a trip into the kernel does to the code that runs after it: the
// dispatch between two plain system calls, minus the two calls. Beside the
// dispatch alone, the difference is the part of "ioctl - boost" that is the
// boost's system calls slowing the command down, not the command's own work.
std::vector<double> after_syscalls;

void dispatch_between_syscalls(benchmark::State &state) {
  std::int32_t value = 0;
  paired(
      state,
      [&] {
        syscall(SYS_getppid);
        if (_common_ioctl(core_rec, QUILLBEAM_IOCTL_INPUT_READ, &value) != 0)
          qbbench::fail("INPUT_READ", 0);
        syscall(SYS_getppid);
      },
      [] {
        syscall(SYS_getppid);
        syscall(SYS_getppid);
      },
      after_syscalls);
}

BENCHMARK(so_input_read);
BENCHMARK(so_reg_read_input);
BENCHMARK(core_input_read);
BENCHMARK(core_dispatch_unboosted);
BENCHMARK(core_boost);
BENCHMARK(core_mapping_read);
BENCHMARK(plain_read);
BENCHMARK(kernel_ioctl);
BENCHMARK(own_cost_input_read)->UseManualTime()->Iterations(400);
BENCHMARK(own_cost_reg_read)->UseManualTime()->Iterations(400);
BENCHMARK(dispatch_between_syscalls)->UseManualTime()->Iterations(2000);

void set_log(const std::string &path) {
  std::remove(path.c_str());
  setenv("QUILLBEAM_DIL_LOG_FILE", path.c_str(), 1);
}

void report() {
  using qbbench::format_ns;
  using qbbench::format_ratio;
  const double input_read = qbbench::median_ns("so_input_read");
  const double reg_read = qbbench::median_ns("so_reg_read_input");
  const double core_read = qbbench::median_ns("core_input_read");
  const double boost = qbbench::median_ns("core_boost");
  const double mapping = qbbench::median_ns("core_mapping_read");
  const double plain = qbbench::median_ns("plain_read");
  const char *section = "1 command";
  const struct {
    const char *figure;
    double value;
  } commands[] = {{"ioctl INPUT_READ", input_read},
                  {"ioctl REG_READ input", reg_read},
                  {"ioctl INPUT_READ, static core", core_read}};
  const double kernel = qbbench::median_ns("kernel_ioctl");
  for (const auto &c : commands) {
    qbbench::summary({section, c.figure, format_ns(c.value), "(c) ioctl FIONREAD on /dev/null",
                      format_ns(kernel), format_ratio(c.value / kernel), "<= 1.00x",
                      qbbench::verdict(c.value <= kernel)});
    qbbench::summary({section, c.figure, format_ns(c.value), "(a) mapping read, simulated",
                      format_ns(mapping), format_ratio(c.value / mapping), "", ""});
    qbbench::summary({section, c.figure, format_ns(c.value), "(b) boost begin+end",
                      format_ns(boost), format_ratio(c.value / boost), "", ""});
  }
  qbbench::summary({section, "(a) mapping read, simulated", format_ns(mapping),
                    "volatile read of plain memory", format_ns(plain),
                    format_ratio(mapping / plain), "", ""});
  const double unboosted = qbbench::median_ns("core_dispatch_unboosted");
  const struct {
    const char *figure;
    double value;
  } own[] = {
      {"own cost INPUT_READ (ioctl - boost, paired)", qbbench::median(own_input_read)},
      {"own cost REG_READ (ioctl - boost, paired)", qbbench::median(own_reg_read)},
  };
  for (const auto &o : own)
    qbbench::summary({section, o.figure, format_ns(o.value), "(a) mapping read, simulated",
                      format_ns(mapping), format_ratio(o.value / mapping), "<= 150 ns",
                      qbbench::verdict(o.value <= 150)});
  qbbench::summary({section, "INPUT_READ dispatch without boost, static core", format_ns(unboosted),
                    "(a) mapping read, simulated", format_ns(mapping),
                    format_ratio(unboosted / mapping), "", ""});
  const double between = qbbench::median(after_syscalls);
  qbbench::summary({section, "the same dispatch between two plain system calls (paired)",
                    format_ns(between), "dispatch without boost", format_ns(unboosted),
                    format_ratio(between / unboosted), "", ""});
}

} // namespace

int main(int argc, char **argv) {
  const std::string so_log = qbbench::temp_path("command_so");
  const std::string core_log = qbbench::temp_path("command_core");

  dev_null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (dev_null < 0) qbbench::fail("open /dev/null", errno);
  if (!so.load()) qbbench::fail("cannot load " QB_DIL_SO, 0);
  set_log(so_log);
  int r = so.sim_configure("quillbeam");
  if (r != 0) qbbench::fail("shared library: sim configure", r);
  if ((r = so.init()) != 0) qbbench::fail("shared library: init", r);
  int token = 0;
  if ((r = so.open(0, 0, &token)) != BOARD) qbbench::fail("shared library: open", r);
  so.sim_record(0, 0);

  set_log(core_log);
  if ((r = quillbeam_sim_configure("quillbeam")) != 0)
    qbbench::fail("static core: sim configure", r);
  if ((r = quillbeam_dil_init()) != 0) qbbench::fail("static core: init", r);
  if ((r = quillbeam_dil_open(0, 0, &token)) != BOARD) qbbench::fail("static core: open", r);
  quillbeam_sim_record(0, 0);
  if (!device_table.slot[0] || !board_regs(device_table.slot[0])->reg_input)
    qbbench::fail("static core: no region 2 mapping", 0);
  core_rec = device_table.slot[0];
  core_input = board_regs(core_rec)->reg_input;
  if (!plx_mmio_is_soft(core_input)) qbbench::fail("static core: input is not simulated", 0);

  const bool ok =
      qbbench::run(argc, argv,
                   {"--benchmark_repetitions=9", "--benchmark_enable_random_interleaving=true",
                    "--benchmark_report_aggregates_only=false"});
  if (ok) report();

  quillbeam_dil_close(BOARD);
  so.close(BOARD);
  so.unload();
  std::remove(so_log.c_str());
  std::remove(core_log.c_str());
  close(dev_null);
  return ok ? 0 : 1;
}
