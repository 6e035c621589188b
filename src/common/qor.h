// The common driver routines shared by the maker's boards: the per-board
// record and its regions, command dispatch, register commands, interrupt
// enable and wait events.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "os/os_dev.h"
#include "platform/plx/plx.h"
#include "quillbeam/dil.h"

struct device_rec;

// One pending wait; lives on the waiting thread's stack.
struct wait_node {
  wait_rec *rec;      // the dispatcher's copy of the caller's record
  os_event_t event;   // manual reset, created not signalled
  std::int64_t start; // tick stamp when the wait began
  wait_node *next;    // next older wait
  wait_node *prev;    // next newer wait; null at the head
  std::int32_t slot;  // its place in the board's wait index, or -1
};

// What one listed wait waits for, beside the others in the board's record,
// so that a resume scans contiguous memory and touches a waiting thread's
// stack only where a wait matches. Slots are in the order the waits were
// listed (the list's order reversed); a slot whose wait has left is a hole
// with masks 0, which nothing matches.
struct wait_slot {
  std::uint32_t irq_events;
  std::uint32_t board_events;
  wait_node *node; // null in a hole
};
static_assert(sizeof(wait_slot) == 2 * sizeof(std::uint32_t) + sizeof(void *));

// The index of a board's listed waits, kept in step with wait_list under the
// board's lock. A wait finds no slot when every slot holds a listed wait;
// while any such wait is listed, resumes and status walk the list instead.
// A slot keeps the irq and board masks only: a listed wait names no spare
// field (the wait command refuses one).
constexpr int WAIT_SLOTS = 1024;
struct wait_index {
  std::int32_t top;       // slots in use, holes included
  std::int32_t live;      // listed waits that have a slot
  std::int32_t unindexed; // listed waits without one
  wait_slot slot[WAIT_SLOTS];
};

// The board model's own part of the record (its register block): filled
// and cleared by the model's create and destroy hooks, never looked into
// here.
struct qor_board_part {
  alignas(void *) unsigned char bytes[16 * sizeof(void *)];
};

// The record of one board: the OS layer's part, then what the common code
// and the library interface keep.
// The rule of each lock is in its fields' GUARDED_BY: `sem` guards the open
// count and what a command may leave owed; `spinlock` (in the OS part)
// guards the interrupt state and the waits. What set-up and tear-down
// touch before and after anyone else can reach the record needs neither.
struct device_rec : os_dev_rec {
  os_sem_t sem;
  std::int32_t dev_type;
  const char *model;
  std::int32_t open_count GUARDED_BY(sem);
  std::uint32_t share_flag GUARDED_BY(sem);
  // Written with `sem` held too (first open, last close): under `sem`
  // alone it may be read, not written.
  std::uint32_t irq_active GUARDED_BY(spinlock);
  std::uint32_t irq_users GUARDED_BY(spinlock);
  wait_node *wait_list GUARDED_BY(spinlock);
  // Set by the interrupt set-up: only then does the tear-down touch the
  // bridge (a device the load gave up may belong to another driver).
  std::uint32_t irq_set_up;
  // Set when a command's re-enable of the bridge's local interrupt failed:
  // the interrupt should be on, and the next command tries again.
  std::uint32_t irq_local_owed GUARDED_BY(sem);
  qor_board_part board;
  // Last: large, and read only by waits, resumes and status.
  wait_index waits GUARDED_BY(spinlock);
};

// ---- the board model (registered by the board) ------------------------------
// One row of the board identification table; a null model ends the table.
struct board_ident_row {
  const char *model;
  std::uint16_t vendor_id;
  std::uint16_t device_id;
  std::int32_t sub_vendor_id; // -1 = any
  std::int32_t sub_id;        // -1 = any
  std::uint32_t dev_type;
};

// One row of the region table (per BAR).
struct board_region_row {
  int map;      // > 0: map as memory
  int io;       // > 0: I/O access wanted
  int writable; // the register write commands may write it
};

using ioctl_service = int (*)(device_rec *rec, void *arg);
struct ioctl_entry {
  std::uint32_t word;
  ioctl_service service;
};

