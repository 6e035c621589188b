// The dispatcher seen from an application: which words it takes, which way
// the argument record travels, and that a refused or failed command leaves
// the caller's record as it was.
#include <array>
#include <cstring>

#include "board_fixture.h"
#include "support/board_free.h"

namespace qbtest {
namespace {

constexpr std::uint32_t KEEP = 0x5A5A5A5A; // filler that must survive

struct dispatch_case {
  const char *name;
  std::uint32_t word;
  bool null_arg;
  std::array<std::uint32_t, 8> before; // the caller's record (32 bytes)
  int result;
  std::array<std::uint32_t, 8> after;
};

const dispatch_case dispatch_cases[] = {
    {"initialize, null argument", QUILLBEAM_IOCTL_INITIALIZE, true, {}, 0, {}},
    {"initialize, another command's record untouched",
     QUILLBEAM_IOCTL_INITIALIZE,
     false,
     {QUILLBEAM_REG_INPUT, KEEP, KEEP, KEEP},
     0,
     {QUILLBEAM_REG_INPUT, KEEP, KEEP, KEEP}},
    {"type 0x68", 0x060C0068, false, {QUILLBEAM_REG_INPUT, KEEP}, -22, {QUILLBEAM_REG_INPUT, KEEP}},
    {"number 17, past the table", 0x06041167, false, {1, KEEP}, -22, {1, KEEP}},
    {"number 255", 0x0604FF67, false, {1, KEEP}, -22, {1, KEEP}},
    {"query with size 8", 0x06080367, false, {1, 0, KEEP}, -22, {1, 0, KEEP}},
    {"query with size 0", 0x06000367, true, {}, -22, {}},
    {"query without copy bits runs on zeros, copies nothing",
     0x00040367,
     false,
     {0, KEEP},
     0,
     {0, KEEP}},
    {"query with copy out only sees item 0", 0x02040367, false, {1, KEEP}, 0, {2, KEEP}},
    {"query with copy in only copies nothing back", 0x04040367, false, {1, KEEP}, 0, {1, KEEP}},
    {"query in and out", QUILLBEAM_IOCTL_QUERY, false, {1, KEEP}, 0, {22, KEEP}},
    {"unused bits 27-31 are not looked at",
     QUILLBEAM_IOCTL_QUERY | 0xF8000000u,
     false,
     {1, KEEP},
     0,
     {22, KEEP}},
    {"reg read, null argument", QUILLBEAM_IOCTL_REG_READ, true, {}, -22, {}},
    {"initialize with copy out and a null argument", 0x02000467, true, {}, -22, {}},
    {"initialize with copy bits copies nothing", 0x06000467, false, {7, KEEP}, 0, {7, KEEP}},
    {"failed service: interval count out of range",
     QUILLBEAM_IOCTL_INTERVAL_COUNT,
     false,
     {0x1000000, KEEP},
     -22,
     {0x1000000, KEEP}},
    {"failed service: region 7 register",
     QUILLBEAM_IOCTL_REG_READ,
     false,
     {0x7, KEEP, KEEP, KEEP},
     -22,
     {0x7, KEEP, KEEP, KEEP}},
    // Copy out alone: the service runs on zeros, a wait for nothing, which
    // it refuses; the caller's record gets none of the buffer.
    {"failed service, copy out only: a wait on zeros",
     QUILLBEAM_IOCTL_WORD(14, 28, QUILLBEAM_IOCTL_OUT),
     false,
     {KEEP, KEEP, KEEP, KEEP, KEEP, KEEP, KEEP, KEEP},
     -22,
     {KEEP, KEEP, KEEP, KEEP, KEEP, KEEP, KEEP, KEEP}},
};

class dispatch : public board_fixture {};

TEST_F(dispatch, words_and_copies) {
  open_board();
  for (const dispatch_case &c : dispatch_cases) {
    SCOPED_TRACE(c.name);
    std::array<std::uint32_t, 8> record = c.before;
    EXPECT_EQ(ioctl(c.word, c.null_arg ? nullptr : record.data()), c.result);
    if (!c.null_arg) {
      EXPECT_EQ(record, c.after);
    }
    expect_board_free(lib, BOARD, c.name);
  }
}

// The command table as the load left it: the last row, 16 (wait status,
// which answers at once), reaches its service; 17 and beyond reach none.
TEST_F(dispatch, seventeen_commands) {
  open_board();
  wait_rec w{};
  EXPECT_EQ(ioctl(QUILLBEAM_IOCTL_WAIT_STATUS, &w), 0);
  for (std::uint32_t number = 17; number < 256; ++number) {
    std::array<std::uint32_t, 8> record{};
    EXPECT_EQ(ioctl(QUILLBEAM_IOCTL_WORD(number, 28, QUILLBEAM_IOCTL_INOUT), record.data()), -22)
        << number;
  }
}

} // namespace
} // namespace qbtest
