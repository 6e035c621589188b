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
// Reads also pass it in as the value, so an answer of 0 can be told from no answer at all.
constexpr std::uint32_t UNTOUCHED = 0x5A5A5A5A; // value field when nothing may be stored

// The expected log lines show how an id is packed: region in bits 0-2, size less one in bits 3-4,
// offset from bit 5. So id(2, 4, 0x0E) is 0x0E << 5 | 3 << 3 | 2 = 0x1DA, and 0x1FEE is two bytes
// at 0xFF of region 6, the configuration space.
constexpr std::uint32_t id(std::uint32_t region, std::uint32_t size, std::uint32_t offset) {
  return QUILLBEAM_REG_ID(region, size, offset);
}
constexpr std::uint32_t CFG = QUILLBEAM_REGION_CONFIG;
constexpr unsigned INPUT = 0xA55A; // the board's input lines in these cases
// Region 0 can be read but neither written nor modified through these commands, and the cases try
// this offset for the read and for the write.
constexpr unsigned INTCSR = 0x68;  // a bridge register in region 0
constexpr unsigned OFF_WORD_0C = 0x0C;
constexpr unsigned OFF_WORD_14 = 0x14;
constexpr unsigned OFF_INTERVAL = 0x18;

// One command on one id. The last field has a default, so just the rows that need it name it; the
// others follow the order of declaration, as designated initialisers must.
struct reg_case {
  const char *name;
  std::uint32_t word;
  std::uint32_t id;
  // Bits above the register's width are dropped: 0x12345 written to a 16-bit register arrives as
  // 0x2345.
  std::uint32_t value;
  // Used by REG_MOD, which writes (old & ~mask) | (value & mask): 0xBEAD with value 0x00F0 and
  // mask 0x0FF0 becomes 0xB00D | 0x00F0 = 0xB0FD. The mask is cut to the register's width like the
  // value, so on one byte 0x10F acts as 0x0F and 0xAB with value 0x155 becomes 0xA5. A mask of 0
  // still reads the register and writes it back.
  std::uint32_t mask;
  int result;
  // Empty for writes and modifies, whose record must come back unchanged, and for the reads whose
  // value the simulator decides.
  std::optional<std::uint32_t> value_out;     // REG_READ's answer; UNTOUCHED when it failed
  // Empty for a refused id, but also for configuration reads, which succeed without appearing in
  // the access record.
  std::vector<quillbeam_sim_access> accesses; // what reached the board, in order
  // Null means that the validator must stay silent, and that is not the same as success: region 7,
  // three-byte accesses, I/O regions and writes to protected regions are refused with -22 and no
  // line.
  const char *message;                        // the validator's line, or none
  // Set where the row cannot know the value. The row then states 0 in its access list, and the
  // test puts 0 in the recorded access before comparing.
  bool board_value = false; // the value read is the simulator's: taken from the record
};

