// Mappings, the board's register semantics and the access record.
#include <vector>

#include "board/quillbeam_regs.h"
#include "platform/plx/pci_config.h"
#include "platform/plx/plx9056/plx9056_regs.h"
#include "plx_fixture.h"

namespace {

using namespace plxtest;

class map_test : public bus_test {};

TEST_F(map_test, memory_bars_map_others_do_not) {
  // The second device is a plain pci item with no BAR 2, to contrast with the board.
  start("quillbeam,pci:1234:5678");
  plx_device_object board, other;
  ASSERT_EQ(open_nth(0, &board), PLX_STATUS_OK);
  ASSERT_EQ(open_nth(1, &other), PLX_STATUS_OK);
  void *bar0 = nullptr, *bar2 = nullptr, *again = nullptr, *none = nullptr;
  ASSERT_EQ(PlxPci_PciBarMap(&board, 0, &bar0), PLX_STATUS_OK);
  ASSERT_EQ(PlxPci_PciBarMap(&board, 2, &bar2), PLX_STATUS_OK);
  ASSERT_EQ(PlxPci_PciBarMap(&board, 2, &again), PLX_STATUS_OK);
  EXPECT_TRUE(bar0 && bar2 && again);
  EXPECT_TRUE(plx_mmio_is_soft(bar0) && plx_mmio_is_soft(bar2) && plx_mmio_is_soft(again));
  EXPECT_NE(bar2, again) << "each map is a mapping of its own";
  EXPECT_NE(bar0, bar2);

  // Both mappings of BAR 2 reach the same registers.
  plx_mmio_write_u32(at(bar2, QB_REG_WORD_14), 0xCAFE1234);
  EXPECT_EQ(plx_mmio_read_u32(at(again, QB_REG_WORD_14)), 0xCAFE1234u);

  // A PCI header has BARs 0 to 5, so 6 is past the last one. A failed map must also leave the
  // caller's pointer at null.
  for (std::uint8_t bar : {1, 3, 4, 5, 6}) {
    SCOPED_TRACE(int(bar));
    EXPECT_NE(PlxPci_PciBarMap(&board, bar, &none), PLX_STATUS_OK);
    EXPECT_EQ(none, nullptr);
  }
  EXPECT_NE(PlxPci_PciBarMap(&other, 2, &none), PLX_STATUS_OK) << "no BAR 2 on that device";
  EXPECT_EQ(PlxPci_PciBarMap(&board, 0, nullptr), PLX_STATUS_NULL_PARAM);
}

TEST_F(map_test, unmapping_what_is_not_mapped_fails) {
  // Two boards are needed so that a live mapping of one can be offered to the other.
  start("quillbeam,quillbeam");
  plx_device_object first, second;
  ASSERT_EQ(open_nth(0, &first), PLX_STATUS_OK);
  ASSERT_EQ(open_nth(1, &second), PLX_STATUS_OK);
  void *mine = nullptr, *theirs = nullptr;
  ASSERT_EQ(PlxPci_PciBarMap(&first, 2, &mine), PLX_STATUS_OK);
  ASSERT_EQ(PlxPci_PciBarMap(&second, 2, &theirs), PLX_STATUS_OK);
  int on_stack = 0;
  // Unmap accepts only the exact address that map returned for the same device: not a foreign
  // pointer, not null, not an address inside the mapping. These refusals come before the valid
  // unmap, which then proves that they left the mapping in place.
  EXPECT_NE(PlxPci_PciBarUnmap(&first, &on_stack), PLX_STATUS_OK);
  EXPECT_NE(PlxPci_PciBarUnmap(&first, nullptr), PLX_STATUS_OK);
  EXPECT_NE(PlxPci_PciBarUnmap(&first, static_cast<char *>(mine) + 4), PLX_STATUS_OK);
  EXPECT_NE(PlxPci_PciBarUnmap(&first, theirs), PLX_STATUS_OK) << "another device's mapping";
  EXPECT_EQ(PlxPci_PciBarUnmap(&first, mine), PLX_STATUS_OK);
  EXPECT_NE(PlxPci_PciBarUnmap(&first, mine), PLX_STATUS_OK) << "unmapped twice";
  // An address that maps nothing any more reaches no register.
  EXPECT_EQ(plx_mmio_read_u16(at(mine, QB_REG_INPUT)), 0xFFFFu);
  // Succeeds only if the refused attempt through the first device did not release it.
  EXPECT_EQ(PlxPci_PciBarUnmap(&second, theirs), PLX_STATUS_OK);
}

TEST_F(map_test, closing_a_device_releases_its_mappings) {
  start("quillbeam");
  plx_device_object object;
  ASSERT_EQ(open_nth(0, &object), PLX_STATUS_OK);
  void *regs = nullptr;
  ASSERT_EQ(PlxPci_PciBarMap(&object, 2, &regs), PLX_STATUS_OK);
  // Reading a known value first shows that the mapping works, so the all-ones result after the
  // close can only come from the close. The mapping is deliberately not unmapped by hand.
  quillbeam_sim_set_input(0, 0x5A5A);
  EXPECT_EQ(plx_mmio_read_u16(at(regs, QB_REG_INPUT)), 0x5A5Au);
  ASSERT_EQ(PlxPci_DeviceClose(&object), PLX_STATUS_OK);
  EXPECT_EQ(plx_mmio_read_u16(at(regs, QB_REG_INPUT)), 0xFFFFu);
}

class regs_test : public board_test {
protected:
  // Reads device 0's BAR 2 from the hardware side, not through the mapping. The default width of 4
  // also shows that bits above a narrower register read as 0.
  unsigned reg(unsigned offset, int width = 4) { return peek(0, 2, offset, width); }
};

TEST_F(regs_test, irq_status_is_write_one_to_clear_at_every_width) {
  // Each write leaves old & ~written. Starting from 0xFFFF, writing 0x000F leaves 0xFFF0.
  ASSERT_EQ(quillbeam_sim_raise_status(0, 0xFFFF), 0);
  plx_mmio_write_u16(at(regs, QB_REG_IRQ_STATUS), 0x000F);
  EXPECT_EQ(reg(QB_REG_IRQ_STATUS), 0xFFF0u);
  plx_mmio_write_u16(at(regs, QB_REG_IRQ_STATUS), 0x0000);
  EXPECT_EQ(reg(QB_REG_IRQ_STATUS), 0xFFF0u) << "zeros leave bits alone";
  // Offset + 1 is bits 8 to 15, so 0x0F there acts as 0x0F00 and turns 0xFFF0 into 0xF0F0.
  plx_mmio_write_u8(at(regs, QB_REG_IRQ_STATUS + 1), 0x0F);
  EXPECT_EQ(reg(QB_REG_IRQ_STATUS), 0xF0F0u) << "the high byte lane alone";
  // Only the low 16 bits count: 0xF0F0 & ~0x00F0 is 0xF000.
  plx_mmio_write_u32(at(regs, QB_REG_IRQ_STATUS), 0xFFFF00F0);
  EXPECT_EQ(reg(QB_REG_IRQ_STATUS), 0xF000u);
  // Raising adds to the bits already set, 0xF000 | 0x0001 = 0xF001. A value wider than 16 bits is
  // refused, not truncated.
  EXPECT_EQ(quillbeam_sim_raise_status(0, 0x0001), 0);
  EXPECT_EQ(plx_mmio_read_u16(at(regs, QB_REG_IRQ_STATUS)), 0xF001u);
  EXPECT_EQ(plx_mmio_read_u8(at(regs, QB_REG_IRQ_STATUS + 1)), 0xF0u);
  EXPECT_EQ(quillbeam_sim_raise_status(0, 0x10000), -22);
}

TEST_F(regs_test, ctrl_pending_bit_clears_on_one_and_other_bits_are_stored) {
  volatile std::uint8_t *ctrl = at(regs, QB_REG_CTRL);
  // Software can't set the pending bit: 0x0B without bit 3 is stored as 0x03. Only the raise call
  // below sets it.
  plx_mmio_write_u8(ctrl, QB_CTRL_INIT); // 0x0B: bit 3 written as 1, nothing pending
  EXPECT_EQ(reg(QB_REG_CTRL, 1), 0x03u);
  ASSERT_EQ(quillbeam_sim_raise_ctrl(0), 0);
  EXPECT_EQ(plx_mmio_read_u8(ctrl), 0x0Bu);
  // The other bits are replaced, not merged: 0xC0 is stored and the still pending 0x08 is added,
  // giving 0xC8.
  plx_mmio_write_u8(ctrl, 0xC0);
  EXPECT_EQ(reg(QB_REG_CTRL, 1), 0xC8u) << "a 0 in bit 3 keeps it pending";
  plx_mmio_write_u8(ctrl, 0xC8);
  EXPECT_EQ(reg(QB_REG_CTRL, 1), 0xC0u) << "a 1 in bit 3 acknowledges it";
  quillbeam_sim_raise_ctrl(0);
  plx_mmio_write_u32(at(regs, QB_REG_CTRL), 0xFFFFFF4F);
  EXPECT_EQ(reg(QB_REG_CTRL), 0x47u) << "8 bits wide; bit 3 acknowledged";
}

TEST_F(regs_test, input_is_read_only) {
  ASSERT_EQ(quillbeam_sim_set_input(0, 0xBEEF), 0);
  // Writes through the mapping, at either width, must not disturb what the hardware side has set.
  plx_mmio_write_u16(at(regs, QB_REG_INPUT), 0x0000);
  plx_mmio_write_u32(at(regs, QB_REG_INPUT), 0x12345678);
  EXPECT_EQ(plx_mmio_read_u16(at(regs, QB_REG_INPUT)), 0xBEEFu);
  // Byte lanes are little-endian, so offset + 1 holds the high byte 0xBE. The 32-bit read fills
  // the upper half with zeros.
  EXPECT_EQ(plx_mmio_read_u8(at(regs, QB_REG_INPUT + 1)), 0xBEu);
  EXPECT_EQ(plx_mmio_read_u32(at(regs, QB_REG_INPUT)), 0x0000BEEFu);
  EXPECT_EQ(quillbeam_sim_set_input(0, 0x10000), -22);
}

TEST_F(regs_test, storage_registers_keep_what_is_written) {
  struct row {
    unsigned offset;
    std::uint32_t written;
    std::uint32_t read;
  };
  // Every row writes 32 bits and reads them back. The undecoded offset lies inside the BAR and
  // reads 0, unlike an unmapped address, which reads all ones.
  const row rows[] = {
      {QB_REG_IRQ_ENABLE, 0xFFFFFFFF, 0x0000FFFF}, // 16 bits
      {QB_REG_WORD_0C, 0x89ABCDEF, 0x89ABCDEF},
      {QB_REG_WORD_14, 0x01234567, 0x01234567},
      {QB_REG_INTERVAL, 0xFEDCBA98, 0xFEDCBA98},
      {QB_REG_WORD_1C, 0x00C0FFEE, 0x00C0FFEE},
      {0x40, 0xFFFFFFFF, 0}, // nothing decodes there
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.offset);
    plx_mmio_write_u32(at(regs, r.offset), r.written);
    EXPECT_EQ(plx_mmio_read_u32(at(regs, r.offset)), r.read);
  }
  // Narrow writes change only their byte lanes.
  plx_mmio_write_u16(at(regs, QB_REG_WORD_0C), 0x1111);
  // From 0x89ABCDEF the 16-bit write gives 0x89AB1111, then this byte replaces the top lane:
  // 0x22AB1111.
  plx_mmio_write_u8(at(regs, QB_REG_WORD_0C + 3), 0x22);
  EXPECT_EQ(reg(QB_REG_WORD_0C), 0x22AB1111u);
  // Relies on the table's first row having left 0xFFFF in the register; clearing the high byte
  // leaves 0x00FF.
  plx_mmio_write_u8(at(regs, QB_REG_IRQ_ENABLE + 1), 0x00);
  EXPECT_EQ(reg(QB_REG_IRQ_ENABLE), 0x00FFu);
}

