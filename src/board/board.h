// What is particular to the QUILLBEAM board: identification, record hooks,
// initialise and query, the board commands and the interrupt service.
#pragma once

#include <cstdint>

#include "board/main.h"
#include "common/qor.h"

// One row of the board identification table; a null model ends the table.
struct board_ident_row {
  const char *model;
  std::uint16_t vendor_id;
  std::uint16_t device_id;
  std::int32_t sub_vendor_id; // -1 = any
  std::int32_t sub_id;        // -1 = any
  std::uint32_t dev_type;
};
extern const board_ident_row qor_board_ident_table[];

// One row of the region table (per BAR).
struct board_region_row {
  int map;      // > 0: map as memory
  int io;       // > 0: I/O access wanted
  int writable; // the register write commands may write it
};
extern const board_region_row qor_board_region_table[6];

// The command table, ended by {0xFFFFFFFF, nullptr}.
extern const ioctl_entry qor_board_ioctl_table[];

// Record hooks and commands 3 and 4.
int qor_board_create(device_rec *rec);
void qor_board_destroy(device_rec *rec);
int qor_board_initialize(device_rec *rec, void *arg);
int qor_board_query(device_rec *rec, void *arg);

// Commands 5 to 13.
int qor_board_interval_count(device_rec *rec, void *arg);
int qor_board_word_14(device_rec *rec, void *arg);
int qor_board_interval_ms(device_rec *rec, void *arg);
int qor_board_interval_us(device_rec *rec, void *arg);
int qor_board_irq_enable(device_rec *rec, void *arg);
int qor_board_ctrl_bit7(device_rec *rec, void *arg);
int qor_board_input_read(device_rec *rec, void *arg);
int qor_board_word_0c(device_rec *rec, void *arg);
int qor_board_word_1c(device_rec *rec, void *arg);

// Interrupt service: called by the notification thread with the lock held.
void qor_board_irq_service(device_rec *rec);