// Run in order on one open board: later cases see what earlier ones wrote.
const std::vector<reg_case> &reg_cases() {
  // The word_14, word_0c and interval rows are chains: a modify expects to read what the row
  // before it wrote, so they have to stay together and in order. The subsystem rows check byte
  // order: the 32 bits at 0x2C are 0x346010B5, so the byte at 0x2F is the highest one, 0x34.
  static const std::vector<reg_case> cases = {
      {.name = "input word",
       .word = RD,
       .id = QUILLBEAM_REG_INPUT,
       .value = UNTOUCHED,
       .mask = 0,
       .result = 0,
       .value_out = INPUT,
       .accesses = {rd(4, 2, INPUT)},
       .message = nullptr},
      {.name = "device id",
       .word = RD,
       .id = QUILLBEAM_REG_CFG_DEVICE,
       .value = UNTOUCHED,
       .mask = 0,
       .result = 0,
       .value_out = 0x9056,
       .accesses = {},
       .message = nullptr},
      {.name = "vendor id",
       .word = RD,
       .id = QUILLBEAM_REG_CFG_VENDOR,
       .value = UNTOUCHED,
       .mask = 0,
       .result = 0,
       .value_out = 0x10B5,
       .accesses = {},
       .message = nullptr},
      {.name = "id 0 is never accessed",
       .word = RD,
       .id = 0,
       .value = UNTOUCHED,
       .mask = 0,
       .result = 0,
       .value_out = 0xEF,
       .accesses = {},
       .message = nullptr},
      {.name = "subsystem, 32 bits",
       .word = RD,
       .id = id(CFG, 4, 0x2C),
       .value = UNTOUCHED,
       .mask = 0,
       .result = 0,
       .value_out = 0x346010B5,
       .accesses = {},
       .message = nullptr},
      {.name = "subsystem id, 8 bits",
       .word = RD,
       .id = id(CFG, 1, 0x2F),
       .value = UNTOUCHED,
       .mask = 0,
       .result = 0,
       .value_out = 0x34,
       .accesses = {},
       .message = nullptr},
      {.name = "configuration space is not writable",
       .word = WR,
       .id = QUILLBEAM_REG_CFG_DEVICE,
       .value = 0,
       .mask = 0,
       .result = -22,
       .value_out = std::nullopt,
       .accesses = {},
       .message = nullptr},
      {.name = "configuration space is not modifiable",
       .word = MOD,
       .id = QUILLBEAM_REG_CFG_DEVICE,
       .value = 0,
       .mask = 0xFFFF,
       .result = -22,
       .value_out = std::nullopt,
       .accesses = {},
       .message = nullptr},
      {.name = "region 0 is read",
       .word = RD,
       .id = id(0, 4, INTCSR),
       .value = UNTOUCHED,
       .mask = 0,
       .result = 0,
       .value_out = std::nullopt,
       .accesses = {rd(INTCSR, 4, 0, 0)},
       .message = nullptr,
       .board_value = true},
      {.name = "region 0 is not writable",
       .word = WR,
       .id = id(0, 4, INTCSR),
       .value = 0,
       .mask = 0,
       .result = -22,
       .value_out = std::nullopt,
       .accesses = {},
       .message = nullptr},
      {.name = "region 0 is not modifiable",
       .word = MOD,
       .id = id(0, 1, 0),
       .value = 0,
       .mask = 0xFF,
       .result = -22,
       .value_out = std::nullopt,
       .accesses = {},
       .message = nullptr},
      {.name = "id 0 is not writable",
       .word = WR,
       .id = 0,
       .value = 0,
       .mask = 0,
       .result = -22,
       .value_out = std::nullopt,
       .accesses = {},
       .message = nullptr},
      {.name = "bit 21",
       .word = RD,
       .id = 0x200002,
       .value = UNTOUCHED,
       .mask = 0,
       .result = -22,
       .value_out = UNTOUCHED,
       .accesses = {},
       .message = "132. _reg_validate: default encoding bits are invalid: 0x200002"},
      {.name = "bit 22",
       .word = RD,
       .id = 0x400002,
       .value = UNTOUCHED,
       .mask = 0,
       .result = -22,
       .value_out = UNTOUCHED,
       .accesses = {},
       .message = "121. _reg_validate: invalid register definition bits are set: 0x400002"},
      {.name = "bit 31 on a write",
       .word = WR,
       .id = 0x80000002,
       .value = 0,
       .mask = 0,
       .result = -22,
       .value_out = std::nullopt,
       .accesses = {},
       .message = "121. _reg_validate: invalid register definition bits are set: 0x80000002"},
      {.name = "16 bits at 0xFF of configuration space",
       .word = RD,
       .id = 0x1FEE,
       .value = UNTOUCHED,
       .mask = 0,
       .result = -22,
       .value_out = UNTOUCHED,
       .accesses = {},
       .message = "153. _reg_validate: register definition extends beyond end of region: 0x1FEE"},
      {.name = "16 bits at 0x01 of configuration space",
       .word = RD,
       .id = 0x2E,
       .value = UNTOUCHED,
       .mask = 0,
       .result = -22,
       .value_out = UNTOUCHED,
       .accesses = {},
       .message = "175. _reg_validate: register definition size and alignment are invalid: 0x2E"},
      {.name = "32 bits at 0x0E of region 2",
       .word = WR,
       .id = id(2, 4, 0x0E),
       .value = 0,
       .mask = 0,
       .result = -22,
       .value_out = std::nullopt,
       .accesses = {},
       .message = "175. _reg_validate: register definition size and alignment are invalid: 0x1DA"},
      {.name = "last byte of region 2",
       .word = RD,
       .id = id(2, 1, 0xFF),
       .value = UNTOUCHED,
       .mask = 0,
       .result = 0,
       .value_out = std::nullopt,
       .accesses = {rd(0xFF, 1, 0)},
       .message = nullptr,
       .board_value = true},
      {.name = "one byte past region 2",
       .word = RD,
       .id = id(2, 1, 0x100),
       .value = UNTOUCHED,
       .mask = 0,
       .result = -22,
       .value_out = UNTOUCHED,
       .accesses = {},
       .message = "153. _reg_validate: register definition extends beyond end of region: 0x2002"},
      {.name = "32 bits across the end of region 0",
       .word = RD,
       .id = id(0, 4, 0x1FE),
       .value = UNTOUCHED,
       .mask = 0,
       .result = -22,
       .value_out = UNTOUCHED,
       .accesses = {},
       .message = "153. _reg_validate: register definition extends beyond end of region: 0x3FD8"},
      {.name = "BAR 3 is not implemented",
       .word = RD,
       .id = id(3, 2, 0),
       .value = UNTOUCHED,
       .mask = 0,
       .result = -22,
       .value_out = UNTOUCHED,
       .accesses = {},
       .message = "142. _reg_validate: Region not accessible: 0xB"},
      {.name = "BAR 5 is not implemented",
       .word = WR,
       .id = id(5, 1, 0),
       .value = 0,
       .mask = 0,
       .result = -22,
       .value_out = std::nullopt,
       .accesses = {},
       .message = "142. _reg_validate: Region not accessible: 0x5"},
      {.name = "an I/O region passes the checks and is refused",
       .word = RD,
       .id = id(1, 1, 0),
       .value = UNTOUCHED,
       .mask = 0,
       .result = -22,
       .value_out = UNTOUCHED,
       .accesses = {},
       .message = nullptr},
      {.name = "an I/O region is not writable",
       .word = WR,
       .id = id(1, 4, 0),
       .value = 0,
       .mask = 0,
       .result = -22,
       .value_out = std::nullopt,
       .accesses = {},
       .message = nullptr},
      {.name = "region 7",
       .word = RD,
       .id = 0x7,
       .value = UNTOUCHED,
       .mask = 0,
       .result = -22,
       .value_out = UNTOUCHED,
       .accesses = {},
       .message = nullptr},
      {.name = "region 7 is refused before any check",
       .word = RD,
       .id = 0x400007,
       .value = UNTOUCHED,
       .mask = 0,
       .result = -22,
       .value_out = UNTOUCHED,
       .accesses = {},
       .message = nullptr},
      {.name = "three bytes of region 2",
       .word = RD,
       .id = id(2, 3, 0),
       .value = UNTOUCHED,
       .mask = 0,
       .result = -22,
       .value_out = UNTOUCHED,
       .accesses = {},
       .message = nullptr},
      {.name = "three bytes written to region 2",
       .word = WR,
       .id = id(2, 3, 0),
       .value = 0,
       .mask = 0,
       .result = -22,
       .value_out = std::nullopt,
       .accesses = {},
       .message = nullptr},
      {.name = "three bytes at 250 of configuration space",
       .word = RD,
       .id = 0x1F56,
       .value = UNTOUCHED,
       .mask = 0,
       .result = -22,
       .value_out = UNTOUCHED,
       .accesses = {},
       .message = nullptr},
      {.name = "write word_14",
       .word = WR,
       .id = QUILLBEAM_REG_WORD_14,
       .value = 0xBEAD,
       .mask = 0,
       .result = 0,
       .value_out = std::nullopt,
       .accesses = {wr(OFF_WORD_14, 2, 0xBEAD)},
       .message = nullptr},
      {.name = "modify with mask 0 rewrites the register",
       .word = MOD,
       .id = QUILLBEAM_REG_WORD_14,
       .value = 0x1234,
       .mask = 0,
       .result = 0,
       .value_out = std::nullopt,
       .accesses = {rd(OFF_WORD_14, 2, 0xBEAD), wr(OFF_WORD_14, 2, 0xBEAD)},
       .message = nullptr},
      {.name = "modify changes the masked bits",
       .word = MOD,
       .id = QUILLBEAM_REG_WORD_14,
       .value = 0x00F0,
       .mask = 0x0FF0,
       .result = 0,
       .value_out = std::nullopt,
       .accesses = {rd(OFF_WORD_14, 2, 0xBEAD), wr(OFF_WORD_14, 2, 0xB0FD)},
       .message = nullptr},
      {.name = "a 16-bit write is cut to 16 bits",
       .word = WR,
       .id = QUILLBEAM_REG_WORD_14,
       .value = 0x12345,
       .mask = 0,
       .result = 0,
       .value_out = std::nullopt,
       .accesses = {wr(OFF_WORD_14, 2, 0x2345)},
       .message = nullptr},
      {.name = "an 8-bit write is cut to 8 bits",
       .word = WR,
       .id = id(2, 1, OFF_WORD_0C),
       .value = 0x1AB,
       .mask = 0,
       .result = 0,
       .value_out = std::nullopt,
       .accesses = {wr(OFF_WORD_0C, 1, 0xAB)},
       .message = nullptr},
      {.name = "an 8-bit modify cuts value and mask",
       .word = MOD,
       .id = id(2, 1, OFF_WORD_0C),
       .value = 0x155,
       .mask = 0x10F,
       .result = 0,
       .value_out = std::nullopt,
       .accesses = {rd(OFF_WORD_0C, 1, 0xAB), wr(OFF_WORD_0C, 1, 0xA5)},
       .message = nullptr},
      {.name = "write the interval",
       .word = WR,
       .id = QUILLBEAM_REG_INTERVAL,
       .value = 0x12345678,
       .mask = 0,
       .result = 0,
       .value_out = std::nullopt,
       .accesses = {wr(OFF_INTERVAL, 4, 0x12345678)},
       .message = nullptr},
      {.name = "read the interval",
       .word = RD,
       .id = QUILLBEAM_REG_INTERVAL,
       .value = UNTOUCHED,
       .mask = 0,
       .result = 0,
       .value_out = 0x12345678,
       .accesses = {rd(OFF_INTERVAL, 4, 0x12345678)},
       .message = nullptr},
      {.name = "a 32-bit modify",
       .word = MOD,
       .id = QUILLBEAM_REG_INTERVAL,
       .value = 0xABCDEF00,
       .mask = 0xFFFF0000,
       .result = 0,
       .value_out = std::nullopt,
       .accesses = {rd(OFF_INTERVAL, 4, 0x12345678), wr(OFF_INTERVAL, 4, 0xABCD5678)},
       .message = nullptr},
  };
  // Several ids break more than one rule and so fix the order of the checks. Four bytes at 0x1FE
  // of region 0 are misaligned and also run past the end, and the line reports the end. 0x400007
  // has bit 22 set as well as region 7, and gets no line, while bit 22 with region 2 does.
  return cases;
}