TEST_F(regs_test, bridge_registers_are_storage) {
  plx_mmio_write_u8(at(bridge, PLX_REG_BIGEND), 0x00);
  // 0x1FC is the last aligned 32-bit word below 0x200, where the next read must already fail. The
  // value has to show both through the mapping and in a peek.
  plx_mmio_write_u32(at(bridge, 0x1FC), 0x600DF00D);
  EXPECT_EQ(plx_mmio_read_u32(at(bridge, 0x1FC)), 0x600DF00Du);
  EXPECT_EQ(peek(0, 0, 0x1FC, 4), 0x600DF00Du);
  EXPECT_EQ(peek(0, 0, PLX_REG_BIGEND, 1), 0u);
  EXPECT_EQ(plx_mmio_read_u32(at(bridge, 0x200)), ALL_ONES) << "past the end of BAR 0";
}

TEST_F(regs_test, access_record_keeps_order_widths_and_values) {
  quillbeam_sim_access drain[8];
  quillbeam_sim_trace(0, drain, 8); // nothing from the set-up
  // Setting the input is a hardware-side action too, so the four register accesses that follow are
  // the only entries expected.
  quillbeam_sim_set_input(0, 0x4321);
  plx_mmio_write_u8(at(regs, QB_REG_CTRL), 0x0B);
  plx_mmio_read_u16(at(regs, QB_REG_INPUT));
  plx_mmio_write_u32(at(regs, QB_REG_INTERVAL), 0x00ABCDEF);
  plx_mmio_write_u8(at(bridge, PLX_REG_BIGEND), 0);
  peek(0, 2, QB_REG_INPUT, 2); // hardware side: not recorded

  quillbeam_sim_access got[8];
  ASSERT_EQ(quillbeam_sim_trace(0, got, 8), 4);
  // Each entry gives the write flag, BAR, width in bytes, offset and value. For a read, the value
  // is what the read returned.
  const quillbeam_sim_access want[4] = {{1, 2, 1, QB_REG_CTRL, 0x0B},
                                        {0, 2, 2, QB_REG_INPUT, 0x4321},
                                        {1, 2, 4, QB_REG_INTERVAL, 0x00ABCDEF},
                                        {1, 0, 1, PLX_REG_BIGEND, 0}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].write, want[i].write);
    EXPECT_EQ(got[i].bar, want[i].bar);
    EXPECT_EQ(got[i].width, want[i].width);
    EXPECT_EQ(got[i].offset, want[i].offset);
    EXPECT_EQ(got[i].value, want[i].value);
  }
  EXPECT_EQ(quillbeam_sim_trace(0, got, 8), 0) << "taking the record clears it";
  // A null buffer is refused when it claims room for entries; with a count of 0 it is allowed and
  // simply discards the record, as the next tests do. A device that does not exist gives -19, not
  // the -22 of a bad argument.
  EXPECT_EQ(quillbeam_sim_trace(0, nullptr, 1), -22);
  EXPECT_EQ(quillbeam_sim_trace(1, got, 8), -19);
}

