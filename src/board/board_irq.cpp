// The board's interrupt service: after a local interrupt, find the board's
// pending sources, acknowledge them and end the waits that name them.
//
// It runs on the board's notification thread inside the dispatch, which
// holds the board's lock, so its register accesses say it is held.
#include "board/board.h"
#include "board/quillbeam_regs.h"
#include "os/os_dev.h"

static_assert(QB_CTRL_IRQ == 0x48 && QB_CTRL_KEEP == 0xC0 && QB_CTRL_IRQ_PEND == 0x08);
static_assert(QB_IRQ_ENABLE_CTRL == QUILLBEAM_WAIT_BOARD_CTRL);

void qor_board_irq_service(device_rec *rec) {
  const qor_board_regs *regs = board_regs(rec);
  const std::uint16_t enabled = os_reg_mem_read_u16(rec, regs->reg_irq_enable, os_lock::held);
  const std::uint16_t status = os_reg_mem_read_u16(rec, regs->reg_irq_status, os_lock::held);
  const std::uint16_t pending = enabled & status;
  if (pending != 0) {
    // Exactly the enabled pending bits; a pending control interrupt waits for
    // the service of a later local interrupt.
    os_reg_mem_write_u16(rec, regs->reg_irq_status, pending, os_lock::held);
    qor_wait_resume_board(rec, pending);
    return;
  }
  const std::uint8_t ctrl = os_reg_mem_read_u8(rec, regs->reg_ctrl, os_lock::held);
  if ((ctrl & QB_CTRL_IRQ) == QB_CTRL_IRQ) {
    // Acknowledge bit 3; bits 6 and 7 keep their settings.
    os_reg_mem_write_u8(rec, regs->reg_ctrl,
                        static_cast<std::uint8_t>((ctrl & QB_CTRL_KEEP) | QB_CTRL_IRQ_PEND),
                        os_lock::held);
    qor_wait_resume_board(rec, QUILLBEAM_WAIT_BOARD_CTRL);
    return;
  }
  qor_wait_resume_irq(rec, QUILLBEAM_WAIT_IRQ_LOCAL_UNCLAIMED);
}
