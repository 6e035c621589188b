// The library interface's own pieces on the static core: handles, text
// compare, the board table, the information text's overflow and the region
// acquisition's refusals (a record whose set-up stopped half way: in
// dil_setup_fault_test.cpp), with what each writes to the log.
#include <cstring>
#include <string>
#include <vector>

#include "dil/sim_record.h"
#include "support/board_model.h"
#include "support/wow64.h"

namespace {

using qbdil::capture_log;
using qbdil::captured;
using qbdil::sim_record;

// Frames an error block in the log. The region tests put it before the expected report, and after
// it where the whole output is compared.
const std::string RULE(40, '=');

// ---- handles and text compare -------------------------------------------------

struct handle_case {
  int handle;
  // 0 for a board's handle, 1 for the one special value that is accepted without naming a board,
  // -22 for a refusal.
  int result;
  int index;
};

TEST(dil_handle, decode) {
  // Bits 4 to 7 carry the board index and the other bits must match exactly: 0xCF27 gives (0xCF27
  // >> 4) & 0xF = 2, and 0xCFF7 gives 15, the highest. The refused values each break the fixed
  // part: a wrong low digit (0xCF08), a bit above the low sixteen (0x1CF07), bit 15 missing
  // (0x4F07), and 0xCF07 sign-extended to 32 bits.
  const handle_case cases[] = {
      {0x8FA7, 1, -1},   {0xCF07, 0, 0},     {0xCF17, 0, 1},
      {0xCFF7, 0, 15},   {0xCF27, 0, 2},     {0xCF08, -22, -1},
      {0xCF00, -22, -1}, {0x1CF07, -22, -1}, {0, -22, -1},
      {-1, -22, -1},     {0x4F07, -22, -1},  {static_cast<int>(0xFFFFCF07u), -22, -1},
  };
  for (const handle_case &c : cases) {
    SCOPED_TRACE(c.handle);
    // Preset anew for each case, so an index left by the case before cannot pass; for results 1
    // and -22 it must still read -1 after the call.
    int index = -1;
    EXPECT_EQ(dil_handle_decode(c.handle, &index), c.result);
    EXPECT_EQ(index, c.index);
  }
}

struct compare_case {
  const char *a;
  const char *b;
  // The exact difference, second minus first after folding, so the sign is the reverse of strcmp:
  // "abc" against "abd" gives 'd' - 'c' = 1, and "ab" against "a" gives 0 - 98 = -98. A null
  // pointer is no difference of characters: -1 when only the first is null, 1 when only the second
  // is, 0 when both are.
  int result;
};

TEST(qor_stricmp, folds_only_capitals) {
  const compare_case cases[] = {
      {"quillbeam", "QUILLBEAM", 0},
      {"abc", "abd", 1},
      {"ab", "a", -98},
      {"a", "ab", 98},
      {nullptr, "a", -1},
      {"a", nullptr, 1},
      {nullptr, nullptr, 0},
      {"", "", 0},
      {"[", "{", 32}, // only 'A' to 'Z' fold: '[' and '{' stay apart
      {"Z", "z", 0},
      {"\xC9", "\xE9", 32}, // signed bytes, and no folding above 127
      {"a", "\xE9", -120},  // 0xE9 is -23 as a signed byte: -23 - 97
      {"@", "`", 32},
  };
  for (const compare_case &c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.a ? c.a : "null") << " / " << (c.b ? c.b : "null"));
    EXPECT_EQ(qor_stricmp(c.a, c.b), c.result);
  }
}

TEST(qor_checks, name_must_match_exactly) {
  capture_log();
  EXPECT_EQ(qor_name_check("quillbeam"), 0);
  EXPECT_EQ(qor_model_check(), 0);
  EXPECT_EQ(captured(), "");
  capture_log();
  // The same pair compares equal under qor_stricmp, so this holds the name check to a
  // case-sensitive compare.
  EXPECT_EQ(qor_name_check("QUILLBEAM"), -22);
  EXPECT_EQ(captured(), "quillbeam: DEV_NAME and XXX_BASE_NAME do not agree.\n"
                        "quillbeam: DEV_NAME is 'quillbeam' from main.\n"
                        "quillbeam: XXX_BASE_NAME is 'QUILLBEAM' from xxx.\n");
}

