// Commands allocate nothing: 10,000 mixed commands (all but the waits) on an
// open board, with every heap allocation of the process counted.
//
// Under AddressSanitizer or ThreadSanitizer the sanitizer owns malloc, so
// its allocator hooks count; otherwise this program's own malloc family
// counts and hands on to the C library's.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <functional>

#include "board_fixture.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QB_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QB_SANITIZER_ALLOCATOR 1
#endif

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

inline void count_one() {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

#if defined(QB_SANITIZER_ALLOCATOR)
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// The sanitizer runtimes' public interface; GCC ships the runtime without
// the header.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void *));
#endif

namespace {
void on_malloc(const volatile void *, std::size_t) {
  count_one();
}
void on_free(const volatile void *) {}
bool install_counter() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  return installed;
}
} // namespace

#elif defined(__GLIBC__)

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *block, std::size_t size);
void *__libc_memalign(std::size_t alignment, std::size_t size);

void *malloc(std::size_t size) {
  count_one();
  return __libc_malloc(size);
}
void *calloc(std::size_t count, std::size_t size) {
  count_one();
  return __libc_calloc(count, size);
}
void *realloc(void *block, std::size_t size) {
  count_one();
  return __libc_realloc(block, size);
}
void *aligned_alloc(std::size_t alignment, std::size_t size) {
  count_one();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void **out, std::size_t alignment, std::size_t size) {
  count_one();
  void *block = __libc_memalign(alignment, size);
  if (!block) return 12; // ENOMEM
  *out = block;
  return 0;
}
}

namespace {
bool install_counter() {
  return true;
}
} // namespace

#else
namespace {
bool install_counter() {
  return false;
}
} // namespace
#endif

namespace qbtest {
namespace {

class no_allocation : public board_fixture {
protected:
  void SetUp() override {
    board_fixture::SetUp();
    if (!install_counter()) GTEST_SKIP() << "no way to count this platform's heap allocations";
  }
  long count_during(const std::function<void()> &work) {
    allocations.store(0);
    counting.store(true);
    work();
    counting.store(false);
    return allocations.load();
  }
};

// The counter sees allocations made in this program and in the library.
TEST_F(no_allocation, the_counter_counts) {
  void *(*volatile allocate)(std::size_t) = std::malloc;
  const long own = count_during([&] { std::free(allocate(24)); });
  EXPECT_GE(own, 1);
  ASSERT_EQ(lib.sim_configure(nullptr), 0);
  int loaded = -1;
  const long load = count_during([&] { loaded = lib.init(); });
  EXPECT_EQ(loaded, 0);
  EXPECT_GE(load, 1) << "the load allocates its board record";
}

TEST_F(no_allocation, ten_thousand_commands) {
  open_board();
  // The access record is the test's instrument, not the library: off.
  ASSERT_EQ(lib.sim_record(0, 0), 0);

  struct command {
    std::uint32_t word;
    std::uint32_t record[3];
  };
  const command mix[] = {
      {QUILLBEAM_IOCTL_REG_READ, {QUILLBEAM_REG_INPUT}},
      {QUILLBEAM_IOCTL_REG_READ, {QUILLBEAM_REG_CFG_DEVICE}},
      {QUILLBEAM_IOCTL_REG_READ, {QUILLBEAM_REG_ID(6, 3, 2)}},
      {QUILLBEAM_IOCTL_REG_READ, {0x400002}},                      // refused, with its line
      {QUILLBEAM_IOCTL_REG_READ, {QUILLBEAM_REG_ID(2, 1, 0x100)}}, // refused, with its line
      {QUILLBEAM_IOCTL_REG_WRITE, {QUILLBEAM_REG_WORD_14, 0x1234}},
      {QUILLBEAM_IOCTL_REG_WRITE, {QUILLBEAM_REG_CFG_DEVICE, 1}}, // refused
      {QUILLBEAM_IOCTL_REG_MOD, {QUILLBEAM_REG_WORD_1C, 0xFF, 0x0F}},
      {QUILLBEAM_IOCTL_QUERY, {1}},
      {QUILLBEAM_IOCTL_INITIALIZE, {}},
      {QUILLBEAM_IOCTL_INTERVAL_COUNT, {0x123}},
      {QUILLBEAM_IOCTL_INTERVAL_COUNT, {0xFFFFFFFF}},
      {QUILLBEAM_IOCTL_WORD_14, {0x55}},
      {QUILLBEAM_IOCTL_INTERVAL_MS, {5}},
      {QUILLBEAM_IOCTL_INTERVAL_US, {0xFFFFFFFF}},
      {QUILLBEAM_IOCTL_IRQ_ENABLE, {0xFFFFFFFF}},
      {QUILLBEAM_IOCTL_IRQ_ENABLE, {0}},
      {QUILLBEAM_IOCTL_IRQ_ENABLE, {0x20000}}, // refused
      {QUILLBEAM_IOCTL_CTRL_BIT7, {1}},
      {QUILLBEAM_IOCTL_INPUT_READ, {}},
      {QUILLBEAM_IOCTL_WORD_0C, {0x12345}}, // refused
      {QUILLBEAM_IOCTL_WORD_1C, {0xFFFFFFFF}},
      {0x06041167, {}}, // past the table
  };
  constexpr int N = sizeof mix / sizeof mix[0];
  int results[N] = {};
  auto run = [&](int count) {
    for (int i = 0; i < count; ++i) {
      command c = mix[i % N];
      results[i % N] = ioctl(c.word, c.record);
    }
  };
  run(N); // first use of each path outside the count
  const long during = count_during([&] { run(10000); });
  EXPECT_EQ(during, 0);
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[3], -22);
  EXPECT_EQ(results[N - 1], -22);
}

} // namespace
} // namespace qbtest