class reg_access : public board_fixture {};

TEST_F(reg_access, ids) {
  open_board();
  // The first row reads this word back, so it must be in place before the loop.
  ASSERT_EQ(lib.sim_set_input(0, INPUT), 0);
  std::vector<std::string> messages;
  for (const reg_case &c : reg_cases()) {
    SCOPED_TRACE(c.name);
    // Filled by position: id, value, mask. For a read the value is the UNTOUCHED pattern and not
    // an input.
    quillbeam_reg_rec r{c.id, c.value, c.mask};
    EXPECT_EQ(ioctl(c.word, &r), c.result);
    std::vector<quillbeam_sim_access> seen = drain();
    // Checks the answer against the value in the access record, then zeroes the recorded value so
    // that the comparison below still covers offset, width and region. With any other number of
    // accesses this is skipped, and the comparison below reports the difference.
    if (c.board_value && seen.size() == 1) {
      EXPECT_EQ(r.value, seen[0].value);
      seen[0].value = 0;
    }
    EXPECT_EQ(seen, c.accesses);
    if (c.value_out) {
      EXPECT_EQ(r.value, *c.value_out);
    }
    // Catches a modify that hands the old or the merged register value back to the caller.
    if (c.word != RD) {
      EXPECT_EQ(r.value, c.value) << "the record is not written by a write or modify";
    }
    EXPECT_EQ(r.id, c.id);
    EXPECT_EQ(r.mask, c.mask);
    // Gathers the lines in row order; the log is compared with them in one go after the loop.
    if (c.message) messages.push_back(c.message);
  }
  // Exactly the expected lines, in order, and no report of any other kind.
  const log_lines lines = log_after_unload();
  // Filtering on the validator's name keeps other log lines out, while a missing, additional or
  // reordered validator line still fails.
  EXPECT_EQ(
      log_filter(lines,
                 [](const std::string &l) { return l.find("_reg_validate") != std::string::npos; }),
      messages);
  // This separator opens an error report, as the failed configuration read further down shows; -1
  // means that no such line was found.
  EXPECT_EQ(find_line(lines, "========================================"), -1);
}