TEST_F(regs_test, access_record_keeps_the_newest_65536) {
  constexpr int extra = 10;
  // Ten writes more than the record holds push out the oldest ten, values 0 to 9. The first entry
  // kept is therefore 10 and the last 65545.
  constexpr int total = 65536 + extra;
  quillbeam_sim_trace(0, nullptr, 0);
  for (int i = 0; i < total; ++i)
    plx_mmio_write_u32(at(regs, QB_REG_WORD_1C), static_cast<std::uint32_t>(i));
  // The buffer has room for every write, so the count of 65536 comes from the record's own limit.
  std::vector<quillbeam_sim_access> got(total);
  ASSERT_EQ(quillbeam_sim_trace(0, got.data(), total), 65536);
  EXPECT_EQ(got.front().value, static_cast<unsigned>(extra));
  EXPECT_EQ(got[65535].value, static_cast<unsigned>(total - 1));
}

TEST_F(regs_test, access_record_can_be_switched_off) {
  quillbeam_sim_trace(0, nullptr, 0);
  ASSERT_EQ(quillbeam_sim_record(0, 0), 0);
  plx_mmio_write_u32(at(regs, QB_REG_WORD_14), 1);
  plx_mmio_read_u32(at(regs, QB_REG_WORD_14));
  quillbeam_sim_access got[4];
  EXPECT_EQ(quillbeam_sim_trace(0, got, 4), 0);
  // Switching back on does not bring back the write and read made meanwhile; only the write of 2
  // appears.
  ASSERT_EQ(quillbeam_sim_record(0, 1), 0);
  plx_mmio_write_u32(at(regs, QB_REG_WORD_14), 2);
  ASSERT_EQ(quillbeam_sim_trace(0, got, 4), 1);
  EXPECT_EQ(got[0].value, 2u);
  EXPECT_EQ(quillbeam_sim_record(3, 1), -19);
}

