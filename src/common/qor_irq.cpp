// Interrupt users of a board and the bridge's interrupt set-up and tear-down.
//
// The board's opens are the one interrupt user (index 0). The first user
// starts the notification machinery and enables the bridge's interrupts; the
// last one disables them and stops it. The board's lock guards irq_users and
// irq_active; it is let go while the machinery starts or stops, since both
// wait for the notification thread, which needs the lock for its dispatch.
#include <cstddef>
#include <cstring>

#include "common/qor.h"

namespace {

constexpr int IRQ_USER_COUNT = 1; // index 0: the board's opens

bool user_index_valid(int index) {
  return index >= 0 && index < IRQ_USER_COUNT;
}

// Set-up and tear-down: no other thread reaches the record's interrupt
// state, so no lock guards it here.
void irq_state_clear(device_rec *rec, bool with_notify_block) NO_THREAD_SAFETY_ANALYSIS {
  if (with_notify_block) rec->notify = os_notify_rec{};
  rec->irq_active = 0;
  rec->irq_users = 0;
}

// What the dispatch hands to the waits: any interrupt plus the source.
constexpr std::uint32_t RESUME_DMA0 = QUILLBEAM_WAIT_IRQ_ANY | QUILLBEAM_WAIT_IRQ_DMA0_DONE;
constexpr std::uint32_t RESUME_DMA1 = QUILLBEAM_WAIT_IRQ_ANY | QUILLBEAM_WAIT_IRQ_DMA1_DONE;
constexpr std::uint32_t RESUME_LOCAL = QUILLBEAM_WAIT_IRQ_ANY | QUILLBEAM_WAIT_IRQ_LOCAL;
constexpr std::uint32_t RESUME_OTHER = QUILLBEAM_WAIT_IRQ_ANY | QUILLBEAM_WAIT_IRQ_UNIDENTIFIED;
static_assert(RESUME_DMA0 == 0x03 && RESUME_DMA1 == 0x05 && RESUME_LOCAL == 0x09 &&
              RESUME_OTHER == 0x11);

// One notification: the sources that fired, tested in this order, each on
// its own.
void dispatch(device_rec *rec, std::uint8_t fired) REQUIRES(rec->spinlock) {
  bool known = false;
  if (fired & PLX_IRQ_DMA_0) {
    qor_wait_resume_irq(rec, RESUME_DMA0);
    known = true;
  }
  if (fired & PLX_IRQ_DMA_1) {
    qor_wait_resume_irq(rec, RESUME_DMA1);
    known = true;
  }
  if (fired & PLX_IRQ_LOCAL_MASK) {
    qor_board->irq_service(rec);
    qor_wait_resume_irq(rec, RESUME_LOCAL);
    known = true;
  }
  if (!known) qor_wait_resume_irq(rec, RESUME_OTHER);
}

// The board was removed: its waits end now. Called with the board's lock
// held, through the record's OS part like irq_dispatch() below.
void irq_gone(os_dev_rec *os_rec) NO_THREAD_SAFETY_ANALYSIS {
  qor_wait_gone_all(static_cast<device_rec *>(os_rec));
}

// The notification thread's hook, called with the board's lock held: the
// same lock as dispatch() requires, reached through the record's OS part,
// which the analysis cannot tell from another.
void irq_dispatch(os_dev_rec *os_rec, std::uint8_t fired) NO_THREAD_SAFETY_ANALYSIS {
  dispatch(static_cast<device_rec *>(os_rec), fired);
}

} // namespace

int qor_irq_enable(device_rec *rec, int index) {
  if (!user_index_valid(index)) return -QUILLBEAM_EINVAL;
  int result = 0;
  os_spinlock_lock(&rec->spinlock);
  const std::uint32_t old_users = rec->irq_users;
  rec->irq_users = old_users | (1u << index);
  if (old_users == 0) {
    // A new start enables every source before its first wait.
    rec->irq_local_owed = 0;
    os_irq_disable_all(rec, os_lock::held);
    os_spinlock_unlock(&rec->spinlock);
    result = os_irq_notify_start(rec);
    os_spinlock_lock(&rec->spinlock);
    if (result == 0) {
      rec->irq_active = 1;
      os_irq_enable(rec);
    }
  }
  os_spinlock_unlock(&rec->spinlock);
  return result;
}

void qor_irq_disable(device_rec *rec, int index) {
  if (!user_index_valid(index)) return;
  os_spinlock_lock(&rec->spinlock);
  rec->irq_users &= ~(1u << index);
  if (rec->irq_users == 0) {
    os_irq_disable_all(rec, os_lock::held);
    if (rec->irq_active) {
      os_spinlock_unlock(&rec->spinlock);
      os_irq_notify_stop(rec);
      os_spinlock_lock(&rec->spinlock);
      rec->irq_active = 0;
    }
  }
  os_spinlock_unlock(&rec->spinlock);
}

int qor_irq_create(device_rec *rec) {
  irq_state_clear(rec, true);
  // The notification thread hands each notification to the dispatch here,
  // which hands a local interrupt on to the board's service.
  rec->irq_service = irq_dispatch;
  rec->irq_owner = qor_board->dev_name;
  rec->irq_gone = irq_gone;
  os_irq_disable_all(rec, os_lock::take);
  rec->irq_set_up = 1;
  return 0;
}

// Tear-down: the notification thread is stopped here, and no command runs.
void qor_irq_destroy(device_rec *rec) NO_THREAD_SAFETY_ANALYSIS {
  if (rec->irq_set_up) {
    os_irq_disable_all(rec, os_lock::none);
    // A board torn down with its notification still running (an unload that
    // did not stop it first) gets the stop the last close would have run.
    if (rec->irq_active || rec->notify_thread_stuck) os_irq_notify_stop(rec);
  }
  // A thread that could not be shown to have ended may still use the
  // notification block: leave it, and the record, to that thread.
  irq_state_clear(rec, rec->notify_thread_stuck == 0);
  rec->irq_set_up = 0;
}

int qor_irq_local_disable(device_rec *rec) {
  return os_irq_local_disable(rec);
}

int qor_irq_local_enable(device_rec *rec) {
  const int result = os_irq_local_enable(rec);
  // A board whose local interrupt stays off hears none of its events again:
  // remember it, so that it is not left deaf after one failed call.
  rec->irq_local_owed = result != 0 ? 1u : 0u;
  return result;
}

// irq_active is written with `sem` held as well as the board's lock (by the
// first open and the last close), so `sem` alone is enough to read it.
void qor_irq_local_restore(device_rec *rec) NO_THREAD_SAFETY_ANALYSIS {
  if (rec->irq_local_owed && rec->irq_active) qor_irq_local_enable(rec);
}