// The board's build checks its own constants; the set-up still checks the
// model it is handed, first, before it creates anything.
TEST(qor_checks, a_model_whose_names_disagree_fails_the_set_up) {
  struct model_case {
    const char *base_name;
    const char *dev_model;
    const char *lines;
  };
  // Each case spoils one name and leaves the other good. The good model name is in capitals while
  // DEV_NAME is not, so the model compare ignores case where the base name compare does not.
  const model_case cases[] = {
      {"quillbeam2", "QUILLBEAM",
       "quillbeam: DEV_NAME and XXX_BASE_NAME do not agree.\n"
       "quillbeam: DEV_NAME is 'quillbeam' from main.\n"
       "quillbeam: XXX_BASE_NAME is 'quillbeam2' from xxx.\n"},
      {"quillbeam", "QUILLBEAN",
       "quillbeam: DEV_NAME and DEV_MODEL do not agree.\n"
       "quillbeam: DEV_NAME is 'quillbeam' from main.\n"
       "quillbeam: DEV_MODEL is 'QUILLBEAN' from main.\n"},
  };
  for (const model_case &c : cases) {
    SCOPED_TRACE(c.lines);
    qor_board_model other = qor_board_built;
    other.base_name = c.base_name;
    other.dev_model = c.dev_model;
    qor_board_set(&other);
    device_rec rec{};
    capture_log();
    EXPECT_EQ(qor_dev_setup(&rec), -22);
    // Put back before the results are checked, so neither the next case nor a later test runs with
    // the altered model.
    qor_board_set(&qor_board_built);
    EXPECT_EQ(captured(), c.lines);
    // A lock that has been created has its tag pointing at itself, so a null tag in this zeroed
    // record shows the set-up stopped before its first object.
    EXPECT_EQ(rec.spinlock.tag, nullptr) << "nothing was created";
  }
}

// ---- the board table ----------------------------------------------------------

class board_table : public ::testing::Test {
protected:
  // The table is global and outlives the test, so no pointer into recs may stay behind. All forty
  // are removed whatever the test inserted, which works because removing an unlisted record
  // changes nothing.
  void TearDown() override {
    for (device_rec &r : recs)
      qor_dev_table_remove(&r);
    EXPECT_EQ(device_table.count, 0);
  }
  // Eight more than the table's 32 slots, to have records left for the refused insertion. The
  // table keeps pointers to these elements, so the vector must not be resized while any is listed.
  std::vector<device_rec> recs = std::vector<device_rec>(40);
};

TEST_F(board_table, lowest_free_slot_and_full) {
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(qor_dev_table_insert(&recs[i]), 0);
    EXPECT_EQ(recs[i].board_index, i);
  }
  EXPECT_EQ(device_table.count, 32);
  capture_log();
  EXPECT_EQ(qor_dev_table_insert(&recs[32]), -12);
  EXPECT_EQ(captured(), "quillbeam: Too many devices were found.\n");
  EXPECT_EQ(device_table.count, 32);

  qor_dev_table_remove(&recs[33]); // not in the table: nothing changes
  EXPECT_EQ(device_table.count, 32);
  qor_dev_table_remove(&recs[5]);
  qor_dev_table_remove(&recs[2]);
  EXPECT_EQ(device_table.slot[5], nullptr);
  EXPECT_EQ(device_table.count, 30);
  // Slots 2 and 5 are both free here; the record refused above now fits and takes the lower one.
  ASSERT_EQ(qor_dev_table_insert(&recs[32]), 0);
  EXPECT_EQ(recs[32].board_index, 2);
  EXPECT_EQ(device_table.slot[2], &recs[32]);
}

// Allocation also enters the record in the board table, and freeing takes it out and nulls the
// caller's pointer. The model stays null until the set-up fills it in. The final count of 0 relies
// on earlier tests leaving the table empty.
TEST(qor_dev, alloc_and_free_arguments) {
  EXPECT_EQ(qor_dev_alloc(nullptr), -22);
  qor_dev_free(nullptr);
  device_rec *none = nullptr;
  qor_dev_free(&none);
  device_rec *rec = nullptr;
  ASSERT_EQ(qor_dev_alloc(&rec), 0);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(device_table.slot[rec->board_index], rec);
  EXPECT_EQ(rec->open_count, 0);
  EXPECT_EQ(rec->model, nullptr);
  qor_dev_free(&rec);
  EXPECT_EQ(rec, nullptr);
  EXPECT_EQ(device_table.count, 0);
}

// ---- the information text's overflow ----------------------------------------------