// Three bytes of configuration space, at each alignment, are built from
// the aligned words around them: one word for offsets 0 and 1 mod 4, two for
// 2 and 3. The bounds are tighter than the region's size.
TEST_F(reg_access, three_byte_configuration_reads) {
  open_board();
  // word_reads counts calls of PlxPci_PciRegisterRead. Refused offsets must make none, so the
  // bounds are checked before the driver is asked.
  struct three_case {
    unsigned offset;
    int result;
    int word_reads;
  };
  // Three bytes from 0x2D are 0x2D to 0x2F, inside the word at 0x2C, so one read is enough; from
  // 0x2E they reach 0x30 and need the word there as well. 250, 251 and 253 are refused although
  // their bytes would end at 252, 253 and 255, inside the 256-byte region, while 0xFC (252) is
  // accepted.
  const three_case cases[] = {
      {0x00, 0, 1}, {0x01, 0, 1},  {0x02, 0, 2},  {0x03, 0, 2},  {0x2C, 0, 1},  {0x2D, 0, 1},
      {0x2E, 0, 2}, {0x2F, 0, 2},  {0xF6, 0, 2},  {0xF7, 0, 2},  {0xF8, 0, 1},  {0xF9, 0, 1},
      {0xFC, 0, 1}, {250, -22, 0}, {251, -22, 0}, {253, -22, 0}, {254, -22, 0}, {255, -22, 0},
  };
  for (const three_case &c : cases) {
    SCOPED_TRACE(c.offset);
    // Builds the expected value from single bytes, lowest offset in the lowest bits. The bound in
    // the loop stops it from peeking past the region for 254 and 255, whose expected value is not
    // used.
    unsigned expected = 0;
    for (unsigned i = 0; i < 3 && c.offset + i < 256; ++i)
      expected |= peek(6, c.offset + i, 1) << (8 * i);
    // Taken after the peeks, so that whatever calls they make are not counted as the command's.
    const int before = lib.sim_calls("PlxPci_PciRegisterRead");
    std::uint32_t value = UNTOUCHED;
    EXPECT_EQ(reg(RD, id(CFG, 3, c.offset), UNTOUCHED, 0, &value), c.result);
    // A refused read must leave the caller's value field as it was.
    EXPECT_EQ(value, c.result == 0 ? expected : UNTOUCHED);
    EXPECT_EQ(lib.sim_calls("PlxPci_PciRegisterRead") - before, c.word_reads);
  }
  // Configuration reads leave nothing in the access record, which is why the loop counts driver
  // calls.
  EXPECT_TRUE(drain().empty());
  // 254 and 255 run past the region: refused by the checks, with their line.
  const log_lines lines = log_after_unload();
  // Two lines for five refusals: 250, 251 and 253 pass the validator and are turned down without a
  // message. 0x1FD6 is 0xFE << 5 | 2 << 3 | 6, three bytes at 254 of region 6, and 0x1FF6 is the
  // same at 255.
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
  // Set after the open, so that the failure meets the read below and not one made while opening.
  ASSERT_EQ(lib.sim_fail("PlxPci_PciRegisterRead", 1, 1, 513), 0);
  std::uint32_t value = UNTOUCHED;
  EXPECT_EQ(reg(RD, QUILLBEAM_REG_CFG_DEVICE, UNTOUCHED, 0, &value), 0);
  // The command answers 0 in spite of the failure, so the caller cannot tell from the result; the
  // test asks merely that some value was stored.
  EXPECT_NE(value, UNTOUCHED);
  // The failure applies to one call, so the same read now gives the real device id.
  EXPECT_EQ(reg(RD, QUILLBEAM_REG_CFG_DEVICE, UNTOUCHED, 0, &value), 0);
  EXPECT_EQ(value, 0x9056u);
  const log_lines lines = log_after_unload();
  // The device id is at offset 2, but the driver is asked for the aligned word that holds it, so
  // the report names offset 0x0.
  const int at = find_line(lines, "PCI register read failure at offset 0x0.");
  // Ensures that the line was found and has one before it, since at - 1 is used as an index next.
  ASSERT_GE(at, 1);
  EXPECT_EQ(lines.lines[at - 1], "========================================");
  EXPECT_EQ(lines.lines[at + 1], "Function: PlxPci_PciRegisterRead()");
  EXPECT_EQ(lines.lines[at + 2], "Error Code: 513 (0x201, PLX_STATUS_FAILED)");
  // The search starts at the report's first text line and the result must be six lines further on,
  // which fixes the layout of the report as well as its source line.
  EXPECT_EQ(find_line(lines, "Source: line 266 in os_reg", at), at + 6);
  // The second read succeeded and must not have been reported.
  EXPECT_EQ(find_line(lines, "PCI register read failure at offset 0x0.", at + 1), -1);
}

} // namespace
} // namespace qbtest
