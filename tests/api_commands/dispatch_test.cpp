// The dispatcher seen from an application: which words it takes, which way
// the argument record travels, and that a refused or failed command leaves
// the caller's record as it was.
#include <array>
#include <cstring>

#include "board_fixture.h"
#include "support/board_free.h"

namespace qbtest {
namespace {

// Fills the words behind a command's own record, so a copy longer than the size in the command
// word shows as a changed word.
constexpr std::uint32_t KEEP = 0x5A5A5A5A; // filler that must survive

struct dispatch_case {
  const char *name;
  std::uint32_t word;
  // When true, nullptr is passed in place of the record, and before and after play no part.
  bool null_arg;
  // Words that a row does not list are zero and are compared as well. The array leaves four bytes
  // behind even the 28-byte record of the wait row.
  std::array<std::uint32_t, 8> before; // the caller's record (32 bytes)
  int result;
  std::array<std::uint32_t, 8> after;
};

// The numeric words show the layout: in 0x06080367 the type 0x67 is in bits 0-7, number 3 in bits
// 8-15, size 8 from bit 16, copy out in bit 25 and copy in in bit 26. QUERY's answer tells what
// the service was given, since item 0 answers 2 and item 1 answers 22. With copy out alone the
// caller's 1 becomes 2: the service ran on a zeroed buffer. A null argument is refused once a copy
// bit is set, even with size 0.
const dispatch_case dispatch_cases[] = {
    {.name = "initialize, null argument",
     .word = QUILLBEAM_IOCTL_INITIALIZE,
     .null_arg = true,
     .before = {},
     .result = 0,
     .after = {}},
    {.name = "initialize, another command's record untouched",
     .word = QUILLBEAM_IOCTL_INITIALIZE,
     .null_arg = false,
     .before = {QUILLBEAM_REG_INPUT, KEEP, KEEP, KEEP},
     .result = 0,
     .after = {QUILLBEAM_REG_INPUT, KEEP, KEEP, KEEP}},
    {.name = "type 0x68",
     .word = 0x060C0068,
     .null_arg = false,
     .before = {QUILLBEAM_REG_INPUT, KEEP},
     .result = -22,
     .after = {QUILLBEAM_REG_INPUT, KEEP}},
    {.name = "number 17, past the table",
     .word = 0x06041167,
     .null_arg = false,
     .before = {1, KEEP},
     .result = -22,
     .after = {1, KEEP}},
    {.name = "number 255",
     .word = 0x0604FF67,
     .null_arg = false,
     .before = {1, KEEP},
     .result = -22,
     .after = {1, KEEP}},
    {.name = "query with size 8",
     .word = 0x06080367,
     .null_arg = false,
     .before = {1, 0, KEEP},
     .result = -22,
     .after = {1, 0, KEEP}},
    {.name = "query with size 0",
     .word = 0x06000367,
     .null_arg = true,
     .before = {},
     .result = -22,
     .after = {}},
    {.name = "query without copy bits runs on zeros, copies nothing",
     .word = 0x00040367,
     .null_arg = false,
     .before = {0, KEEP},
     .result = 0,
     .after = {0, KEEP}},
    {.name = "query with copy out only sees item 0",
     .word = 0x02040367,
     .null_arg = false,
     .before = {1, KEEP},
     .result = 0,
     .after = {2, KEEP}},
    {.name = "query with copy in only copies nothing back",
     .word = 0x04040367,
     .null_arg = false,
     .before = {1, KEEP},
     .result = 0,
     .after = {1, KEEP}},
    {.name = "query in and out",
     .word = QUILLBEAM_IOCTL_QUERY,
     .null_arg = false,
     .before = {1, KEEP},
     .result = 0,
     .after = {22, KEEP}},
    {.name = "unused bits 27-31 are not looked at",
     .word = QUILLBEAM_IOCTL_QUERY | 0xF8000000u,
     .null_arg = false,
     .before = {1, KEEP},
     .result = 0,
     .after = {22, KEEP}},
    {.name = "reg read, null argument",
     .word = QUILLBEAM_IOCTL_REG_READ,
     .null_arg = true,
     .before = {},
     .result = -22,
     .after = {}},
    {.name = "initialize with copy out and a null argument",
     .word = 0x02000467,
     .null_arg = true,
     .before = {},
     .result = -22,
     .after = {}},
    {.name = "initialize with copy bits copies nothing",
     .word = 0x06000467,
     .null_arg = false,
     .before = {7, KEEP},
     .result = 0,
     .after = {7, KEEP}},
    {.name = "failed service: interval count out of range",
     .word = QUILLBEAM_IOCTL_INTERVAL_COUNT,
     .null_arg = false,
     .before = {0x1000000, KEEP},
     .result = -22,
     .after = {0x1000000, KEEP}},
    {.name = "failed service: region 7 register",
     .word = QUILLBEAM_IOCTL_REG_READ,
     .null_arg = false,
     .before = {0x7, KEEP, KEEP, KEEP},
     .result = -22,
     .after = {0x7, KEEP, KEEP, KEEP}},
    // Copy out alone: the service runs on zeros, a wait for nothing, which
    // it refuses; the caller's record gets none of the buffer.
    {.name = "failed service, copy out only: a wait on zeros",
     .word = QUILLBEAM_IOCTL_WORD(14, 28, QUILLBEAM_IOCTL_OUT),
     .null_arg = false,
     .before = {KEEP, KEEP, KEEP, KEEP, KEEP, KEEP, KEEP, KEEP},
     .result = -22,
     .after = {KEEP, KEEP, KEEP, KEEP, KEEP, KEEP, KEEP, KEEP}},
};

class dispatch : public board_fixture {};

TEST_F(dispatch, words_and_copies) {
  open_board();
  for (const dispatch_case &c : dispatch_cases) {
    SCOPED_TRACE(c.name);
    // A working copy, since a command may write to it while the table stays const.
    std::array<std::uint32_t, 8> record = c.before;
    EXPECT_EQ(ioctl(c.word, c.null_arg ? nullptr : record.data()), c.result);
    if (!c.null_arg) {
      EXPECT_EQ(record, c.after);
    }
    // Done after refused and failed commands too, so that a row which leaves the board held is
    // named here and does not upset the next one.
    expect_board_free(lib, BOARD, c.name);
  }
}

// The command table as the load left it: the last row, 16 (wait status,
// which answers at once), reaches its service; 17 and beyond reach none.
TEST_F(dispatch, seventeen_commands) {
  open_board();
  wait_rec w{};
  EXPECT_EQ(ioctl(QUILLBEAM_IOCTL_WAIT_STATUS, &w), 0);
  // The number is eight bits of the word, so 255 is the last there is. The 32-byte record has room
  // for the 28 bytes the word announces, should a copy be made.
  for (std::uint32_t number = 17; number < 256; ++number) {
    std::array<std::uint32_t, 8> record{};
    EXPECT_EQ(ioctl(QUILLBEAM_IOCTL_WORD(number, 28, QUILLBEAM_IOCTL_INOUT), record.data()), -22)
        << number;
  }
}

} // namespace
} // namespace qbtest