TEST_F(board_table, information_text_that_does_not_fit) {
  // 66 characters before the models (with "Yes (Native)" as the second
  // line's answer), then 100 per model and a comma between: nine models and
  // a comma make 975, the tenth model would make 1075.
  const std::string model(100, 'M');
  for (int i = 0; i < 32; ++i) {
    // The record only borrows these characters, so the string must outlive each build that reads
    // them.
    recs[i].model = model.c_str();
    ASSERT_EQ(qor_dev_table_insert(&recs[i]), 0);
  }
  capture_log();
  EXPECT_EQ(dil_info_build(), -132);
  // The count stops at the first model that does not fit, not at all 32. The 12 taken off is the
  // length of "Yes (Native)", replaced by the length of this platform's answer.
  const std::size_t needed = 1075 - 12 + qbtest::support_32bit().size();
  EXPECT_EQ(captured(), "Information device buffer overflow. At least " + std::to_string(needed) +
                            " bytes are needed.\n");
  // What did fit stays readable: nine whole models, each with its comma, nothing of the tenth and
  // no closing newline.
  std::string expected =
      "version: 2.4.91.1\n32-bit support: " + qbtest::support_32bit() + "\nboards: 32\nmodels: ";
  for (int i = 0; i < 9; ++i)
    expected += model + ",";
  EXPECT_EQ(dil_info_text(), expected);

  // The next build starts from an empty text.
  for (int i = 2; i < 32; ++i)
    qor_dev_table_remove(&recs[i]);
  // Records 0 and 1 are still listed, so changing them in place is enough for the next build to
  // see the new models.
  recs[0].model = "A";
  recs[1].model = "B";
  capture_log();
  EXPECT_EQ(dil_info_build(), 0);
  EXPECT_EQ(captured(), "");
  EXPECT_EQ(dil_info_text(), "version: 2.4.91.1\n32-bit support: " + qbtest::support_32bit() +
                                 "\nboards: 2\nmodels: A,B\n");
}

// ---- regions on a simulated device -----------------------------------------------

struct bar_case {
  const char *name;
  int bar;
  int io_wanted;
  int map_wanted;
  int result;
  // Expected kind of the region, 1 for I/O and 0 for memory; it also selects the type mask in the
  // loop.
  std::uint32_t io;
  const char *printed;
};

TEST_F(sim_record, region_acquisition) {
  ASSERT_EQ(os_dev_open(&rec), 0);
  EXPECT_EQ(rec.plx_open, 1u);
  // None of these cases maps anything. A refusal still has to leave the record filled in, since
  // the loop checks the same fields whatever the result.
  const bar_case cases[] = {
      {.name = "I/O BAR left alone",
       .bar = 1,
       .io_wanted = 0,
       .map_wanted = 0,
       .result = 0,
       .io = 1,
       .printed = ""},
      {.name = "I/O BAR wanted mapped",
       .bar = 1,
       .io_wanted = 0,
       .map_wanted = 1,
       .result = -22,
       .io = 1,
       .printed = "22. _bar_io_acquire: BAR1 is I/O mapped, but should be memory mapped.\n"},
      {.name = "I/O BAR wanted for I/O",
       .bar = 1,
       .io_wanted = 1,
       .map_wanted = 0,
       .result = -22,
       .io = 1,
       .printed = "34. _bar_io_acquire: BAR1 is mapped into I/O space, and is being used.\n"
                  "37. _bar_io_acquire: Access to I/O space is not supported by the driver!\n"},
      {.name = "memory BAR wanted for I/O",
       .bar = 0,
       .io_wanted = 1,
       .map_wanted = 1,
       .result = -22,
       .io = 0,
       .printed = ""},
      {.name = "memory BAR not mapped",
       .bar = 2,
       .io_wanted = 0,
       .map_wanted = 0,
       .result = 0,
       .io = 0,
       .printed = ""},
      {.name = "unimplemented BAR not mapped",
       .bar = 4,
       .io_wanted = 0,
       .map_wanted = 0,
       .result = 0,
       .io = 0,
       .printed = ""},
  };
  for (const bar_case &c : cases) {
    SCOPED_TRACE(c.name);
    bar_rec bar;
    std::memset(&bar, 0xA5, sizeof bar); // cleared first, whatever it held
    capture_log();
    EXPECT_EQ(os_bar_acquire(&rec, c.bar, c.io_wanted, c.map_wanted, &bar), c.result);
    EXPECT_EQ(captured(), c.printed);
    // The base address registers start at 0x10 in configuration space, four bytes apart: BAR1 is
    // at 0x14 and BAR4 at 0x20.
    const std::uint32_t raw = config(0x10 + 4 * c.bar);
    // The low bits of a base address register give its type, two bits for I/O and four for memory.
    // A raw I/O value of 0xE801 would split into flag bits 1 and address 0xE800.
    const std::uint32_t type_mask = c.io ? 0x3 : 0xF;
    EXPECT_EQ(bar.index, c.bar);
    EXPECT_EQ(bar.offset, 0x10u + 4u * c.bar);
    EXPECT_EQ(bar.raw, raw);
    EXPECT_EQ(bar.io, c.io);
    EXPECT_EQ(bar.flag_bits, raw & type_mask);
    EXPECT_EQ(bar.phys, raw & ~type_mask);
    constexpr std::uint32_t sizes[6] = {512, 256, 256, 0, 0, 0};
    EXPECT_EQ(bar.size, sizes[c.bar]);
    EXPECT_EQ(bar.mapped, 0);
    EXPECT_EQ(bar.vaddr, nullptr);
    EXPECT_EQ(bar.dev, &rec);
  }
  EXPECT_EQ(quillbeam_sim_calls("PlxPci_PciBarMap"), 0);
}

