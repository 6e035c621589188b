// The bridge's interrupts: enable and disable through the PLX driver, the
// registration for interrupt notification, and the board's notification
// thread, which waits for the driver's notifications and hands each one to
// the interrupt service that the layer above registered on the record.
#include <atomic>
#include <cstddef>
#include <cstring>

#include "os/os.h"
#include "os/os_dev.h"

namespace {

// The start and end signals are semaphores of count 0: one thread gives
// what another takes. That is a hand-over between the notification thread
// and the one that starts or stops it, which the thread-safety analysis
// cannot follow: it sees a release of a lock nobody took.
void signal_give(os_sem_t *signal) NO_THREAD_SAFETY_ANALYSIS {
  os_sem_unlock(signal);
}

int signal_take(os_sem_t *signal) NO_THREAD_SAFETY_ANALYSIS {
  return os_sem_lock(signal);
}

// Sources named in the interrupt-source record's flag byte.
constexpr std::uint8_t SOURCES_ENABLE = PLX_IRQ_PCI_MAIN | PLX_IRQ_PCI_ABORT | PLX_IRQ_LOCAL_1;
constexpr std::uint8_t SOURCES_LOCAL = PLX_IRQ_LOCAL_1;
constexpr std::uint8_t SOURCES_NOTIFY = SOURCES_ENABLE | PLX_IRQ_DMA_0 | PLX_IRQ_DMA_1;
static_assert(SOURCES_ENABLE == 0x07 && SOURCES_LOCAL == 0x04 && SOURCES_NOTIFY == 0x37);

constexpr std::uint64_t NOTIFY_WAIT_FOREVER = 0xFFFFFFFFu;

// A driver whose own "no limit" is another value than the one passed ends
// the wait once that many milliseconds (49.7 days) have passed: the thread
// waits again at once, as after a notification. A time-out sooner than this
// is a failure like any other, reported and backed off.
constexpr std::int32_t LIMIT_RAN_OUT_MS = 1000;

// A stop gives the thread this long to end after each cancel, and cancels
// this many times, before it gives up on the thread.
constexpr DWORD STOP_WAIT_MS = 2000;
constexpr int STOP_TRIES = 2;

// A driver that fails every notification wait or status read would, retried
// at once, fill the log and keep a core busy at the thread's raised
// priority. Each report the thread can repeat (the bridge enable before
// each wait, the wait, the status read) has a run of its own: its first
// failures are reported in full, the rest counted and summed up (os_flood);
// the retries after a failed wait or status read back off, doubling from
// the first delay up to the longest.
constexpr int RETRY_FIRST_MS = 1;
constexpr int RETRY_LONGEST_MS = 100;

enum notify_failure_kind { FAILED_ENABLE = 0, FAILED_WAIT = 1, FAILED_STATUS = 2, FAILED_KINDS };

// Lives on the notification thread's stack.
struct notify_failures {
  os_flood_t runs[FAILED_KINDS];
  int delay_ms; // before the next retry; 0 after a good pass
};

static_assert(alignof(std::uint32_t) >= std::atomic_ref<std::uint32_t>::required_alignment);

void notify_block_clear(os_dev_rec *rec) {
  rec->notify = os_notify_rec{};
}

void stop_request(os_dev_rec *rec) {
  std::atomic_ref<std::uint32_t>(rec->notify.stop).store(1, std::memory_order_seq_cst);
}

bool gone(os_dev_rec *rec) {
  return std::atomic_ref<std::uint32_t>(rec->gone).load(std::memory_order_acquire) != 0;
}

// The PLX driver's word that the device object is no longer valid, while
// nobody closed it: the board was removed. Retrying would wait for ever.
bool says_removed(PLX_STATUS status) {
  return status == PLX_STATUS_INVALID_OBJECT;
}

// The board is gone: every wait on it ends now, and every later command
// fails, rather than sleeping on an interrupt that cannot come.
void board_gone(os_dev_rec *rec) {
  os_spinlock_lock(&rec->spinlock);
  std::atomic_ref<std::uint32_t>(rec->gone).store(1, std::memory_order_release);
  if (rec->irq_gone) rec->irq_gone(rec);
  os_spinlock_unlock(&rec->spinlock);
  os_line<os_site::irq_device_removed>(rec->irq_owner ? rec->irq_owner : "",
                                       static_cast<int>(rec->board_index));
}

bool stop_requested(os_dev_rec *rec) {
  return std::atomic_ref<std::uint32_t>(rec->notify.stop).load(std::memory_order_seq_cst) != 0;
}

void sources_set(plx_interrupt *sources, std::uint8_t flags) {
  std::memset(sources, 0, sizeof *sources);
  sources->flags = flags;
}

int board_of(const os_dev_rec *rec) {
  return static_cast<int>(rec->board_index);
}

// Cancels the registration if there is one; a successful cancel wakes the
// thread's pending notification wait.
void notify_cancel(os_dev_rec *rec) {
  if (!rec->notify.registered) return;
  if (gone(rec)) {
    // The driver let the registration go with the device.
    rec->notify.registered = 0;
    return;
  }
  const PLX_STATUS status = PlxPci_NotificationCancel(&rec->plx, &rec->notify.object);
  if (status == PLX_STATUS_OK)
    rec->notify.registered = 0;
  else
    os_report<os_site::irq_notify_cancel>(status, &rec->key, board_of(rec));
}

bool thread_started(os_dev_rec *rec) {
  return rec->notify.thread.tag == &rec->notify.thread && rec->notify.thread.handle;
}

// Waits for a started thread to end: first its notify.stopped signal, then
// the thread itself, so that nothing of the record is released while the
// thread still runs (it may still be inside the release of notify.stopped).
// Cancels again before each further wait. True once the thread has ended.
bool notify_thread_end(os_dev_rec *rec, int tries, DWORD wait_ms) {
  // At process exit the thread is gone already: it will signal nothing, and
  // it holds nothing any more.
  if (os_detach_mode() == OS_DETACH_PROCESS_EXIT) return true;
  bool signalled = false;
  os_boost_block();
  for (int attempt = 0; attempt < tries && !signalled; ++attempt) {
    notify_cancel(rec);
    signalled = WaitForSingleObject(rec->notify.stopped.handle, wait_ms) == WAIT_OBJECT_0;
  }
  if (!signalled) return false;
  // Under the loader's lock the thread cannot end before the unload is over;
  // it gave the signal on its way out, and does not come back into the
  // library from there.
  if (os_detach_mode() == OS_DETACH_LOADER_LOCK) return true;
  if (WaitForSingleObject(rec->notify.thread.handle, wait_ms) == WAIT_OBJECT_0) return true;
  // Signalled but still on its way out: give the signal back for the next
  // look, or the thread would never be seen to have ended.
  signal_give(&rec->notify.stopped);
  return false;
}

// Releases what the start made; only once no thread can use it.
void notify_release(os_dev_rec *rec) {
  notify_cancel(rec);
  os_thread_release(&rec->notify.thread);
  os_sem_destroy(&rec->notify.started);
  os_sem_destroy(&rec->notify.stopped);
  notify_block_clear(rec);
}

// One notification, handed with the sources that fired to the service the
// layer above registered. Runs with the board's lock held.
void notify_dispatch(os_dev_rec *rec, std::uint8_t fired) REQUIRES(rec->spinlock) {
  if (rec->irq_service) rec->irq_service(rec, fired);
}

// A failed wait or status read: reported or counted, then the back-off.
void failure_note(os_dev_rec *rec, notify_failures *f, notify_failure_kind kind,
                  PLX_STATUS status) {
  if (kind == FAILED_WAIT)
    os_report_flooded<os_site::irq_notify_wait>(&f->runs[kind], status, &rec->key, board_of(rec));
  else
    os_report_flooded<os_site::irq_notify_status>(&f->runs[kind], status, &rec->key, board_of(rec));
  // A removed board is not waited for again: the thread ends at once.
  if (says_removed(status)) return;
  f->delay_ms = f->delay_ms == 0 ? RETRY_FIRST_MS : f->delay_ms * 2;
  if (f->delay_ms > RETRY_LONGEST_MS) f->delay_ms = RETRY_LONGEST_MS;
  os_sleep_ms(f->delay_ms);
}

// Compared in ticks: 49.7 days of milliseconds do not fit the 32 bits of
// an elapsed time.
bool limit_ran_out(std::int64_t began) {
  std::int64_t now = 0;
  os_time_now(&now);
  return now - began >= os_time_ms_to_ticks(LIMIT_RAN_OUT_MS);
}

// A good pass ends the runs of the wait and the status read.
void failures_end(notify_failures *f) {
  os_flood_end(&f->runs[FAILED_WAIT]);
  os_flood_end(&f->runs[FAILED_STATUS]);
  f->delay_ms = 0;
}

// The bridge enable before each wait, with its own run of failures.
int irq_enable(os_dev_rec *rec, os_flood_t *flood) {
  plx_interrupt sources;
  sources_set(&sources, SOURCES_ENABLE);
  const PLX_STATUS status = PlxPci_InterruptEnable(&rec->plx, &sources);
  if (status == PLX_STATUS_OK) {
    if (flood) os_flood_end(flood);
    return 0;
  }
  return os_report_flooded<os_site::irq_enable>(flood, status, &rec->key, board_of(rec));
}

} // namespace

