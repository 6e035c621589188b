// The information device read through quillbeam_dil_read: what each byte
// count places and returns, before and after a load.
#include "load_fixture.h"

namespace qbtest {
namespace {

constexpr int INFO = QUILLBEAM_INFO_HANDLE;
constexpr char UNTOUCHED = '\x7F';

struct read_case {
  std::uint32_t count;
  int result;
  std::size_t placed; // characters before the NUL
};

class info_device : public load_fixture {};

TEST_F(info_device, reads_by_byte_count) {
  ASSERT_EQ(start_with("quillbeam", {}), 0);
  const std::string text = info_text(1);
  const int length = static_cast<int>(text.size());
  // 75 with "Yes (Native)" as the second line's answer.
  ASSERT_EQ(length, 63 + static_cast<int>(support_32bit().size()));
  const auto n = static_cast<std::uint32_t>(length);
  const read_case cases[] = {
      {200, length, text.size() - 1}, // all but the last newline
      {n + 1, length, text.size() - 1},
      {n, length, text.size() - 1},
      {n - 1, length - 1, text.size() - 2},
      {10, 10, 9}, // "version: "
      {2, 2, 1},
      {1, 1, 0},
      {0xF0000010u, 16, 15}, // only the low 28 bits count
  };
  for (const read_case &c : cases) {
    SCOPED_TRACE(c.count);
    std::vector<char> buffer(256, UNTOUCHED);
    EXPECT_EQ(lib.read(INFO, buffer.data(), c.count), c.result);
    EXPECT_EQ(std::string(buffer.data(), c.placed), text.substr(0, c.placed));
    EXPECT_EQ(buffer[c.placed], '\0');
    EXPECT_EQ(buffer[c.placed + 1], UNTOUCHED);
  }
}

TEST_F(info_device, empty_reads) {
  ASSERT_EQ(start_with("quillbeam", {}), 0);
  char buffer[4] = {UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED};
  EXPECT_EQ(lib.read(INFO, buffer, 0), 0);
  EXPECT_EQ(lib.read(INFO, buffer, 0x10000000u), 0); // masks to 0
  EXPECT_EQ(buffer[0], UNTOUCHED);
  EXPECT_EQ(lib.read(INFO, nullptr, 10), -14);
  EXPECT_EQ(lib.read(INFO, nullptr, 0), -14);
}

// No read position: every read starts at the beginning, and nothing the
// information device's open, close or commands do changes the text.
TEST_F(info_device, repeated_reads_give_the_same_bytes) {
  ASSERT_EQ(start_with("quillbeam", {}), 0);
  const std::string first = read_info(20);
  EXPECT_EQ(lib.open(-1, 0, &token), INFO);
  EXPECT_EQ(lib.ioctl(INFO, QUILLBEAM_IOCTL_INITIALIZE, nullptr), -1);
  EXPECT_EQ(lib.close(INFO), 0);
  EXPECT_EQ(read_info(20), first);
  EXPECT_EQ(first, info_text(1).substr(0, 19));
}

TEST_F(info_device, models_in_slot_order) {
  ASSERT_EQ(start_with("quillbeam,quillbeam,pci:8086:100e,quillbeam", {}), 0);
  const std::string text = info_text(3);
  EXPECT_EQ(read_info(), text.substr(0, text.size() - 1));
  EXPECT_NE(text.find("\nmodels: QUILLBEAM,QUILLBEAM,QUILLBEAM\n"), std::string::npos);
}

// Before any text is built a read still places a string: a lone NUL,
// counted.
TEST_F(info_device, before_any_load) {
  char buffer[8] = {UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED};
  EXPECT_EQ(lib.read(INFO, buffer, 8), 1);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[1], UNTOUCHED);
  EXPECT_EQ(lib.read(INFO, buffer, 1), 1);
}

TEST_F(info_device, after_a_load_that_failed_early) {
  EXPECT_EQ(start_with("quillbeam", {}, {7, 2, 4}), -19);
  char buffer[8] = {UNTOUCHED, UNTOUCHED};
  EXPECT_EQ(lib.read(INFO, buffer, 8), 1);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[1], UNTOUCHED);
}

} // namespace
} // namespace qbtest