TEST_F(sim_record, mapped_region_and_its_release) {
  ASSERT_EQ(os_dev_open(&rec), 0);
  bar_rec bar{};
  ASSERT_EQ(os_bar_acquire(&rec, 0, 0, 1, &bar), 0);
  EXPECT_EQ(bar.mapped, 1);
  EXPECT_NE(bar.vaddr, nullptr);
  EXPECT_EQ(bar.size, 512u);
  EXPECT_NE(bar.phys, 0u);
  os_bar_release(&bar);
  EXPECT_EQ(quillbeam_sim_calls("PlxPci_PciBarUnmap"), 1);
  const bar_rec cleared{};
  // The whole record is compared, so a stale address or device pointer left by the release fails
  // here too.
  EXPECT_EQ(std::memcmp(&bar, &cleared, sizeof bar), 0);
  os_bar_release(&bar); // nothing mapped: nothing unmapped
  EXPECT_EQ(quillbeam_sim_calls("PlxPci_PciBarUnmap"), 1);

  // An unmapping that fails is reported; the record is cleared all the same.
  ASSERT_EQ(os_bar_acquire(&rec, 2, 0, 1, &bar), 0);
  // Makes the unmapping fail with code 513, which the report must show in decimal and as 0x201.
  ASSERT_EQ(quillbeam_sim_fail("PlxPci_PciBarUnmap", 1, 1, 513), 0);
  capture_log();
  os_bar_release(&bar);
  const std::string out = captured();
  // Searched for in pieces, as the text between this part and the source line is not fixed by the
  // test.
  EXPECT_NE(out.find(RULE + "\nBAR2 unmapping failure.\nFunction: PlxPci_PciBarUnmap()\n"
                            "Error Code: 513 (0x201, PLX_STATUS_FAILED)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Source: line 230 in os_bar\n"), std::string::npos) << out;
  EXPECT_EQ(std::memcmp(&bar, &cleared, sizeof bar), 0);
}

TEST_F(sim_record, mapping_a_base_address_of_zero) {
  ASSERT_EQ(os_dev_open(&rec), 0);
  bar_rec bar{};
  capture_log();
  // A zero address is an error only when a mapping is asked for: the unimplemented BAR4 above is
  // accepted because it is left unmapped.
  EXPECT_EQ(os_bar_acquire(&rec, 3, 0, 1, &bar), -14);
  EXPECT_EQ(captured(), RULE + "\n78. _bar_mem_acquire(): BAR3 physical address is zero.\n" +
                            "Source: line 80 in os_bar\n" + RULE + "\n");
  EXPECT_EQ(bar.mapped, 0);
}

TEST_F(sim_record, closing_the_device_object) {
  EXPECT_EQ(os_dev_close(&rec), 0); // never opened: nothing to do
  EXPECT_EQ(quillbeam_sim_calls("PlxPci_DeviceClose"), 0);
  ASSERT_EQ(os_dev_open(&rec), 0);
  ASSERT_EQ(quillbeam_sim_fail("PlxPci_DeviceClose", 1, 1, 513), 0);
  capture_log();
  // The bridge library's code comes back negated, 513 as -513.
  EXPECT_EQ(os_dev_close(&rec), -513);
  EXPECT_NE(captured().find("Post-close failure on device 0."), std::string::npos);
  // The open mark is cleared even though the close failed, so the second close returns 0 without
  // calling the bridge library and the count stays at 1.
  EXPECT_EQ(rec.plx_open, 0u);
  EXPECT_EQ(os_dev_close(&rec), 0);
  EXPECT_EQ(quillbeam_sim_calls("PlxPci_DeviceClose"), 1);
}

} // namespace
