// The board's record hooks, INITIALIZE and QUERY: what puts the register
// block into a known state, and what tells an application what it opened.
#include <cstring>

#include "board/board.h"
#include "board/quillbeam_regs.h"
#include "os/os_dev.h"

namespace {

constexpr std::int32_t QUERY_ITEMS = 2;         // the answer to QUILLBEAM_QUERY_COUNT
constexpr std::int32_t QUERY_UNKNOWN_ITEM = -1; // the answer to any other item

// Interrupt registers quiet: no source enabled, nothing left pending. A
// pointer that set-up never set is skipped by the register routines.
void silence(device_rec *rec) {
  os_reg_mem_write_u8(rec, board_regs(rec)->reg_ctrl, 0);
  os_reg_mem_write_u16(rec, board_regs(rec)->reg_irq_enable, QB_IRQ_ENABLE_NONE);
  os_reg_mem_write_u16(rec, board_regs(rec)->reg_irq_status, QB_IRQ_STATUS_ALL);
}

} // namespace

int qor_board_create(device_rec *rec) {
  // Every region acquired: region 2 is mapped at a non-null address.
  auto *const base = static_cast<volatile std::uint8_t *>(rec->bar[QB_REGION].vaddr);
  qor_board_regs *const regs = board_regs(rec);
  regs->reg_ctrl = base + QB_REG_CTRL;
  regs->reg_interval = base + QB_REG_INTERVAL;
  regs->reg_irq_enable = base + QB_REG_IRQ_ENABLE;
  regs->reg_irq_status = base + QB_REG_IRQ_STATUS;
  regs->reg_word_14 = base + QB_REG_WORD_14;
  regs->reg_word_1c = base + QB_REG_WORD_1C;
  regs->reg_input = base + QB_REG_INPUT;
  regs->reg_word_0c = base + QB_REG_WORD_0C;
  silence(rec);
  return qor_irq_create(rec);
}

void qor_board_destroy(device_rec *rec) {
  if (!rec) return;
  // Writes only the registers whose pointers are set, then the interrupt
  // tear-down (which leaves alone a bridge whose set-up never ran).
  silence(rec);
  qor_irq_destroy(rec);
  // The regions go next: so do the registers inside them.
  *board_regs(rec) = qor_board_regs{};
}

int qor_board_initialize(device_rec *rec, void *) {
  os_reg_mem_write_u8(rec, board_regs(rec)->reg_ctrl, QB_CTRL_INIT);
  os_reg_mem_write_u16(rec, board_regs(rec)->reg_irq_enable, QB_IRQ_ENABLE_NONE);
  os_reg_mem_write_u16(rec, board_regs(rec)->reg_irq_status, QB_IRQ_STATUS_ALL);
  os_reg_mem_write_u16(rec, board_regs(rec)->reg_word_0c, 0);
  os_reg_mem_write_u16(rec, board_regs(rec)->reg_word_14, 0);
  os_reg_mem_write_u32(rec, board_regs(rec)->reg_interval, 0);
  os_reg_mem_write_u16(rec, board_regs(rec)->reg_word_1c, 0);
  return 0;
}

int qor_board_query(device_rec *rec, void *arg) {
  std::int32_t item;
  std::memcpy(&item, arg, sizeof item);
  std::int32_t answer = QUERY_UNKNOWN_ITEM;
  if (item == QUILLBEAM_QUERY_COUNT)
    answer = QUERY_ITEMS;
  else if (item == QUILLBEAM_QUERY_DEVICE_TYPE)
    answer = rec->dev_type;
  std::memcpy(arg, &answer, sizeof answer);
  return 0;
}