int os_irq_enable(os_dev_rec *rec) {
  return irq_enable(rec, nullptr);
}

// The lock is taken or not as the caller's os_lock says, at run time.
int os_irq_disable_all(os_dev_rec *rec, os_lock lock) NO_THREAD_SAFETY_ANALYSIS {
  if (gone(rec)) return 0; // nothing left to disable
  plx_interrupt sources;
  std::memset(&sources, 0xFF, sizeof sources);
  if (lock == os_lock::take) os_spinlock_lock(&rec->spinlock);
  const PLX_STATUS status = PlxPci_InterruptDisable(&rec->plx, &sources);
  if (lock == os_lock::take) os_spinlock_unlock(&rec->spinlock);
  if (status == PLX_STATUS_OK) return 0;
  return os_report<os_site::irq_disable_all>(status, &rec->key, board_of(rec));
}

int os_irq_local_disable(os_dev_rec *rec) {
  plx_interrupt sources;
  sources_set(&sources, SOURCES_LOCAL);
  os_spinlock_lock(&rec->spinlock);
  const PLX_STATUS status = PlxPci_InterruptDisable(&rec->plx, &sources);
  os_spinlock_unlock(&rec->spinlock);
  if (status == PLX_STATUS_OK) return 0;
  return os_report<os_site::irq_local_disable>(status, &rec->key, board_of(rec));
}

