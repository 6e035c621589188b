// The board's own commands through the exports: INITIALIZE and QUERY, and
// commands 5 to 13 with their ranges, conversions, register accesses and
// the bridge's local interrupt held off around commands 5 and 9.
#include <optional>

#include "board_fixture.h"
#include "support/board_free.h"

namespace qbtest {
namespace {

constexpr unsigned OFF_CTRL = 0x00;
constexpr unsigned OFF_INPUT = 0x04;
constexpr unsigned OFF_STATUS = 0x08;
constexpr unsigned OFF_WORD_0C = 0x0C;
constexpr unsigned OFF_ENABLE = 0x10;
constexpr unsigned OFF_WORD_14 = 0x14;
constexpr unsigned OFF_INTERVAL = 0x18;
constexpr unsigned OFF_WORD_1C = 0x1C;
constexpr unsigned LOCAL_1 = 0x04; // the bridge's local interrupt 1 source

class board_commands : public board_fixture {
protected:
  void set(std::uint32_t id, std::uint32_t value) {
    ASSERT_EQ(reg(QUILLBEAM_IOCTL_REG_WRITE, id, value), 0);
  }
  int disables() { return lib.sim_calls("PlxPci_InterruptDisable"); }
  int enables() { return lib.sim_calls("PlxPci_InterruptEnable"); }
};

// Set-up quiets the interrupt registers (the last write is the bridge's
// byte order, in region 0); the first open then initialises the board.
TEST_F(board_commands, load_quiets_and_open_initialises) {
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(drain(), (std::vector<quillbeam_sim_access>{
                         wr(OFF_CTRL, 1, 0x00),
                         wr(OFF_ENABLE, 2, 0x0000),
                         wr(OFF_STATUS, 2, 0xFFFF),
                         wr(0x0C, 1, 0x00, 0),
                     }));
  int token = 0;
  ASSERT_EQ(lib.open(0, 0, &token), BOARD);
  EXPECT_EQ(drain().size(), 7u);
  EXPECT_EQ(lib.close(BOARD), 0);
}

TEST_F(board_commands, initialize_writes_seven_registers_in_order) {
  open_board();
  set(QUILLBEAM_REG_WORD_14, 0x1111);
  set(QUILLBEAM_REG_WORD_0C, 0x2222);
  set(QUILLBEAM_REG_INTERVAL, 0x33333333);
  set(QUILLBEAM_REG_WORD_1C, 0x4444);
  drain();
  EXPECT_EQ(ioctl(QUILLBEAM_IOCTL_INITIALIZE, nullptr), 0);
  EXPECT_EQ(drain(), (std::vector<quillbeam_sim_access>{
                         wr(OFF_CTRL, 1, 0x0B),
                         wr(OFF_ENABLE, 2, 0x0000),
                         wr(OFF_STATUS, 2, 0xFFFF),
                         wr(OFF_WORD_0C, 2, 0x0000),
                         wr(OFF_WORD_14, 2, 0x0000),
                         wr(OFF_INTERVAL, 4, 0x00000000),
                         wr(OFF_WORD_1C, 2, 0x0000),
                     }));
  EXPECT_EQ(peek(2, OFF_WORD_14, 2), 0u);
  EXPECT_EQ(peek(2, OFF_INTERVAL, 4), 0u);
}

TEST_F(board_commands, query) {
  open_board();
  const struct {
    std::int32_t item, answer;
  } cases[] = {{0, 2}, {1, 22}, {2, -1}, {-1, -1}, {100, -1}};
  for (const auto &c : cases) {
    std::int32_t arg = c.item;
    EXPECT_EQ(cmd(QUILLBEAM_IOCTL_QUERY, &arg), 0) << c.item;
    EXPECT_EQ(arg, c.answer) << c.item;
  }
  EXPECT_TRUE(drain().empty());
}

struct board_case {
  const char *name;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> prep; // REG_WRITEs before the command
  std::uint32_t word;
  std::int32_t arg;
  int result;
  std::int32_t arg_out;
  int bracket; // local interrupt disables (and enables) the command makes
  std::optional<std::vector<quillbeam_sim_access>> accesses; // exactly these, when given
  std::vector<std::pair<unsigned, unsigned>> after;          // (offset, value) of 32-bit registers
};

constexpr std::uint32_t COUNT = QUILLBEAM_IOCTL_INTERVAL_COUNT;
constexpr std::uint32_t MS = QUILLBEAM_IOCTL_INTERVAL_MS;
constexpr std::uint32_t US = QUILLBEAM_IOCTL_INTERVAL_US;
constexpr std::uint32_t IRQ = QUILLBEAM_IOCTL_IRQ_ENABLE;
constexpr std::uint32_t BIT7 = QUILLBEAM_IOCTL_CTRL_BIT7;
constexpr std::uint32_t INPUT = QUILLBEAM_IOCTL_INPUT_READ;
constexpr std::uint32_t W0C = QUILLBEAM_IOCTL_WORD_0C;
constexpr std::uint32_t W14 = QUILLBEAM_IOCTL_WORD_14;
constexpr std::uint32_t W1C = QUILLBEAM_IOCTL_WORD_1C;
constexpr std::uint32_t ID_CTRL = QUILLBEAM_REG_CTRL;
constexpr std::uint32_t ID_ENABLE = QUILLBEAM_REG_IRQ_ENABLE;
constexpr std::uint32_t ID_INTERVAL = QUILLBEAM_REG_INTERVAL;
constexpr std::uint32_t ID_0C_32 = QUILLBEAM_REG_ID(2, 4, 0x0C);

using acc = std::vector<quillbeam_sim_access>;

// In order on one open board; each case states the registers it relies on.
const std::vector<board_case> &board_cases() {
  static const std::vector<board_case> cases = {
      // -- command 5: the count, with the board's sources and the local
      //    interrupt held off around the change
      {"count: read",
       {{ID_INTERVAL, 0xAB000123}},
       COUNT,
       -1,
       0,
       0x123,
       0,
       acc{rd(OFF_INTERVAL, 4, 0xAB000123)},
       {}},
      {"count: set the largest",
       {{ID_CTRL, 0x87}, {ID_ENABLE, 0x00F1}},
       COUNT,
       0xFFFFFF,
       0,
       0xFFFFFF,
       1,
       acc{rd(OFF_CTRL, 1, 0x87), wr(OFF_CTRL, 1, 0x80), rd(OFF_ENABLE, 2, 0x00F1),
           wr(OFF_ENABLE, 2, 0), rd(OFF_INTERVAL, 4, 0xAB000123), wr(OFF_INTERVAL, 4, 0xABFFFFFF),
           wr(OFF_CTRL, 1, 0x80), wr(OFF_ENABLE, 2, 0x00F1)},
       {{OFF_INTERVAL, 0xABFFFFFF}}},
      {"count: bit 6 of ctrl comes back, bits 0-5 do not",
       {{ID_CTRL, 0x45}, {ID_ENABLE, 0}},
       COUNT,
       0x10,
       0,
       0x10,
       1,
       acc{rd(OFF_CTRL, 1, 0x45), wr(OFF_CTRL, 1, 0x00), rd(OFF_ENABLE, 2, 0), wr(OFF_ENABLE, 2, 0),
           rd(OFF_INTERVAL, 4, 0xABFFFFFF), wr(OFF_INTERVAL, 4, 0xAB000010), wr(OFF_CTRL, 1, 0x40),
           wr(OFF_ENABLE, 2, 0)},
       {}},
      {"count: 2^24", {{ID_CTRL, 0}}, COUNT, 0x1000000, -22, 0x1000000, 0, acc{}, {}},
      {"count: -2", {}, COUNT, -2, -22, -2, 0, acc{}, {}},
      {"count: the lowest negative", {}, COUNT, INT32_MIN, -22, INT32_MIN, 0, acc{}, {}},
      // -- commands 7 and 8: the interval in ms and us
      {"ms: 2001", {}, MS, 2001, -22, 2001, 0, acc{}, {}},
      {"ms: -2", {}, MS, -2, -22, -2, 0, acc{}, {}},
      {"ms: 1 writes 3332, the argument keeps 1",
       {{ID_INTERVAL, 0xAB000000}},
       MS,
       1,
       0,
       1,
       0,
       acc{rd(OFF_INTERVAL, 4, 0xAB000000), wr(OFF_INTERVAL, 4, 0xAB000000 | 3332),
           rd(OFF_INTERVAL, 4, 0xAB000000 | 3332)},
       {}},
      {"ms: read back 1", {}, MS, -1, 0, 1, 0, acc{rd(OFF_INTERVAL, 4, 0xAB000000 | 3332)}, {}},
      {"ms: 0", {}, MS, 0, 0, 0, 0, std::nullopt, {{OFF_INTERVAL, 0xAB000000}}},
      {"ms: read back 0", {}, MS, -1, 0, 0, 0, std::nullopt, {}},
      {"ms: 1000", {}, MS, 1000, 0, 1000, 0, std::nullopt, {{OFF_INTERVAL, 0xAB000000 | 3333332}}},
      {"ms: read back 1000", {}, MS, -1, 0, 1000, 0, std::nullopt, {}},
      {"ms: 2000", {}, MS, 2000, 0, 2000, 0, std::nullopt, {{OFF_INTERVAL, 0xAB000000 | 6666665}}},
      {"ms: read back 2000", {}, MS, -1, 0, 2000, 0, std::nullopt, {}},
      {"us: 2000001", {}, US, 2000001, -22, 2000001, 0, acc{}, {}},
      {"us: 0", {}, US, 0, 0, 0, 0, std::nullopt, {{OFF_INTERVAL, 0xAB000000}}},
      {"us: read back 0", {}, US, -1, 0, 0, 0, std::nullopt, {}},
      {"us: 1 writes 2", {}, US, 1, 0, 1, 0, std::nullopt, {{OFF_INTERVAL, 0xAB000002}}},
      {"us: read back 1", {}, US, -1, 0, 1, 0, std::nullopt, {}},
      {"us: 2 writes 5", {}, US, 2, 0, 2, 0, std::nullopt, {{OFF_INTERVAL, 0xAB000005}}},
      {"us: read back 2", {}, US, -1, 0, 2, 0, std::nullopt, {}},
      {"us: 1000", {}, US, 1000, 0, 1000, 0, std::nullopt, {{OFF_INTERVAL, 0xAB000000 | 3332}}},
      {"us: read back 1000", {}, US, -1, 0, 1000, 0, std::nullopt, {}},
      {"us: 2000000",
       {},
       US,
       2000000,
       0,
       2000000,
       0,
       std::nullopt,
       {{OFF_INTERVAL, 0xAB000000 | 6666665}}},
      {"us: read back 2000000", {}, US, -1, 0, 2000000, 0, std::nullopt, {}},
      // Counts only command 5 or a register write can set: rounded, not
      // overflowed, beyond what the time commands reach.
      {"ms: read back the last count 32 bits hold",
       {{ID_INTERVAL, 7156611}},
       MS,
       -1,
       0,
       2147,
       0,
       std::nullopt,
       {}},
      {"ms: read back the first count 32 bits overflow",
       {{ID_INTERVAL, 7156612}},
       MS,
       -1,
       0,
       2147,
       0,
       std::nullopt,
       {}},
      {"us: read back the last count 32 bits hold",
       {{ID_INTERVAL, 7158276}},
       US,
       -1,
       0,
       2147483,
       0,
       std::nullopt,
       {}},
      {"us: read back the first count 32 bits overflow",
       {{ID_INTERVAL, 7158277}},
       US,
       -1,
       0,
       2147483,
       0,
       std::nullopt,
       {}},
      {"ms: read back the largest count",
       {{ID_INTERVAL, 0xFFFFFF}},
       MS,
       -1,
       0,
       5033,
       0,
       std::nullopt,
       {}},
      {"us: read back the largest count",
       {{ID_INTERVAL, 0xFFFFFFFF}},
       US,
       -1,
       0,
       5033165,
       0,
       std::nullopt,
       {}},
      // -- command 9: enables, with the local interrupt held off even for
      //    reads and refusals
      {"irq: enable bit 0 and the ctrl interrupt",
       {{ID_CTRL, 0x83}, {ID_ENABLE, 0}},
       IRQ,
       0x10001,
       0,
       0x10001,
       1,
       acc{wr(OFF_ENABLE, 2, 0x0001), rd(OFF_CTRL, 1, 0x83), wr(OFF_CTRL, 1, 0xC0)},
       {}},
      {"irq: read",
       {},
       IRQ,
       -1,
       0,
       0x10001,
       1,
       acc{rd(OFF_ENABLE, 2, 0x0001), rd(OFF_CTRL, 1, 0xC0)},
       {}},
      {"irq: 0x20000", {}, IRQ, 0x20000, -22, 0x20000, 1, acc{}, {}},
      {"irq: -2", {}, IRQ, -2, -22, -2, 1, acc{}, {}},
      {"irq: all 16 without the ctrl interrupt",
       {},
       IRQ,
       0xFFFF,
       0,
       0xFFFF,
       1,
       acc{wr(OFF_ENABLE, 2, 0xFFFF), rd(OFF_CTRL, 1, 0xC0), wr(OFF_CTRL, 1, 0x80)},
       {}},
      {"irq: read again", {}, IRQ, -1, 0, 0xFFFF, 1, std::nullopt, {}},
      {"irq: none", {}, IRQ, 0, 0, 0, 1, std::nullopt, {}},
      // -- command 10: ctrl bit 7, bit 6 kept, bits 0-5 written 0
      {"bit7: 2", {}, BIT7, 2, -22, 2, 0, acc{}, {}},
      {"bit7: -2", {}, BIT7, -2, -22, -2, 0, acc{}, {}},
      {"bit7: 1",
       {{ID_CTRL, 0x47}},
       BIT7,
       1,
       0,
       1,
       0,
       acc{rd(OFF_CTRL, 1, 0x47), wr(OFF_CTRL, 1, 0xC0)},
       {}},
      {"bit7: read 1", {}, BIT7, -1, 0, 1, 0, acc{rd(OFF_CTRL, 1, 0xC0)}, {}},
      {"bit7: 0", {}, BIT7, 0, 0, 0, 0, acc{rd(OFF_CTRL, 1, 0xC0), wr(OFF_CTRL, 1, 0x40)}, {}},
      {"bit7: read 0", {{ID_CTRL, 0}}, BIT7, -1, 0, 0, 0, std::nullopt, {}},
      // -- command 11: the input word; the caller's record is not read
      {"input", {}, INPUT, 0x7777, 0, 0xBEEF, 0, acc{rd(OFF_INPUT, 2, 0xBEEF)}, {}},
      // -- commands 6, 12, 13: 16-bit fields by 32-bit read-modify-write
      {"word_0c: 0x12345", {}, W0C, 0x12345, -22, 0x12345, 0, acc{}, {}},
      {"word_0c: -2", {}, W0C, -2, -22, -2, 0, acc{}, {}},
      {"word_0c: 0x1234 keeps bits 16-31",
       {{ID_0C_32, 0xCAFE0000}},
       W0C,
       0x1234,
       0,
       0x1234,
       0,
       acc{rd(OFF_WORD_0C, 4, 0xCAFE0000), wr(OFF_WORD_0C, 4, 0xCAFE1234),
           rd(OFF_WORD_0C, 4, 0xCAFE1234)},
       {}},
      {"word_0c: read", {}, W0C, -1, 0, 0x1234, 0, acc{rd(OFF_WORD_0C, 4, 0xCAFE1234)}, {}},
      {"word_14: 0xFFFF", {}, W14, 0xFFFF, 0, 0xFFFF, 0, std::nullopt, {}},
      {"word_14: read", {}, W14, -1, 0, 0xFFFF, 0, acc{rd(OFF_WORD_14, 4, 0xFFFF)}, {}},
      {"word_14: 0x10000", {}, W14, 0x10000, -22, 0x10000, 0, acc{}, {}},
      {"word_1c: 0", {}, W1C, 0, 0, 0, 0, std::nullopt, {}},
      {"word_1c: 0xABCD", {}, W1C, 0xABCD, 0, 0xABCD, 0, std::nullopt, {}},
      {"word_1c: read", {}, W1C, -1, 0, 0xABCD, 0, acc{rd(OFF_WORD_1C, 4, 0xABCD)}, {}},
  };
  return cases;
}

TEST_F(board_commands, commands_5_to_13) {
  open_board();
  ASSERT_EQ(lib.sim_set_input(0, 0xBEEF), 0);
  for (const board_case &c : board_cases()) {
    SCOPED_TRACE(c.name);
    for (const auto &[id, value] : c.prep)
      set(id, value);
    drain();
    const int disabled = disables();
    const int enabled = enables();
    std::int32_t arg = c.arg;
    EXPECT_EQ(cmd(c.word, &arg), c.result);
    EXPECT_EQ(arg, c.arg_out);
    const std::vector<quillbeam_sim_access> seen = drain();
    if (c.accesses) {
      EXPECT_EQ(seen, *c.accesses);
    }
    for (const quillbeam_sim_access &a : seen)
      EXPECT_FALSE(a.write && a.offset == OFF_INPUT) << "the input word is never written";
    for (const auto &[offset, value] : c.after)
      EXPECT_EQ(peek(2, offset, 4), value) << std::hex << offset;
    EXPECT_EQ(disables() - disabled, c.bracket);
    EXPECT_EQ(enables() - enabled, c.bracket);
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
    const char *operation; // fails once
    std::uint32_t word;
    std::int32_t arg;
    int result;
    int enables;                // local enables made
    std::uint32_t enable_after; // irq_enable afterwards
  };
  const failure_case cases[] = {
      {"count, disable fails", "PlxPci_InterruptDisable", COUNT, 0x55, 0, 0, 0x0003},
      {"count, enable fails", "PlxPci_InterruptEnable", COUNT, 0x66, 0, 1, 0x0003},
      {"irq write, disable fails", "PlxPci_InterruptDisable", IRQ, 0x0005, -513, 0, 0x0005},
      {"irq write, enable fails", "PlxPci_InterruptEnable", IRQ, 0x0006, -513, 1, 0x0006},
      {"irq read, disable fails", "PlxPci_InterruptDisable", IRQ, -1, -513, 0, 0x0006},
      {"irq refused, disable fails", "PlxPci_InterruptDisable", IRQ, 0x20000, -22, 0, 0x0006},
  };
  set(ID_ENABLE, 0x0003);
  for (const failure_case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(lib.sim_fail(c.operation, 1, 1, 513), 0);
    const int enabled = enables();
    std::int32_t arg = c.arg;
    EXPECT_EQ(cmd(c.word, &arg), c.result);
    EXPECT_EQ(arg, c.arg) << "a failed command copies nothing back";
    EXPECT_EQ(enables() - enabled, c.enables);
    EXPECT_EQ(peek(2, OFF_ENABLE, 2), c.enable_after);
    if (c.word == COUNT) {
      EXPECT_EQ(peek(2, OFF_INTERVAL, 4) & 0xFFFFFFu, static_cast<unsigned>(c.arg));
    }
    ASSERT_EQ(lib.sim_fail(c.operation, 1, 1, 512), 0);
    const int before_check = enables();
    expect_board_free(lib, BOARD, c.name);
    const bool owed = std::string(c.operation) == "PlxPci_InterruptEnable";
    EXPECT_EQ(enables() - before_check, owed ? 1 : 0) << "the retry of a failed enable";
  }
}

} // namespace
} // namespace qbtest
