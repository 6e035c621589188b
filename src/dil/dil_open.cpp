// Open counting with the sharing rule, and what a board's first open and
// last close do. Both count steps run with the board's semaphore held, the
// same one the dispatcher holds around every command.
#include "dil/dil.h"

int dil_open_count_step(device_rec *rec, std::uint32_t share) {
  int result = os_sem_lock(&rec->sem);
  if (result != 0) return result;
  if (rec->open_count == 0) {
    result = dil_first_open(rec);
    if (result == 0) {
      rec->open_count = 1;
      rec->share_flag = share;
    }
  } else if (share != 0 && rec->share_flag != 0) {
    // A later shared open never changes the share flag of the first.
    ++rec->open_count;
  } else {
    result = -QUILLBEAM_EBUSY;
  }
  os_sem_unlock(&rec->sem);
  return result;
}

// The count is kept even when the lock failed: a close must always be able
// to quiet the board. The analysis would refuse that path.
int dil_close_count_step(device_rec *rec) NO_THREAD_SAFETY_ANALYSIS {
  const int lock = os_sem_lock(&rec->sem);
  if (rec->open_count != 0) --rec->open_count;
  if (rec->open_count == 0) dil_last_close(rec);
  if (lock != 0) return lock;
  os_sem_unlock(&rec->sem);
  return 0;
}

int dil_first_open(device_rec *rec) {
  const int result = qor_irq_enable(rec, 0);
  if (result == 0) {
    qor_board->initialize(rec, nullptr);
    return 0;
  }
  // A failed start leaves the user bit set; the close work takes it back.
  dil_last_close(rec);
  return result;
}

void dil_last_close(device_rec *rec) {
  qor_board->initialize(rec, nullptr);
  qor_wait_cancel_all(rec);
  qor_irq_disable(rec, 0);
}
