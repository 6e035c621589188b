// What is particular to the QUILLBEAM board: identification, record hooks,
// initialise and query, the board commands and the interrupt service.
#pragma once

#include <cstdint>
#include <type_traits>

#include "board/main.h"
#include "common/qor.h"

// The board's part of the record: the addresses of its registers in region
// 2. Set by qor_board_create, cleared by qor_board_destroy; a pointer that
// is not set is skipped by the register routines.
struct qor_board_regs {
  volatile void *reg_ctrl;
  volatile void *reg_interval;
  volatile void *reg_irq_enable;
  volatile void *reg_irq_status;
  volatile void *reg_word_14;
  volatile void *reg_word_1c;
  volatile void *reg_input;
  volatile void *reg_word_0c;
};
static_assert(sizeof(qor_board_regs) <= sizeof(qor_board_part::bytes));
static_assert(alignof(qor_board_regs) <= alignof(qor_board_part));
static_assert(std::is_trivial_v<qor_board_regs>);

inline qor_board_regs *board_regs(device_rec *rec) {
  return reinterpret_cast<qor_board_regs *>(rec->board.bytes);
}

extern const board_ident_row qor_board_ident_table[];

extern const board_region_row qor_board_region_table[6];

// The command table, ended by {0xFFFFFFFF, nullptr}.
extern const ioctl_entry qor_board_ioctl_table[];

// Record hooks and commands 3 and 4.
int qor_board_create(device_rec *rec);
void qor_board_destroy(device_rec *rec);
int qor_board_initialize(device_rec *rec, void *arg);
int qor_board_query(device_rec *rec, void *arg);

// Commands 5 to 13.
// Each with `sem` held: the dispatcher's.
int qor_board_interval_count(device_rec *rec, void *arg) REQUIRES(rec->sem);
int qor_board_word_14(device_rec *rec, void *arg);
int qor_board_interval_ms(device_rec *rec, void *arg);
int qor_board_interval_us(device_rec *rec, void *arg);
int qor_board_irq_enable(device_rec *rec, void *arg) REQUIRES(rec->sem);
int qor_board_ctrl_bit7(device_rec *rec, void *arg);
int qor_board_input_read(device_rec *rec, void *arg);
int qor_board_word_0c(device_rec *rec, void *arg);
int qor_board_word_1c(device_rec *rec, void *arg);

// Interrupt service: called by the notification thread with the lock held.
void qor_board_irq_service(device_rec *rec) REQUIRES(rec->spinlock);