int os_irq_local_enable(os_dev_rec *rec) {
  plx_interrupt sources;
  sources_set(&sources, SOURCES_LOCAL);
  os_spinlock_lock(&rec->spinlock);
  const PLX_STATUS status = PlxPci_InterruptEnable(&rec->plx, &sources);
  os_spinlock_unlock(&rec->spinlock);
  if (status == PLX_STATUS_OK) return 0;
  return os_report<os_site::irq_local_enable>(status, &rec->key, board_of(rec));
}

int os_irq_notify_register(os_dev_rec *rec) {
  plx_interrupt sources;
  sources_set(&sources, SOURCES_NOTIFY);
  const PLX_STATUS status =
      PlxPci_NotificationRegisterFor(&rec->plx, &sources, &rec->notify.object);
  if (status == PLX_STATUS_OK) {
    rec->notify.registered = 1;
    return 0;
  }
  return os_report<os_site::irq_notify_register>(status, &rec->key, board_of(rec));
}

int os_irq_notify_start(os_dev_rec *rec) {
  // A thread that an earlier stop could not end still owns the block. If it
  // has ended since, its objects can go now; otherwise nothing may start.
  if (rec->notify_thread_stuck) {
    // The same bounded wait as the stop's: a cancel that succeeds only now
    // needs a moment to end the thread's wait.
    if (!thread_started(rec) || !notify_thread_end(rec, 1, STOP_WAIT_MS)) return -QUILLBEAM_EBUSY;
    notify_release(rec);
    rec->notify_thread_stuck = 0;
  }
  notify_block_clear(rec);
  int result = os_sem_create_qty(&rec->notify.started, 1, 0);
  if (result == 0) result = os_sem_create_qty(&rec->notify.stopped, 1, 0);
  if (result == 0) result = os_irq_notify_register(rec);
  if (result == 0) result = os_thread_create(&rec->notify.thread, os_irq_notify_thread, rec);
  if (result == 0) {
    // A start that fails here must not leave a thread behind that no
    // disable would stop.
    result = signal_take(&rec->notify.started);
    if (result != 0) os_irq_notify_stop(rec);
    return result;
  }
  if (result == -QUILLBEAM_ETIMEDOUT) {
    // The thread did not start in time and may not have been ended: should
    // it run after all, it finds the stop asked for and leaves, and what it
    // touches stays in place.
    stop_request(rec);
    notify_cancel(rec);
    rec->notify_thread_stuck = 1;
    return result;
  }
  notify_release(rec);
  return result;
}

