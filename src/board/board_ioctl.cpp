// The board's command table: row n serves command number n. The load checks
// it again (qor_ioctl_init); the build checks here that every row sits at
// its number and carries the word that applications build.
#include "board/board.h"

constexpr ioctl_entry qor_board_ioctl_table[] = {
    {QUILLBEAM_IOCTL_REG_READ, qor_reg_read},
    {QUILLBEAM_IOCTL_REG_WRITE, qor_reg_write},
    {QUILLBEAM_IOCTL_REG_MOD, qor_reg_mod},
    {QUILLBEAM_IOCTL_QUERY, qor_board_query},
    {QUILLBEAM_IOCTL_INITIALIZE, qor_board_initialize},
    {QUILLBEAM_IOCTL_INTERVAL_COUNT, qor_board_interval_count},
    {QUILLBEAM_IOCTL_WORD_14, qor_board_word_14},
    {QUILLBEAM_IOCTL_INTERVAL_MS, qor_board_interval_ms},
    {QUILLBEAM_IOCTL_INTERVAL_US, qor_board_interval_us},
    {QUILLBEAM_IOCTL_IRQ_ENABLE, qor_board_irq_enable},
    {QUILLBEAM_IOCTL_CTRL_BIT7, qor_board_ctrl_bit7},
    {QUILLBEAM_IOCTL_INPUT_READ, qor_board_input_read},
    {QUILLBEAM_IOCTL_WORD_0C, qor_board_word_0c},
    {QUILLBEAM_IOCTL_WORD_1C, qor_board_word_1c},
    {QUILLBEAM_IOCTL_WAIT_EVENT, qor_wait_event},
    {QUILLBEAM_IOCTL_WAIT_CANCEL, qor_wait_cancel},
    {QUILLBEAM_IOCTL_WAIT_STATUS, qor_wait_status},
    {QOR_IOCTL_END_WORD, nullptr},
};

namespace {

constexpr bool rows_in_order() {
  for (std::uint32_t i = 0; i < QUILLBEAM_IOCTL_COUNT; ++i)
    if (QUILLBEAM_IOCTL_NUMBER_OF(qor_board_ioctl_table[i].word) != i) return false;
  return true;
}

static_assert(sizeof qor_board_ioctl_table / sizeof qor_board_ioctl_table[0] ==
                  QUILLBEAM_IOCTL_COUNT + 1,
              "17 commands and the end row");
static_assert(rows_in_order(), "row n serves command number n");
static_assert(qor_board_ioctl_table[QUILLBEAM_IOCTL_COUNT].word == QOR_IOCTL_END_WORD,
              "the end row closes the table");

} // namespace
