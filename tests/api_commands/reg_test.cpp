// REG_READ, REG_WRITE and REG_MOD through the exports: what each id reaches
// on the board (from the simulator's access record), what it answers, and
// what it says in the log when the id is refused.
#include <array>
#include <optional>

#include "board_fixture.h"

namespace qbtest {
namespace {

constexpr std::uint32_t RD = QUILLBEAM_IOCTL_REG_READ;
constexpr std::uint32_t WR = QUILLBEAM_IOCTL_REG_WRITE;
constexpr std::uint32_t MOD = QUILLBEAM_IOCTL_REG_MOD;
constexpr std::uint32_t UNTOUCHED = 0x5A5A5A5A; // value field when nothing may be stored

constexpr std::uint32_t id(std::uint32_t region, std::uint32_t size, std::uint32_t offset) {
  return QUILLBEAM_REG_ID(region, size, offset);
}
constexpr std::uint32_t CFG = QUILLBEAM_REGION_CONFIG;
constexpr unsigned INPUT = 0xA55A; // the board's input lines in these cases
constexpr unsigned INTCSR = 0x68;  // a bridge register in region 0
constexpr unsigned OFF_WORD_0C = 0x0C;
constexpr unsigned OFF_WORD_14 = 0x14;
constexpr unsigned OFF_INTERVAL = 0x18;

struct reg_case {
  const char *name;
  std::uint32_t word;
  std::uint32_t id;
  std::uint32_t value;
  std::uint32_t mask;
  int result;
  std::optional<std::uint32_t> value_out;     // REG_READ's answer; UNTOUCHED when it failed
  std::vector<quillbeam_sim_access> accesses; // what reached the board, in order
  const char *message;                        // the validator's line, or none
  bool board_value = false; // the value read is the simulator's: taken from the record
};

// Run in order on one open board: later cases see what earlier ones wrote.
const std::vector<reg_case> &reg_cases() {
  static const std::vector<reg_case> cases = {
      {"input word", RD, QUILLBEAM_REG_INPUT, UNTOUCHED, 0, 0, INPUT, {rd(4, 2, INPUT)}, nullptr},
      {"device id", RD, QUILLBEAM_REG_CFG_DEVICE, UNTOUCHED, 0, 0, 0x9056, {}, nullptr},
      {"vendor id", RD, QUILLBEAM_REG_CFG_VENDOR, UNTOUCHED, 0, 0, 0x10B5, {}, nullptr},
      {"id 0 is never accessed", RD, 0, UNTOUCHED, 0, 0, 0xEF, {}, nullptr},
      {"subsystem, 32 bits", RD, id(CFG, 4, 0x2C), UNTOUCHED, 0, 0, 0x346010B5, {}, nullptr},
      {"subsystem id, 8 bits", RD, id(CFG, 1, 0x2F), UNTOUCHED, 0, 0, 0x34, {}, nullptr},
      {"configuration space is not writable",
       WR,
       QUILLBEAM_REG_CFG_DEVICE,
       0,
       0,
       -22,
       std::nullopt,
       {},
       nullptr},
      {"configuration space is not modifiable",
       MOD,
       QUILLBEAM_REG_CFG_DEVICE,
       0,
       0xFFFF,
       -22,
       std::nullopt,
       {},
       nullptr},
      {"region 0 is read",
       RD,
       id(0, 4, INTCSR),
       UNTOUCHED,
       0,
       0,
       std::nullopt,
       {rd(INTCSR, 4, 0, 0)},
       nullptr,
       true},
      {"region 0 is not writable", WR, id(0, 4, INTCSR), 0, 0, -22, std::nullopt, {}, nullptr},
      {"region 0 is not modifiable", MOD, id(0, 1, 0), 0, 0xFF, -22, std::nullopt, {}, nullptr},
      {"id 0 is not writable", WR, 0, 0, 0, -22, std::nullopt, {}, nullptr},
      {"bit 21",
       RD,
       0x200002,
       UNTOUCHED,
       0,
       -22,
       UNTOUCHED,
       {},
       "132. _reg_validate: default encoding bits are invalid: 0x200002"},
      {"bit 22",
       RD,
       0x400002,
       UNTOUCHED,
       0,
       -22,
       UNTOUCHED,
       {},
       "121. _reg_validate: invalid register definition bits are set: 0x400002"},
      {"bit 31 on a write",
       WR,
       0x80000002,
       0,
       0,
       -22,
       std::nullopt,
       {},
       "121. _reg_validate: invalid register definition bits are set: 0x80000002"},
      {"16 bits at 0xFF of configuration space",
       RD,
       0x1FEE,
       UNTOUCHED,
       0,
       -22,
       UNTOUCHED,
       {},
       "153. _reg_validate: register definition extends beyond end of region: 0x1FEE"},
      {"16 bits at 0x01 of configuration space",
       RD,
       0x2E,
       UNTOUCHED,
       0,
       -22,
       UNTOUCHED,
       {},
       "175. _reg_validate: register definition size and alignment are invalid: 0x2E"},
      {"32 bits at 0x0E of region 2",
       WR,
       id(2, 4, 0x0E),
       0,
       0,
       -22,
       std::nullopt,
       {},
       "175. _reg_validate: register definition size and alignment are invalid: 0x1DA"},
      {"last byte of region 2",
       RD,
       id(2, 1, 0xFF),
       UNTOUCHED,
       0,
       0,
       std::nullopt,
       {rd(0xFF, 1, 0)},
       nullptr,
       true},
      {"one byte past region 2",
       RD,
       id(2, 1, 0x100),
       UNTOUCHED,
       0,
       -22,
       UNTOUCHED,
       {},
       "153. _reg_validate: register definition extends beyond end of region: 0x2002"},
      {"32 bits across the end of region 0",
       RD,
       id(0, 4, 0x1FE),
       UNTOUCHED,
       0,
       -22,
       UNTOUCHED,
       {},
       "153. _reg_validate: register definition extends beyond end of region: 0x3FD8"},
      {"BAR 3 is not implemented",
       RD,
       id(3, 2, 0),
       UNTOUCHED,
       0,
       -22,
       UNTOUCHED,
       {},
       "142. _reg_validate: Region not accessible: 0xB"},
      {"BAR 5 is not implemented",
       WR,
       id(5, 1, 0),
       0,
       0,
       -22,
       std::nullopt,
       {},
       "142. _reg_validate: Region not accessible: 0x5"},
      {"an I/O region passes the checks and is refused",
       RD,
       id(1, 1, 0),
       UNTOUCHED,
       0,
       -22,
       UNTOUCHED,
       {},
       nullptr},
      {"an I/O region is not writable", WR, id(1, 4, 0), 0, 0, -22, std::nullopt, {}, nullptr},
      {"region 7", RD, 0x7, UNTOUCHED, 0, -22, UNTOUCHED, {}, nullptr},
      {"region 7 is refused before any check",
       RD,
       0x400007,
       UNTOUCHED,
       0,
       -22,
       UNTOUCHED,
       {},
       nullptr},
      {"three bytes of region 2", RD, id(2, 3, 0), UNTOUCHED, 0, -22, UNTOUCHED, {}, nullptr},
      {"three bytes written to region 2", WR, id(2, 3, 0), 0, 0, -22, std::nullopt, {}, nullptr},
      {"three bytes at 250 of configuration space",
       RD,
       0x1F56,
       UNTOUCHED,
       0,
       -22,
       UNTOUCHED,
       {},
       nullptr},
      {"write word_14",
       WR,
       QUILLBEAM_REG_WORD_14,
       0xBEAD,
       0,
       0,
       std::nullopt,
       {wr(OFF_WORD_14, 2, 0xBEAD)},
       nullptr},
      {"modify with mask 0 rewrites the register",
       MOD,
       QUILLBEAM_REG_WORD_14,
       0x1234,
       0,
       0,
       std::nullopt,
       {rd(OFF_WORD_14, 2, 0xBEAD), wr(OFF_WORD_14, 2, 0xBEAD)},
       nullptr},
      {"modify changes the masked bits",
       MOD,
       QUILLBEAM_REG_WORD_14,
       0x00F0,
       0x0FF0,
       0,
       std::nullopt,
       {rd(OFF_WORD_14, 2, 0xBEAD), wr(OFF_WORD_14, 2, 0xB0FD)},
       nullptr},
      {"a 16-bit write is cut to 16 bits",
       WR,
       QUILLBEAM_REG_WORD_14,
       0x12345,
       0,
       0,
       std::nullopt,
       {wr(OFF_WORD_14, 2, 0x2345)},
       nullptr},
      {"an 8-bit write is cut to 8 bits",
       WR,
       id(2, 1, OFF_WORD_0C),
       0x1AB,
       0,
       0,
       std::nullopt,
       {wr(OFF_WORD_0C, 1, 0xAB)},
       nullptr},
      {"an 8-bit modify cuts value and mask",
       MOD,
       id(2, 1, OFF_WORD_0C),
       0x155,
       0x10F,
       0,
       std::nullopt,
       {rd(OFF_WORD_0C, 1, 0xAB), wr(OFF_WORD_0C, 1, 0xA5)},
       nullptr},
      {"write the interval",
       WR,
       QUILLBEAM_REG_INTERVAL,
       0x12345678,
       0,
       0,
       std::nullopt,
       {wr(OFF_INTERVAL, 4, 0x12345678)},
       nullptr},
      {"read the interval",
       RD,
       QUILLBEAM_REG_INTERVAL,
       UNTOUCHED,
       0,
       0,
       0x12345678,
       {rd(OFF_INTERVAL, 4, 0x12345678)},
       nullptr},
      {"a 32-bit modify",
       MOD,
       QUILLBEAM_REG_INTERVAL,
       0xABCDEF00,
       0xFFFF0000,
       0,
       std::nullopt,
       {rd(OFF_INTERVAL, 4, 0x12345678), wr(OFF_INTERVAL, 4, 0xABCD5678)},
       nullptr},
  };
  return cases;
}

class reg_access : public board_fixture {};

TEST_F(reg_access, ids) {
  open_board();
  ASSERT_EQ(lib.sim_set_input(0, INPUT), 0);
  std::vector<std::string> messages;
  for (const reg_case &c : reg_cases()) {
    SCOPED_TRACE(c.name);
    quillbeam_reg_rec r{c.id, c.value, c.mask};
    EXPECT_EQ(ioctl(c.word, &r), c.result);
    std::vector<quillbeam_sim_access> seen = drain();
    if (c.board_value && seen.size() == 1) {
      EXPECT_EQ(r.value, seen[0].value);
      seen[0].value = 0;
    }
    EXPECT_EQ(seen, c.accesses);
    if (c.value_out) {
      EXPECT_EQ(r.value, *c.value_out);
    }
    if (c.word != RD) {
      EXPECT_EQ(r.value, c.value) << "the record is not written by a write or modify";
    }
    EXPECT_EQ(r.id, c.id);
    EXPECT_EQ(r.mask, c.mask);
    if (c.message) messages.push_back(c.message);
  }
  // Exactly the expected lines, in order, and no report of any other kind.
  const log_lines lines = log_after_unload();
  EXPECT_EQ(
      log_filter(lines,
                 [](const std::string &l) { return l.find("_reg_validate") != std::string::npos; }),
      messages);
  EXPECT_EQ(find_line(lines, "========================================"), -1);
}

// Three bytes of configuration space, at each alignment, are built from
// the aligned words around them: one word for offsets 0 and 1 mod 4, two for
// 2 and 3. The bounds are tighter than the region's size.
TEST_F(reg_access, three_byte_configuration_reads) {
  open_board();
  struct three_case {
    unsigned offset;
    int result;
    int word_reads;
  };
  const three_case cases[] = {
      {0x00, 0, 1}, {0x01, 0, 1},  {0x02, 0, 2},  {0x03, 0, 2},  {0x2C, 0, 1},  {0x2D, 0, 1},
      {0x2E, 0, 2}, {0x2F, 0, 2},  {0xF6, 0, 2},  {0xF7, 0, 2},  {0xF8, 0, 1},  {0xF9, 0, 1},
      {0xFC, 0, 1}, {250, -22, 0}, {251, -22, 0}, {253, -22, 0}, {254, -22, 0}, {255, -22, 0},
  };
  for (const three_case &c : cases) {
    SCOPED_TRACE(c.offset);
    unsigned expected = 0;
    for (unsigned i = 0; i < 3 && c.offset + i < 256; ++i)
      expected |= peek(6, c.offset + i, 1) << (8 * i);
    const int before = lib.sim_calls("PlxPci_PciRegisterRead");
    std::uint32_t value = UNTOUCHED;
    EXPECT_EQ(reg(RD, id(CFG, 3, c.offset), UNTOUCHED, 0, &value), c.result);
    EXPECT_EQ(value, c.result == 0 ? expected : UNTOUCHED);
    EXPECT_EQ(lib.sim_calls("PlxPci_PciRegisterRead") - before, c.word_reads);
  }
  EXPECT_TRUE(drain().empty());
  // 254 and 255 run past the region: refused by the checks, with their line.
  const log_lines lines = log_after_unload();
  EXPECT_EQ(
      log_filter(lines,
                 [](const std::string &l) { return l.find("_reg_validate") != std::string::npos; }),
      (std::vector<std::string>{
          "153. _reg_validate: register definition extends beyond end of region: 0x1FD6",
          "153. _reg_validate: register definition extends beyond end of region: 0x1FF6"}));
}

// A configuration read that the driver fails is reported and still answers
// with the value the driver gave.
TEST_F(reg_access, configuration_read_failure) {
  open_board();
  ASSERT_EQ(lib.sim_fail("PlxPci_PciRegisterRead", 1, 1, 513), 0);
  std::uint32_t value = UNTOUCHED;
  EXPECT_EQ(reg(RD, QUILLBEAM_REG_CFG_DEVICE, UNTOUCHED, 0, &value), 0);
  EXPECT_NE(value, UNTOUCHED);
  EXPECT_EQ(reg(RD, QUILLBEAM_REG_CFG_DEVICE, UNTOUCHED, 0, &value), 0);
  EXPECT_EQ(value, 0x9056u);
  const log_lines lines = log_after_unload();
  const int at = find_line(lines, "PCI register read failure at offset 0x0.");
  ASSERT_GE(at, 1);
  EXPECT_EQ(lines.lines[at - 1], "========================================");
  EXPECT_EQ(lines.lines[at + 1], "Function: PlxPci_PciRegisterRead()");
  EXPECT_EQ(lines.lines[at + 2], "Error Code: 513 (0x201, PLX_STATUS_FAILED)");
  EXPECT_EQ(find_line(lines, "Source: line 266 in os_reg", at), at + 6);
  EXPECT_EQ(find_line(lines, "PCI register read failure at offset 0x0.", at + 1), -1);
}

} // namespace
} // namespace qbtest