TEST_F(regs_test, peek_checks_its_arguments) {
  unsigned value;
  // Widths other than 1, 2 and 4 are refused.
  EXPECT_EQ(quillbeam_sim_peek(0, 2, 0, 3, &value), -22);
  EXPECT_EQ(quillbeam_sim_peek(0, 2, 0xFE, 4, &value), -22) << "past the end of BAR 2";
  EXPECT_EQ(quillbeam_sim_peek(0, 3, 0, 4, &value), -22) << "BAR 3 not implemented";
  // Peek accepts 6 here although mapping it fails. The space ends at 0x100: 0xFC + 4 just fits,
  // while 0xFD + 4 is one byte too far.
  EXPECT_EQ(quillbeam_sim_peek(0, 6, 0xFC, 4, &value), 0);
  EXPECT_EQ(quillbeam_sim_peek(0, 6, 0xFD, 4, &value), -22);
  EXPECT_EQ(quillbeam_sim_peek(0, 2, 0, 4, nullptr), -22);
  // The otherwise valid arguments leave the device index as the only cause, and a negative index
  // gets the same answer as one past the end.
  EXPECT_EQ(quillbeam_sim_peek(1, 2, 0, 4, &value), -19);
  EXPECT_EQ(quillbeam_sim_peek(-1, 2, 0, 4, &value), -19);
}

} // namespace
