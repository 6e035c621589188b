// The common driver routines shared by the maker's boards: the per-board
// record and its regions, command dispatch, register commands, interrupt
// enable and wait events.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "os/os.h"
#include "platform/plx/plx.h"
#include "quillbeam/dil.h"

struct device_rec;

// One PCI base address register of a board and its mapping into the process.
struct bar_rec {
  std::int32_t index;      // BAR number, 0 to 5
  std::uint32_t offset;    // configuration offset of the BAR register, 0x10 + 4 * index
  std::uint32_t raw;       // the BAR register as read
  std::uint32_t flag_bits; // type bits: raw & 0x3 (I/O) or raw & 0xF (memory)
  std::uint32_t io;        // 1 for an I/O BAR
  std::uint32_t phys;      // base address, type bits cleared
  std::uint32_t size;      // region size in bytes
  std::int32_t writable;   // the region table's write permission
  std::int32_t mapped;     // 1 while mapped
  void *vaddr;             // process address of the mapping
  device_rec *dev;         // the owning record
};

// One pending wait; lives on the waiting thread's stack.
struct wait_node {
  wait_rec *rec;      // the dispatcher's copy of the caller's record
  os_event_t event;   // manual reset, created not signalled
  std::int64_t start; // tick stamp when the wait began
  wait_node *next;    // next older wait
};

struct device_rec {
  plx_device_key key;
  std::uint32_t plx_open;
  plx_device_object plx;
  os_spinlock_t spinlock;
  os_sem_t sem;
  std::int32_t dev_type;
  const char *model;
  std::int32_t board_index;
  std::int32_t open_count;
  std::uint32_t share_flag;
  bar_rec bar[6];
  // notification block: notify_registered .. notify_stop
  std::uint32_t notify_registered;
  plx_notify_object notify_object;
  os_thread_t notify_thread;
  os_sem_t notify_started;
  os_sem_t notify_stopped;
  // Written by the stopper, read by the notification thread: accessed only
  // through std::atomic_ref.
  std::uint32_t notify_stop;
  std::uint32_t irq_active;
  std::uint32_t irq_users;
  wait_node *wait_list;
  volatile void *reg_ctrl;
  volatile void *reg_interval;
  volatile void *reg_irq_enable;
  volatile void *reg_irq_status;
  volatile void *reg_word_14;
  volatile void *reg_word_1c;
  volatile void *reg_input;
  volatile void *reg_word_0c;
  // Set by the interrupt set-up: only then does the tear-down touch the
  // bridge (a device the load gave up may belong to another driver).
  std::uint32_t irq_set_up;
  // Set when a notification thread could not be shown to have ended: the
  // record must then outlive the library rather than be freed under it.
  std::uint32_t notify_thread_stuck;
};

// ---- the board table (dil) --------------------------------------------------
struct device_table_t {
  device_rec *slot[QUILLBEAM_MAX_BOARDS];
  std::int32_t count;
};
extern device_table_t device_table;
int qor_dev_table_insert(device_rec *rec); // 0, or -ENOMEM when full
void qor_dev_table_remove(device_rec *rec);

// ---- record and regions (qor_dev) ---------------------------------------------
int qor_dev_alloc(device_rec **rec);
void qor_dev_free(device_rec **rec);
int qor_init_dev_create(device_rec *rec);
int qor_dev_setup(device_rec *rec);
void qor_dev_release(device_rec *rec);
int qor_dev_identify(device_rec *rec);
int qor_endian_init(device_rec *rec);
int qor_bar_acquire_all(device_rec *rec);
void qor_bar_release_all(device_rec *rec);
int qor_name_check(const char *name);
int qor_model_check();
int qor_stricmp(const char *a, const char *b);

// ---- command dispatch (qor_ioctl) -----------------------------------------------
using ioctl_service = int (*)(device_rec *rec, void *arg);
struct ioctl_entry {
  std::uint32_t word;
  ioctl_service service;
};
constexpr std::uint32_t QOR_IOCTL_END_WORD = 0xFFFFFFFFu;
constexpr std::size_t QOR_IOCTL_BUFFER = 512;
extern int qor_ioctl_count;
int _common_ioctl(device_rec *rec, std::uint32_t word, void *arg);
int qor_ioctl_init();
// The table check behind qor_ioctl_init, for any table.
int qor_ioctl_check(const ioctl_entry *table);

// ---- register commands (qor_reg) -----------------------------------------------
int qor_reg_read(device_rec *rec, void *arg);
int qor_reg_write(device_rec *rec, void *arg);
int qor_reg_mod(device_rec *rec, void *arg);
int qor_reg_field_rw(device_rec *rec, std::int32_t *arg, std::int32_t minimum, std::int32_t maximum,
                     volatile void *address, int high_bit, int low_bit);

// ---- interrupts (qor_irq) -------------------------------------------------------
int qor_irq_enable(device_rec *rec, int index);
void qor_irq_disable(device_rec *rec, int index);
int qor_irq_create(device_rec *rec);
void qor_irq_destroy(device_rec *rec);
int qor_irq_local_disable(device_rec *rec);
int qor_irq_local_enable(device_rec *rec);

// ---- waits (qor_wait) -----------------------------------------------------------
int qor_wait_event(device_rec *rec, void *arg);
int qor_wait_cancel(device_rec *rec, void *arg);
int qor_wait_status(device_rec *rec, void *arg);
void qor_wait_cancel_all(device_rec *rec);
int qor_wait_resume(device_rec *rec, std::uint32_t code, std::uint32_t m1, std::uint32_t m2,
                    std::uint32_t m3, std::uint32_t m4, int take_lock);
int qor_wait_resume_irq(device_rec *rec, std::uint32_t bits);
int qor_wait_resume_board(device_rec *rec, std::uint32_t bits);
void qor_wait_until_resumed(device_rec *rec, wait_rec *wait, os_sem_t *sem);
int qor_wait_list_insert(device_rec *rec, wait_node *node);
int qor_wait_list_remove(device_rec *rec, wait_node *node, int take_lock);