// What the common code and the library interface need of the board model
// they drive: its names, its tables and its hooks. Nothing above the board
// calls it by any other way.
struct qor_board_model {
  const char *dev_name;                 // DEV_NAME
  const char *dev_model;                // DEV_MODEL
  const char *base_name;                // XXX_BASE_NAME
  const board_ident_row *ident_table;   // ended by a null model
  const board_region_row *region_table; // six rows, one per BAR
  const ioctl_entry *ioctl_table;       // ended by {0xFFFFFFFF, nullptr}
  int (*create)(device_rec *rec);       // fills the board part, then the set-up
  void (*destroy)(device_rec *rec);     // the tear-down, then clears the board part
  // For a local interrupt, with the board's lock held. (The analysis does
  // not follow a call through a hook: the routines it names say REQUIRES.)
  void (*irq_service)(device_rec *rec);
  // The registers to their defaults (the INITIALIZE command's service): the
  // first open and the last close run it, with `sem` held.
  int (*initialize)(device_rec *rec, void *arg);
};
// The model this library is built with: defined by the board, handed to
// qor_board_set by the load before it looks at the first device (suites may
// hand over another).
extern const qor_board_model qor_board_built;
void qor_board_set(const qor_board_model *model);
extern const qor_board_model *qor_board;

// ---- the board table (qor_table) --------------------------------------------------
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
// How much of a record that goes is still the library's to release.
enum class qor_dev_held {
  all,     // its device too: the board's tear-down, the regions, the PLX object
  own_only // the driver has let go of the device, its mappings with it: the locks only
};
// The one way a record goes, whatever its state: what it holds, its locks,
// then its slot and its memory; the caller's pointer is set to null.
void qor_dev_discard(device_rec **rec, qor_dev_held held);
int qor_dev_identify(device_rec *rec);
int qor_endian_init(device_rec *rec);
int qor_bar_acquire_all(device_rec *rec);
void qor_bar_release_all(device_rec *rec);
int qor_name_check(const char *name);
int qor_model_check();

// Case-folding compare: b minus a at the first difference. Characters are
// signed bytes; only 'A' to 'Z' fold. Constant, so that a board's build can
// check its own names with it.
constexpr int qor_stricmp(const char *a, const char *b) {
  if (!a && !b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  const auto fold = [](char c) {
    // NOLINTNEXTLINE(bugprone-signed-char-misuse): signed bytes are the rule here
    const int code = static_cast<signed char>(c);
    return (code >= 'A' && code <= 'Z') ? code + 32 : code;
  };
  for (std::size_t i = 0;; ++i) {
    const int difference = fold(b[i]) - fold(a[i]);
    if (difference != 0) return difference;
    if (a[i] == '\0') return 0;
  }
}

// ---- command dispatch (qor_ioctl) -----------------------------------------------
constexpr std::uint32_t QOR_IOCTL_END_WORD = 0xFFFFFFFFu;
constexpr std::size_t QOR_IOCTL_BUFFER = 512;
extern int qor_ioctl_count;
// Takes `sem` around the command's service.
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
int qor_irq_enable(device_rec *rec, int index) REQUIRES(rec->sem);
void qor_irq_disable(device_rec *rec, int index);
int qor_irq_create(device_rec *rec);
void qor_irq_destroy(device_rec *rec);
int qor_irq_local_disable(device_rec *rec);
int qor_irq_local_enable(device_rec *rec) REQUIRES(rec->sem);
// Before a command: a local interrupt that a failed enable left off is
// enabled again (until an enable succeeds).
void qor_irq_local_restore(device_rec *rec) REQUIRES(rec->sem);

// ---- waits (qor_wait) -----------------------------------------------------------
int qor_wait_event(device_rec *rec, void *arg) REQUIRES(rec->sem);
int qor_wait_cancel(device_rec *rec, void *arg);
int qor_wait_status(device_rec *rec, void *arg);
void qor_wait_cancel_all(device_rec *rec);
// A wait's result when its board was removed: never seen by the
// application, whose wait command then fails with -ENODEV.
constexpr std::uint32_t QOR_WAIT_GONE = 0x100;
// Ends every pending wait of a removed board; the board's lock is held.
void qor_wait_gone_all(device_rec *rec);
int qor_wait_resume(device_rec *rec, std::uint32_t code, std::uint32_t m1, std::uint32_t m2,
                    std::uint32_t m3, std::uint32_t m4, os_lock lock);
// From the interrupt service, with the board's lock held.
int qor_wait_resume_irq(device_rec *rec, std::uint32_t bits) REQUIRES(rec->spinlock);
int qor_wait_resume_board(device_rec *rec, std::uint32_t bits) REQUIRES(rec->spinlock);
// Lets `sem` go while the wait sleeps, and takes it again.
void qor_wait_until_resumed(device_rec *rec, wait_rec *wait, os_sem_t *sem) REQUIRES(sem);
int qor_wait_list_insert(device_rec *rec, wait_node *node);
int qor_wait_list_remove(device_rec *rec, wait_node *node, os_lock lock);