int os_irq_notify_stop(os_dev_rec *rec) {
  stop_request(rec);
  if (!thread_started(rec)) {
    notify_release(rec);
    return 0;
  }
  if (!notify_thread_end(rec, STOP_TRIES, STOP_WAIT_MS)) {
    // Still running: its registration, semaphores and handle stay as they
    // are, and the record must outlive it.
    rec->notify_thread_stuck = 1;
    os_line<os_site::irq_thread_not_ended>(rec->irq_owner ? rec->irq_owner : "", board_of(rec));
    return -QUILLBEAM_ETIMEDOUT;
  }
  notify_release(rec);
  rec->notify_thread_stuck = 0;
  return 0;
}

void os_irq_notify_thread(void *argument) {
  auto *rec = static_cast<os_dev_rec *>(argument);
  notify_failures failures{};
  signal_give(&rec->notify.started);
  for (;;) {
    // A thread that is leaving anyway does not enable the bridge again.
    if (stop_requested(rec)) break;
    irq_enable(rec, &failures.runs[FAILED_ENABLE]);
    if (stop_requested(rec)) break;
    std::int64_t wait_began = 0;
    os_time_now(&wait_began);
    PLX_STATUS status =
        PlxPci_NotificationWait(&rec->plx, &rec->notify.object, NOTIFY_WAIT_FOREVER);
    if (status != PLX_STATUS_OK) {
      if (stop_requested(rec)) break;
      if (status == PLX_STATUS_TIMEOUT && limit_ran_out(wait_began)) continue;
      failure_note(rec, &failures, FAILED_WAIT, status);
      if (says_removed(status)) break;
      continue;
    }
    plx_interrupt fired;
    std::memset(&fired, 0, sizeof fired);
    status = PlxPci_NotificationStatus(&rec->plx, &rec->notify.object, &fired);
    if (status != PLX_STATUS_OK) {
      if (stop_requested(rec)) break;
      failure_note(rec, &failures, FAILED_STATUS, status);
      if (says_removed(status)) break;
      continue;
    }
    failures_end(&failures);
    os_spinlock_lock(&rec->spinlock);
    notify_dispatch(rec, fired.flags);
    os_spinlock_unlock(&rec->spinlock);
  }
  failures_end(&failures);
  os_flood_end(&failures.runs[FAILED_ENABLE]);
  // Ended by a removal rather than a stop: the waits learn it now. The stop
  // that the last close runs later finds this thread ended.
  if (!stop_requested(rec)) board_gone(rec);
  // The last disable ran while this thread could still enable the bridge
  // before its next wait: leave the bridge as that disable meant it.
  os_irq_disable_all(rec, os_lock::take);
  os_thread_end_signal(&rec->notify.stopped);
}

bool os_dev_gone(os_dev_rec *rec) {
  return gone(rec);
}

void os_irq_notify_await_stopped(os_dev_rec *rec, DWORD wait_ms) {
  if (rec->notify.stopped.tag == &rec->notify.stopped) {
    os_boost_block();
    WaitForSingleObject(rec->notify.stopped.handle, wait_ms);
  }
}
