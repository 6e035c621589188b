// The board's own commands through the exports: INITIALIZE and QUERY, and
// commands 5 to 13 with their ranges, conversions, register accesses and
// the bridge's local interrupt held off around commands 5 and 9.
#include <optional>

#include "board_fixture.h"
#include "support/board_free.h"

namespace qbtest {
namespace {

// These are byte offsets in region 2, the region that wr() and rd() entries stand for when no
// fourth argument names another. The same number in another region is another register: the 0x0C
// write in the load test is in region 0, so it is spelled as a bare number there and not as
// OFF_WORD_0C.
constexpr unsigned OFF_CTRL = 0x00;
constexpr unsigned OFF_INPUT = 0x04;
constexpr unsigned OFF_STATUS = 0x08;
constexpr unsigned OFF_WORD_0C = 0x0C;
constexpr unsigned OFF_ENABLE = 0x10;
constexpr unsigned OFF_WORD_14 = 0x14;
// This 32-bit register holds the count in bits 0-23. Commands 5, 7 and 8 leave bits 24-31 as they
// find them, and the cases put 0xAB there so that a lost top byte shows.
constexpr unsigned OFF_INTERVAL = 0x18;
constexpr unsigned OFF_WORD_1C = 0x1C;
// A bit mask for the result of bridge_sources(). It is not an offset, although OFF_INPUT has the
// same value.
constexpr unsigned LOCAL_1 = 0x04; // the bridge's local interrupt 1 source

class board_commands : public board_fixture {
protected:
  // Writes a register with the REG_WRITE command, so the write lands in the access record as well:
  // a test that compares accesses has to drain() after its last set(). The ASSERT returns from
  // this helper alone, so after a failed write the calling test still goes on.
  void set(std::uint32_t id, std::uint32_t value) {
    ASSERT_EQ(reg(QUILLBEAM_IOCTL_REG_WRITE, id, value), 0);
  }
  // This and enables() are running totals, so a test notes the figure before a command and
  // compares the difference. A call that is made to fail is counted too: the failure cases expect
  // one enable where the enable itself fails.
  int disables() { return lib.sim_calls("PlxPci_InterruptDisable"); }
  int enables() { return lib.sim_calls("PlxPci_InterruptEnable"); }
};

// Set-up quiets the interrupt registers (the last write is the bridge's
// byte order, in region 0); the first open then initialises the board.
TEST_F(board_commands, load_quiets_and_open_initialises) {
  ASSERT_EQ(start(), 0);
  // The whole list is compared, so an extra, missing or reordered access fails the test, as does
  // one with the wrong width.
  EXPECT_EQ(drain(), (std::vector<quillbeam_sim_access>{
                         wr(OFF_CTRL, 1, 0x00),
                         wr(OFF_ENABLE, 2, 0x0000),
                         wr(OFF_STATUS, 2, 0xFFFF),
                         wr(0x0C, 1, 0x00, 0),
                     }));
  int token = 0;
  ASSERT_EQ(lib.open(0, 0, &token), BOARD);
  // Only the number of accesses is checked here. It is the length of the list that the next test
  // expects, entry by entry, from INITIALIZE.
  EXPECT_EQ(drain().size(), 7u);
  EXPECT_EQ(lib.close(BOARD), 0);
}

TEST_F(board_commands, initialize_writes_seven_registers_in_order) {
  // The first open has already initialised the board. The four registers therefore get nonzero
  // values before the command runs, or the zeros found afterwards would prove nothing about it.
  open_board();
  set(QUILLBEAM_REG_WORD_14, 0x1111);
  set(QUILLBEAM_REG_WORD_0C, 0x2222);
  set(QUILLBEAM_REG_INTERVAL, 0x33333333);
  set(QUILLBEAM_REG_WORD_1C, 0x4444);
  // Drops the writes made by set(), so that the next drain() returns the accesses of INITIALIZE
  // alone.
  drain();
  // INITIALIZE carries no record, so a null argument is accepted.
  EXPECT_EQ(ioctl(QUILLBEAM_IOCTL_INITIALIZE, nullptr), 0);
  // The widths count as much as the values: the interval is cleared by one 4-byte write, its top
  // byte included, while ctrl takes a single byte and the other five registers take 2-byte writes.
  EXPECT_EQ(drain(), (std::vector<quillbeam_sim_access>{
                         wr(OFF_CTRL, 1, 0x0B),
                         wr(OFF_ENABLE, 2, 0x0000),
                         wr(OFF_STATUS, 2, 0xFFFF),
                         wr(OFF_WORD_0C, 2, 0x0000),
                         wr(OFF_WORD_14, 2, 0x0000),
                         wr(OFF_INTERVAL, 4, 0x00000000),
                         wr(OFF_WORD_1C, 2, 0x0000),
                     }));
  // Looks at the registers themselves, so that the writes are shown to have taken effect and not
  // just to have been recorded: 0x1111 and 0x33333333 must be gone.
  EXPECT_EQ(peek(2, OFF_WORD_14, 2), 0u);
  EXPECT_EQ(peek(2, OFF_INTERVAL, 4), 0u);
}

TEST_F(board_commands, query) {
  open_board();
  // One argument carries the item in and the answer out. An unknown item is no error: the call
  // still returns 0 and the answer is -1, so a caller must look at the answer and not at the
  // result.
  const struct {
    std::int32_t item, answer;
  } cases[] = {{0, 2}, {1, 22}, {2, -1}, {-1, -1}, {100, -1}};
  for (const auto &c : cases) {
    // A copy, because the command overwrites its argument with the answer and the table is const.
    std::int32_t arg = c.item;
    EXPECT_EQ(cmd(QUILLBEAM_IOCTL_QUERY, &arg), 0) << c.item;
    EXPECT_EQ(arg, c.answer) << c.item;
  }
  // None of the queries, unknown items included, may touch a board register. The check also relies
  // on open_board() leaving nothing behind in the access record.
  EXPECT_TRUE(drain().empty());
}

// One command and what must be seen of it. The rows use designated initialisers, which C++ accepts
// only in the order of declaration, so a new field has to be placed at the same position in the
// rows that name it.
struct board_case {
  const char *name;
  // Written with set() and drained from the record before the command runs. An empty list means
  // that the case works on whatever the rows before it left in the registers.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> prep; // REG_WRITEs before the command
  std::uint32_t word;
  // For the commands that both set and read, -1 asks for the present value and a number from 0 up
  // is a value to set. That makes -2 the first negative number that has to be refused.
  std::int32_t arg;
  int result;
  // On a refusal this equals arg, since nothing is copied back. After a successful set it is the
  // value asked for, in the caller's unit, and not the count written: 1 ms writes 3332 and answers
  // 1.
  std::int32_t arg_out;
  // The disables and the enables are each compared with this number, so a disable without its
  // enable fails the case.
  int bracket; // local interrupt disables (and enables) the command makes
  // acc{} and std::nullopt differ: acc{} demands that the command touches no register, which is
  // how the refusals are checked, while std::nullopt leaves the accesses uncompared.
  std::optional<std::vector<quillbeam_sim_access>> accesses; // exactly these, when given
  // Read with peek() as four bytes, so bits that must be kept are compared along with the new
  // ones: 0xAB000005 after 2 us shows both the count and the top byte.
  std::vector<std::pair<unsigned, unsigned>> after;          // (offset, value) of 32-bit registers
};

// To set a count, command 5 clears ctrl bit 6 and irq_enable, changes the interval and then puts
// both back. With ctrl 0x45 it writes 0x00 first and 0x40 at the end, so bit 6 returns and bits
// 0-5 do not; with 0x87 it writes 0x80 both times. The count is merged into the register: 0x10
// into 0xABFFFFFF gives 0xAB000010. A read makes one register access, and a value outside 0 to
// 0xFFFFFF makes none; neither holds the interrupt off.
constexpr std::uint32_t COUNT = QUILLBEAM_IOCTL_INTERVAL_COUNT;
// Takes 0 to 2000. The expected counts fit whole steps of 300 ns, less one: 1 ms is 1000000 / 300
// = 3333 steps, so 3332 is written, and 2000 ms gives 6666666 - 1 = 6666665. Zero writes count 0.
// Read back, (3332 + 1) * 300 = 999900 ns rounds to 1 ms, so the caller gets the value that was
// set.
constexpr std::uint32_t MS = QUILLBEAM_IOCTL_INTERVAL_MS;
// Takes 0 to 2000000, in the same steps: 1 us holds 3 whole steps and gives count 2, 2 us holds 6
// and gives 5. Reading rounds to the nearest microsecond: count 2 is 3 * 300 = 900 ns and answers
// 1, count 5 is 1800 ns and answers 2, count 0 is 300 ns and answers 0. The top byte is left out
// of the sum, so 0xFFFFFFFF reads as count 0xFFFFFF: 16777216 * 300 ns, or 5033165 us.
constexpr std::uint32_t US = QUILLBEAM_IOCTL_INTERVAL_US;
// One value covers two registers: bits 0-15 go to irq_enable and bit 16 to ctrl bit 6. So 0x10001
// writes 0x0001 to irq_enable and turns ctrl 0x83 into 0xC0, with bit 7 kept and bits 0-5 written
// 0. 0xFFFF has bit 16 clear and therefore takes ctrl from 0xC0 to 0x80. The range is checked
// inside the hold-off, which is why even the refused 0x20000 has a bracket of 1.
constexpr std::uint32_t IRQ = QUILLBEAM_IOCTL_IRQ_ENABLE;
// The argument is the bit itself, 0 or 1: setting 1 turns ctrl 0x47 into 0xC0, and reading 0xC0
// answers 1, not 0x80.
constexpr std::uint32_t BIT7 = QUILLBEAM_IOCTL_CTRL_BIT7;
// The argument just receives the answer: 0x7777 goes in and the 16-bit word given to
// sim_set_input() comes out.
constexpr std::uint32_t INPUT = QUILLBEAM_IOCTL_INPUT_READ;
// The new value replaces bits 0-15 and nothing else: 0x1234 into 0xCAFE0000 is written as
// 0xCAFE1234, and the register is read once more after the write.
constexpr std::uint32_t W0C = QUILLBEAM_IOCTL_WORD_0C;
constexpr std::uint32_t W14 = QUILLBEAM_IOCTL_WORD_14;
constexpr std::uint32_t W1C = QUILLBEAM_IOCTL_WORD_1C;
constexpr std::uint32_t ID_CTRL = QUILLBEAM_REG_CTRL;
constexpr std::uint32_t ID_ENABLE = QUILLBEAM_REG_IRQ_ENABLE;
constexpr std::uint32_t ID_INTERVAL = QUILLBEAM_REG_INTERVAL;
// A 4-byte id for offset 0x0C, so that a case can fill bits 16-31 next to the field and show that
// command 6 keeps them.
constexpr std::uint32_t ID_0C_32 = QUILLBEAM_REG_ID(2, 4, 0x0C);

using acc = std::vector<quillbeam_sim_access>;

// In order on one open board; each case states the registers it relies on.
const std::vector<board_case> &board_cases() {
  // Rows lean on earlier ones: the 0xAB that the "ms: 1" row writes is still expected by the rows
  // down to 2000000 us, so moving or removing a row can break later ones. The counts after those
  // rows lie where a nanosecond sum passes 2147483647, the signed 32-bit limit. For ms, (7156611 +
  // 1) * 300 + 500000 = 2147483600 still fits and the next count gives 2147483900; for us,
  // (7158276 + 1) * 300 + 500 = 2147483600 fits and the next gives 2147483900. The answer must be
  // the same on both sides.
  static const std::vector<board_case> cases = {
      // -- command 5: the count, with the board's sources and the local
      //    interrupt held off around the change
      {.name = "count: read",
       .prep = {{ID_INTERVAL, 0xAB000123}},
       .word = COUNT,
       .arg = -1,
       .result = 0,
       .arg_out = 0x123,
       .bracket = 0,
       .accesses = acc{rd(OFF_INTERVAL, 4, 0xAB000123)},
       .after = {}},
      {.name = "count: set the largest",
       .prep = {{ID_CTRL, 0x87}, {ID_ENABLE, 0x00F1}},
       .word = COUNT,
       .arg = 0xFFFFFF,
       .result = 0,
       .arg_out = 0xFFFFFF,
       .bracket = 1,
       .accesses =
           acc{rd(OFF_CTRL, 1, 0x87), wr(OFF_CTRL, 1, 0x80), rd(OFF_ENABLE, 2, 0x00F1),
               wr(OFF_ENABLE, 2, 0), rd(OFF_INTERVAL, 4, 0xAB000123),
               wr(OFF_INTERVAL, 4, 0xABFFFFFF), wr(OFF_CTRL, 1, 0x80), wr(OFF_ENABLE, 2, 0x00F1)},
       .after = {{OFF_INTERVAL, 0xABFFFFFF}}},
      {.name = "count: bit 6 of ctrl comes back, bits 0-5 do not",
       .prep = {{ID_CTRL, 0x45}, {ID_ENABLE, 0}},
       .word = COUNT,
       .arg = 0x10,
       .result = 0,
       .arg_out = 0x10,
       .bracket = 1,
       .accesses =
           acc{rd(OFF_CTRL, 1, 0x45), wr(OFF_CTRL, 1, 0x00), rd(OFF_ENABLE, 2, 0),
               wr(OFF_ENABLE, 2, 0), rd(OFF_INTERVAL, 4, 0xABFFFFFF),
               wr(OFF_INTERVAL, 4, 0xAB000010), wr(OFF_CTRL, 1, 0x40), wr(OFF_ENABLE, 2, 0)},
       .after = {}},
      {.name = "count: 2^24",
       .prep = {{ID_CTRL, 0}},
       .word = COUNT,
       .arg = 0x1000000,
       .result = -22,
       .arg_out = 0x1000000,
       .bracket = 0,
       .accesses = acc{},
       .after = {}},
      {.name = "count: -2",
       .prep = {},
       .word = COUNT,
       .arg = -2,
       .result = -22,
       .arg_out = -2,
       .bracket = 0,
       .accesses = acc{},
       .after = {}},
      {.name = "count: the lowest negative",
       .prep = {},
       .word = COUNT,
       .arg = INT32_MIN,
       .result = -22,
       .arg_out = INT32_MIN,
       .bracket = 0,
       .accesses = acc{},
       .after = {}},
      // -- commands 7 and 8: the interval in ms and us
      {.name = "ms: 2001",
       .prep = {},
       .word = MS,
       .arg = 2001,
       .result = -22,
       .arg_out = 2001,
       .bracket = 0,
       .accesses = acc{},
       .after = {}},
      {.name = "ms: -2",
       .prep = {},
       .word = MS,
       .arg = -2,
       .result = -22,
       .arg_out = -2,
       .bracket = 0,
       .accesses = acc{},
       .after = {}},
      {.name = "ms: 1 writes 3332, the argument keeps 1",
       .prep = {{ID_INTERVAL, 0xAB000000}},
       .word = MS,
       .arg = 1,
       .result = 0,
       .arg_out = 1,
       .bracket = 0,
       .accesses = acc{rd(OFF_INTERVAL, 4, 0xAB000000), wr(OFF_INTERVAL, 4, 0xAB000000 | 3332),
                       rd(OFF_INTERVAL, 4, 0xAB000000 | 3332)},
       .after = {}},
      {.name = "ms: read back 1",
       .prep = {},
       .word = MS,
       .arg = -1,
       .result = 0,
       .arg_out = 1,
       .bracket = 0,
       .accesses = acc{rd(OFF_INTERVAL, 4, 0xAB000000 | 3332)},
       .after = {}},
      {.name = "ms: 0",
       .prep = {},
       .word = MS,
       .arg = 0,
       .result = 0,
       .arg_out = 0,
       .bracket = 0,
       .accesses = std::nullopt,
       .after = {{OFF_INTERVAL, 0xAB000000}}},
      {.name = "ms: read back 0",
       .prep = {},
       .word = MS,
       .arg = -1,
       .result = 0,
       .arg_out = 0,
       .bracket = 0,
       .accesses = std::nullopt,
       .after = {}},
      {.name = "ms: 1000",
       .prep = {},
       .word = MS,
       .arg = 1000,
       .result = 0,
       .arg_out = 1000,
       .bracket = 0,
       .accesses = std::nullopt,
       .after = {{OFF_INTERVAL, 0xAB000000 | 3333332}}},
      {.name = "ms: read back 1000",
       .prep = {},
       .word = MS,
       .arg = -1,
       .result = 0,
       .arg_out = 1000,
       .bracket = 0,
       .accesses = std::nullopt,
       .after = {}},
      {.name = "ms: 2000",
       .prep = {},
       .word = MS,
       .arg = 2000,
       .result = 0,
       .arg_out = 2000,
       .bracket = 0,
       .accesses = std::nullopt,
       .after = {{OFF_INTERVAL, 0xAB000000 | 6666665}}},
      {.name = "ms: read back 2000",
       .prep = {},
       .word = MS,
       .arg = -1,
       .result = 0,
       .arg_out = 2000,
       .bracket = 0,
       .accesses = std::nullopt,
       .after = {}},
      {.name = "us: 2000001",
       .prep = {},
       .word = US,
       .arg = 2000001,
       .result = -22,
       .arg_out = 2000001,
       .bracket = 0,
       .accesses = acc{},
       .after = {}},
      {.name = "us: 0",
       .prep = {},
       .word = US,
       .arg = 0,
       .result = 0,
       .arg_out = 0,
       .bracket = 0,
       .accesses = std::nullopt,
       .after = {{OFF_INTERVAL, 0xAB000000}}},
      {.name = "us: read back 0",
       .prep = {},
       .word = US,
       .arg = -1,
       .result = 0,
       .arg_out = 0,
       .bracket = 0,
       .accesses = std::nullopt,
       .after = {}},
      {.name = "us: 1 writes 2",
       .prep = {},
       .word = US,
       .arg = 1,
       .result = 0,
       .arg_out = 1,
       .bracket = 0,
       .accesses = std::nullopt,
       .after = {{OFF_INTERVAL, 0xAB000002}}},
      {.name = "us: read back 1",
       .prep = {},
       .word = US,
       .arg = -1,
       .result = 0,
       .arg_out = 1,
       .bracket = 0,
       .accesses = std::nullopt,
       .after = {}},
      {.name = "us: 2 writes 5",
       .prep = {},
       .word = US,
       .arg = 2,
       .result = 0,
       .arg_out = 2,
       .bracket = 0,
       .accesses = std::nullopt,
       .after = {{OFF_INTERVAL, 0xAB000005}}},
      {.name = "us: read back 2",
       .prep = {},
       .word = US,
       .arg = -1,
       .result = 0,
       .arg_out = 2,
       .bracket = 0,
       .accesses = std::nullopt,
       .after = {}},
      {.name = "us: 1000",
       .prep = {},
       .word = US,
       .arg = 1000,
       .result = 0,
       .arg_out = 1000,
       .bracket = 0,
       .accesses = std::nullopt,
       .after = {{OFF_INTERVAL, 0xAB000000 | 3332}}},
      {.name = "us: read back 1000",
       .prep = {},
       .word = US,
       .arg = -1,
       .result = 0,
       .arg_out = 1000,
       .bracket = 0,
       .accesses = std::nullopt,
       .after = {}},
      {.name = "us: 2000000",
       .prep = {},
       .word = US,
       .arg = 2000000,
       .result = 0,
       .arg_out = 2000000,
       .bracket = 0,
       .accesses = std::nullopt,
       .after = {{OFF_INTERVAL, 0xAB000000 | 6666665}}},
      {.name = "us: read back 2000000",
       .prep = {},
       .word = US,
       .arg = -1,
       .result = 0,
       .arg_out = 2000000,
       .bracket = 0,
       .accesses = std::nullopt,
       .after = {}},
      // Counts only command 5 or a register write can set: rounded, not
      // overflowed, beyond what the time commands reach.
      {.name = "ms: read back the last count 32 bits hold",
       .prep = {{ID_INTERVAL, 7156611}},
       .word = MS,
       .arg = -1,
       .result = 0,
       .arg_out = 2147,
       .bracket = 0,
       .accesses = std::nullopt,
       .after = {}},
      {.name = "ms: read back the first count 32 bits overflow",
       .prep = {{ID_INTERVAL, 7156612}},
       .word = MS,
       .arg = -1,
       .result = 0,
       .arg_out = 2147,
       .bracket = 0,
       .accesses = std::nullopt,
       .after = {}},
      {.name = "us: read back the last count 32 bits hold",
       .prep = {{ID_INTERVAL, 7158276}},
       .word = US,
       .arg = -1,
       .result = 0,
       .arg_out = 2147483,
       .bracket = 0,
       .accesses = std::nullopt,
       .after = {}},
      {.name = "us: read back the first count 32 bits overflow",
       .prep = {{ID_INTERVAL, 7158277}},
       .word = US,
       .arg = -1,
       .result = 0,
       .arg_out = 2147483,
       .bracket = 0,
       .accesses = std::nullopt,
       .after = {}},
      {.name = "ms: read back the largest count",
       .prep = {{ID_INTERVAL, 0xFFFFFF}},
       .word = MS,
       .arg = -1,
       .result = 0,
       .arg_out = 5033,
       .bracket = 0,
       .accesses = std::nullopt,
       .after = {}},
      {.name = "us: read back the largest count",
       .prep = {{ID_INTERVAL, 0xFFFFFFFF}},
       .word = US,
       .arg = -1,
       .result = 0,
       .arg_out = 5033165,
       .bracket = 0,
       .accesses = std::nullopt,
       .after = {}},
      // -- command 9: enables, with the local interrupt held off even for
      //    reads and refusals
      {.name = "irq: enable bit 0 and the ctrl interrupt",
       .prep = {{ID_CTRL, 0x83}, {ID_ENABLE, 0}},
       .word = IRQ,
       .arg = 0x10001,
       .result = 0,
       .arg_out = 0x10001,
       .bracket = 1,
       .accesses = acc{wr(OFF_ENABLE, 2, 0x0001), rd(OFF_CTRL, 1, 0x83), wr(OFF_CTRL, 1, 0xC0)},
       .after = {}},
      {.name = "irq: read",
       .prep = {},
       .word = IRQ,
       .arg = -1,
       .result = 0,
       .arg_out = 0x10001,
       .bracket = 1,
       .accesses = acc{rd(OFF_ENABLE, 2, 0x0001), rd(OFF_CTRL, 1, 0xC0)},
       .after = {}},
      {.name = "irq: 0x20000",
       .prep = {},
       .word = IRQ,
       .arg = 0x20000,
       .result = -22,
       .arg_out = 0x20000,
       .bracket = 1,
       .accesses = acc{},
       .after = {}},
      {.name = "irq: -2",
       .prep = {},
       .word = IRQ,
       .arg = -2,
       .result = -22,
       .arg_out = -2,
       .bracket = 1,
       .accesses = acc{},
       .after = {}},
      {.name = "irq: all 16 without the ctrl interrupt",
       .prep = {},
       .word = IRQ,
       .arg = 0xFFFF,
       .result = 0,
       .arg_out = 0xFFFF,
       .bracket = 1,
       .accesses = acc{wr(OFF_ENABLE, 2, 0xFFFF), rd(OFF_CTRL, 1, 0xC0), wr(OFF_CTRL, 1, 0x80)},
       .after = {}},
      {.name = "irq: read again",
       .prep = {},
       .word = IRQ,
       .arg = -1,
       .result = 0,
       .arg_out = 0xFFFF,
       .bracket = 1,
       .accesses = std::nullopt,
       .after = {}},
      {.name = "irq: none",
       .prep = {},
       .word = IRQ,
       .arg = 0,
       .result = 0,
       .arg_out = 0,
       .bracket = 1,
       .accesses = std::nullopt,
       .after = {}},
      // -- command 10: ctrl bit 7, bit 6 kept, bits 0-5 written 0
      {.name = "bit7: 2",
       .prep = {},
       .word = BIT7,
       .arg = 2,
       .result = -22,
       .arg_out = 2,
       .bracket = 0,
       .accesses = acc{},
       .after = {}},
      {.name = "bit7: -2",
       .prep = {},
       .word = BIT7,
       .arg = -2,
       .result = -22,
       .arg_out = -2,
       .bracket = 0,
       .accesses = acc{},
       .after = {}},
      {.name = "bit7: 1",
       .prep = {{ID_CTRL, 0x47}},
       .word = BIT7,
       .arg = 1,
       .result = 0,
       .arg_out = 1,
       .bracket = 0,
       .accesses = acc{rd(OFF_CTRL, 1, 0x47), wr(OFF_CTRL, 1, 0xC0)},
       .after = {}},
      {.name = "bit7: read 1",
       .prep = {},
       .word = BIT7,
       .arg = -1,
       .result = 0,
       .arg_out = 1,
       .bracket = 0,
       .accesses = acc{rd(OFF_CTRL, 1, 0xC0)},
       .after = {}},
      {.name = "bit7: 0",
       .prep = {},
       .word = BIT7,
       .arg = 0,
       .result = 0,
       .arg_out = 0,
       .bracket = 0,
       .accesses = acc{rd(OFF_CTRL, 1, 0xC0), wr(OFF_CTRL, 1, 0x40)},
       .after = {}},
      {.name = "bit7: read 0",
       .prep = {{ID_CTRL, 0}},
       .word = BIT7,
       .arg = -1,
       .result = 0,
       .arg_out = 0,
       .bracket = 0,
       .accesses = std::nullopt,
       .after = {}},
      // -- command 11: the input word; the caller's record is not read
      {.name = "input",
       .prep = {},
       .word = INPUT,
       .arg = 0x7777,
       .result = 0,
       .arg_out = 0xBEEF,
       .bracket = 0,
       .accesses = acc{rd(OFF_INPUT, 2, 0xBEEF)},
       .after = {}},
      // -- commands 6, 12, 13: 16-bit fields by 32-bit read-modify-write
      {.name = "word_0c: 0x12345",
       .prep = {},
       .word = W0C,
       .arg = 0x12345,
       .result = -22,
       .arg_out = 0x12345,
       .bracket = 0,
       .accesses = acc{},
       .after = {}},
      {.name = "word_0c: -2",
       .prep = {},
       .word = W0C,
       .arg = -2,
       .result = -22,
       .arg_out = -2,
       .bracket = 0,
       .accesses = acc{},
       .after = {}},
      {.name = "word_0c: 0x1234 keeps bits 16-31",
       .prep = {{ID_0C_32, 0xCAFE0000}},
       .word = W0C,
       .arg = 0x1234,
       .result = 0,
       .arg_out = 0x1234,
       .bracket = 0,
       .accesses = acc{rd(OFF_WORD_0C, 4, 0xCAFE0000), wr(OFF_WORD_0C, 4, 0xCAFE1234),
                       rd(OFF_WORD_0C, 4, 0xCAFE1234)},
       .after = {}},
      {.name = "word_0c: read",
       .prep = {},
       .word = W0C,
       .arg = -1,
       .result = 0,
       .arg_out = 0x1234,
       .bracket = 0,
       .accesses = acc{rd(OFF_WORD_0C, 4, 0xCAFE1234)},
       .after = {}},
      {.name = "word_14: 0xFFFF",
       .prep = {},
       .word = W14,
       .arg = 0xFFFF,
       .result = 0,
       .arg_out = 0xFFFF,
       .bracket = 0,
       .accesses = std::nullopt,
       .after = {}},
      {.name = "word_14: read",
       .prep = {},
       .word = W14,
       .arg = -1,
       .result = 0,
       .arg_out = 0xFFFF,
       .bracket = 0,
       .accesses = acc{rd(OFF_WORD_14, 4, 0xFFFF)},
       .after = {}},
      {.name = "word_14: 0x10000",
       .prep = {},
       .word = W14,
       .arg = 0x10000,
       .result = -22,
       .arg_out = 0x10000,
       .bracket = 0,
       .accesses = acc{},
       .after = {}},
      {.name = "word_1c: 0",
       .prep = {},
       .word = W1C,
       .arg = 0,
       .result = 0,
       .arg_out = 0,
       .bracket = 0,
       .accesses = std::nullopt,
       .after = {}},
      {.name = "word_1c: 0xABCD",
       .prep = {},
       .word = W1C,
       .arg = 0xABCD,
       .result = 0,
       .arg_out = 0xABCD,
       .bracket = 0,
       .accesses = std::nullopt,
       .after = {}},
      {.name = "word_1c: read",
       .prep = {},
       .word = W1C,
       .arg = -1,
       .result = 0,
       .arg_out = 0xABCD,
       .bracket = 0,
       .accesses = acc{rd(OFF_WORD_1C, 4, 0xABCD)},
       .after = {}},
  };
  return cases;
}

TEST_F(board_commands, commands_5_to_13) {
  open_board();
  // The input row expects exactly this word, so it has to be set before the loop.
  ASSERT_EQ(lib.sim_set_input(0, 0xBEEF), 0);
  for (const board_case &c : board_cases()) {
    SCOPED_TRACE(c.name);
    for (const auto &[id, value] : c.prep)
      set(id, value);
    // Has to stand between the prep writes and the command: earlier it would miss the writes of
    // set(), later it would throw away the accesses under test.
    drain();
    const int disabled = disables();
    const int enabled = enables();
    std::int32_t arg = c.arg;
    EXPECT_EQ(cmd(c.word, &arg), c.result);
    EXPECT_EQ(arg, c.arg_out);
    // Kept in a variable because draining empties the record, and both the exact comparison and
    // the check on input writes need the list.
    const std::vector<quillbeam_sim_access> seen = drain();
    if (c.accesses) {
      EXPECT_EQ(seen, *c.accesses);
    }
    // Runs for the rows without an access list too, so this rule is checked even where the
    // accesses are not compared.
    for (const quillbeam_sim_access &a : seen)
      EXPECT_FALSE(a.write && a.offset == OFF_INPUT) << "the input word is never written";
    for (const auto &[offset, value] : c.after)
      EXPECT_EQ(peek(2, offset, 4), value) << std::hex << offset;
    EXPECT_EQ(disables() - disabled, c.bracket);
    EXPECT_EQ(enables() - enabled, c.bracket);
    // Equal counts would also fit an enable made before its disable. The bridge's own source bit
    // shows that the command ended with the interrupt on.
    EXPECT_TRUE(bridge_sources() & LOCAL_1) << "the local interrupt is enabled again";
  }
}

// The local interrupt's disable and enable can fail: command 5 carries on
// and answers 0, command 9 does its registers and answers the failure. A
// failed enable is tried again before the next command: here the check
// between the cases, which also shows that no failure left the board held.
TEST_F(board_commands, local_interrupt_failures) {
  open_board();
  struct failure_case {
    const char *name;
    // The name is given to sim_fail() and is compared again at the end of the loop to tell whether
    // an enable is still owed.
    const char *operation; // fails once
    std::uint32_t word;
    std::int32_t arg;
    // -513 is the negated code handed to sim_fail(). A refused argument keeps its -22 even when
    // the disable fails as well.
    int result;
    // Attempts, failed ones included. A failed disable leaves nothing to undo, so the command then
    // makes no enable at all.
    int enables;                // local enables made
    // Command 5 puts irq_enable back, so its rows keep the 0x0003 written before the loop. Command
    // 9's write stays in force although it answers -513: the row after 0x0005 writes 0x0006, and
    // the last two rows still find that.
    std::uint32_t enable_after; // irq_enable afterwards
  };
  const failure_case cases[] = {
      {.name = "count, disable fails",
       .operation = "PlxPci_InterruptDisable",
       .word = COUNT,
       .arg = 0x55,
       .result = 0,
       .enables = 0,
       .enable_after = 0x0003},
      {.name = "count, enable fails",
       .operation = "PlxPci_InterruptEnable",
       .word = COUNT,
       .arg = 0x66,
       .result = 0,
       .enables = 1,
       .enable_after = 0x0003},
      {.name = "irq write, disable fails",
       .operation = "PlxPci_InterruptDisable",
       .word = IRQ,
       .arg = 0x0005,
       .result = -513,
       .enables = 0,
       .enable_after = 0x0005},
      {.name = "irq write, enable fails",
       .operation = "PlxPci_InterruptEnable",
       .word = IRQ,
       .arg = 0x0006,
       .result = -513,
       .enables = 1,
       .enable_after = 0x0006},
      {.name = "irq read, disable fails",
       .operation = "PlxPci_InterruptDisable",
       .word = IRQ,
       .arg = -1,
       .result = -513,
       .enables = 0,
       .enable_after = 0x0006},
      {.name = "irq refused, disable fails",
       .operation = "PlxPci_InterruptDisable",
       .word = IRQ,
       .arg = 0x20000,
       .result = -22,
       .enables = 0,
       .enable_after = 0x0006},
  };
  set(ID_ENABLE, 0x0003);
  for (const failure_case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(lib.sim_fail(c.operation, 1, 1, 513), 0);
    const int enabled = enables();
    std::int32_t arg = c.arg;
    EXPECT_EQ(cmd(c.word, &arg), c.result);
    // This fits the command 5 rows as well, which succeed: their answer is the count that was
    // passed in. The failed read of command 9 must leave -1 in place.
    EXPECT_EQ(arg, c.arg) << "a failed command copies nothing back";
    EXPECT_EQ(enables() - enabled, c.enables);
    EXPECT_EQ(peek(2, OFF_ENABLE, 2), c.enable_after);
    // Command 5 carries on after a failed disable or enable, so the count must be in the register
    // in both rows. The mask drops the top byte, which the argument does not cover.
    if (c.word == COUNT) {
      EXPECT_EQ(peek(2, OFF_INTERVAL, 4) & 0xFFFFFFu, static_cast<unsigned>(c.arg));
    }
    ASSERT_EQ(lib.sim_fail(c.operation, 1, 1, 512), 0);
    // A second starting figure, so that the retry is counted apart from the enable that the
    // command itself attempted.
    const int before_check = enables();
    expect_board_free(lib, BOARD, c.name);
    // Going through std::string compares the text; == on two char pointers would compare
    // addresses. Only a failed enable leaves a call to be made up for.
    const bool owed = std::string(c.operation) == "PlxPci_InterruptEnable";
    EXPECT_EQ(enables() - before_check, owed ? 1 : 0) << "the retry of a failed enable";
  }
}

} // namespace
} // namespace qbtest
