// The resume alone, on the static core: qor_wait_resume over N listed waits
// of which one matches (the board's wait index scanned, the matching node
// touched), with the nodes laid out
//   - as the library lays them out: each node (and the record it points to)
//     near the top of its own waiting thread's stack, stacks 8 MiB apart;
//   - packed in one array, the floor: the walk's own instructions.
// And qor_wait_list_remove of a node that a resume has already unlinked,
// which every resumed wait pays on its way out of WAIT_EVENT.
// The gap between the two layouts is what the nodes' memory still costs:
// with the index, only the matching node is reached.
#include <sys/mman.h>

#include <new>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/qor.h"

namespace {

constexpr std::size_t STACK_STRIDE = (8u << 20) + 4096; // default stack plus its guard page
constexpr std::uint32_t MATCHING = 0x1;
constexpr std::uint32_t OTHER = 0x2;

struct listed_wait {
  wait_node node;
  wait_rec rec;
};
// Back to back, each on 16-byte steps.
constexpr std::size_t PACKED_STRIDE = (sizeof(listed_wait) + 15) / 16 * 16;

device_rec board{};

struct wait_area {
  unsigned char *base = nullptr;
  std::size_t size = 0;
  std::vector<listed_wait *> waits; // the matching one last (newest)

  // N waits listed newest first, the matching one at the head.
  void build(int n, std::size_t stride) {
    release();
    size = static_cast<std::size_t>(n) * stride;
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) qbbench::fail("mmap", static_cast<long>(size));
    base = static_cast<unsigned char *>(p);
    for (int i = 0; i < n; ++i) {
      // Near the top of a stack; the packed layout has no room to spare.
      const std::size_t at = stride == PACKED_STRIDE ? 0 : stride - 1024;
      auto *w = new (base + static_cast<std::size_t>(i) * stride + at) listed_wait{};
      w->rec.board_events = i == n - 1 ? MATCHING : OTHER;
      w->node.rec = &w->rec;
      qor_wait_list_insert(&board, &w->node);
      waits.push_back(w);
    }
  }

  void relist_matching() {
    listed_wait *w = waits.back();
    w->rec.flags = 0;
    w->rec.board_events = MATCHING;
    qor_wait_list_insert(&board, &w->node);
  }

  void release() {
    if (base) munmap(base, size);
    base = nullptr;
    waits.clear();
    board.wait_list = nullptr;
    board.waits = wait_index{};
  }
} area;

std::size_t stride_of(std::int64_t layout) {
  return layout == 0 ? STACK_STRIDE : PACKED_STRIDE;
}

void walk(benchmark::State &state) {
  area.build(static_cast<int>(state.range(0)), stride_of(state.range(1)));
  int resumed = 0;
  for (auto _ : state) {
    resumed = qor_wait_resume(&board, QUILLBEAM_WAIT_OCCURRED, 0, MATCHING, 0, 0, os_lock::take);
    area.relist_matching();
  }
  if (resumed != 1) state.SkipWithError("the matching wait was not resumed");
  area.release();
}

void remove_unlinked(benchmark::State &state) {
  area.build(static_cast<int>(state.range(0)), stride_of(state.range(1)));
  // The matching wait leaves the list by a resume.
  listed_wait *gone = area.waits.back();
  if (qor_wait_resume(&board, QUILLBEAM_WAIT_OCCURRED, 0, MATCHING, 0, 0, os_lock::take) != 1)
    qbbench::fail("resume", 0);
  int found = 1;
  for (auto _ : state) {
    found = qor_wait_list_remove(&board, &gone->node, os_lock::take);
    benchmark::DoNotOptimize(found);
  }
  if (found != 0) state.SkipWithError("an unlinked node was found in the list");
  area.release();
}

// layout 0: one stack per wait; 1: packed.
BENCHMARK(walk)->ArgNames({"waits", "packed"})->ArgsProduct({{1, 1000}, {0, 1}});
BENCHMARK(remove_unlinked)->ArgNames({"waits", "packed"})->ArgsProduct({{1, 1000}, {0, 1}});

std::string name(const char *function, int waits, int packed) {
  return std::string(function) + "/waits:" + std::to_string(waits) +
         "/packed:" + std::to_string(packed);
}

void report() {
  using qbbench::format_ns;
  using qbbench::format_ratio;
  const char *section = "4 waits, static core";
  for (const char *function : {"walk", "remove_unlinked"}) {
    double per_wait[2];
    for (int packed : {0, 1})
      per_wait[packed] = (qbbench::median_ns(name(function, 1000, packed)) -
                          qbbench::median_ns(name(function, 1, packed))) /
                         999;
    const std::string what = std::string(function) == "walk"
                                 ? "qor_wait_resume, per listed wait"
                                 : "qor_wait_list_remove of an unlinked node, per listed wait";
    qbbench::summary({section, what + ", nodes on thread stacks", format_ns(per_wait[0]),
                      "nodes packed", format_ns(per_wait[1]),
                      format_ratio(per_wait[0] / per_wait[1]), "", ""});
  }
}

} // namespace

int main(int argc, char **argv) {
  const int r = os_spinlock_create(&board.spinlock);
  if (r != 0) qbbench::fail("spinlock", r);
  const bool ok = qbbench::run(
      argc, argv, {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
  if (ok) report();
  os_spinlock_destroy(&board.spinlock);
  return ok ? 0 : 1;
}
