// Wait events: application threads block until the board raises one of the
// events they name, a cancel or the board's last close ends them, or their
// time limit passes.
//
// Each pending wait is a node on the waiting thread's stack, listed newest
// first in the board's wait_list. The list and the records of listed waits
// are touched only under the board's lock; whichever of a resume and the
// wait's own removal unlinks the node writes the result, exactly once.
//
// The list is the truth; the board's wait index mirrors it. Every change of
// the list (insert, a resume's unlink, a wait's own removal: after its time
// limit, a cancel or the last close alike) goes through link() and unlink()
// below, which change the index with it in the same hold of the lock, so no
// thread ever sees the two disagree. A listed wait's masks do not change
// while it is listed (only whoever unlinks it writes its record), so the
// copy in its slot stays exact. While every listed wait has a slot, a
// resume scans the slots from the newest down, which is the list's order,
// and a status counts them; otherwise both walk the list.
#include <cstddef>

#include "common/qor.h"

namespace {

static_assert(offsetof(wait_rec, flags) == 0);
static_assert(offsetof(wait_rec, irq_events) == 4);
static_assert(offsetof(wait_rec, board_events) == 8);
static_assert(offsetof(wait_rec, spare_events_1) == 12);
static_assert(offsetof(wait_rec, spare_events_2) == 16);
static_assert(offsetof(wait_rec, timeout_ms) == 20);
static_assert(offsetof(wait_rec, count) == 24);

constexpr std::uint32_t ALL_EVENTS = 0xFFFFFFFFu;
constexpr int EVENT_FIELDS = 4;

bool wait_rec_valid(const wait_rec *w) {
  if (w->flags != 0 || w->spare_events_1 != 0 || w->spare_events_2 != 0 || w->count != 0)
    return false;
  if ((w->irq_events & ~QUILLBEAM_WAIT_IRQ_MASK) != 0 ||
      (w->board_events & ~QUILLBEAM_WAIT_BOARD_MASK) != 0)
    return false;
  if (w->timeout_ms > QUILLBEAM_WAIT_TIMEOUT_MAX) return false;
  // Spares are 0 by now: a wait must name some event.
  return w->irq_events != 0 || w->board_events != 0;
}

// The four event fields in the order a resume compares them.
void event_fields(wait_rec *w, std::uint32_t *fields[EVENT_FIELDS]) {
  fields[0] = &w->irq_events;
  fields[1] = &w->board_events;
  fields[2] = &w->spare_events_1;
  fields[3] = &w->spare_events_2;
}

void event_fields_clear(wait_rec *w) {
  w->irq_events = 0;
  w->board_events = 0;
  w->spare_events_1 = 0;
  w->spare_events_2 = 0;
}

// After the sleep, `sem` again, whatever the wait: a failed retake goes on
// as if it held (the dispatcher lets go of it after the command all the
// same, and a release past the count changes nothing), which the analysis
// would otherwise read as a lock that may not be held.
void sem_retake(os_sem_t *sem) ACQUIRE(sem) NO_THREAD_SAFETY_ANALYSIS {
  os_sem_lock(sem);
}

bool listed(const device_rec *rec, const wait_node *node) REQUIRES(rec->spinlock) {
  return node->prev != nullptr || rec->wait_list == node;
}

// A slot for a newly listed wait, at the top; holes are squeezed out, in
// order, when the top reaches the end. A slot keeps no spare fields: the
// wait command refuses a wait that names one before it is listed.
void index_add(device_rec *rec, wait_node *node) REQUIRES(rec->spinlock) {
  wait_index &x = rec->waits;
  const wait_rec *w = node->rec;
  node->slot = -1;
  if (x.top == WAIT_SLOTS && x.live < WAIT_SLOTS) {
    std::int32_t kept = 0;
    for (std::int32_t i = 0; i < x.top; ++i) {
      if (!x.slot[i].node) continue;
      x.slot[kept] = x.slot[i];
      x.slot[kept].node->slot = kept;
      ++kept;
    }
    for (std::int32_t i = kept; i < x.top; ++i)
      x.slot[i] = wait_slot{};
    x.top = kept;
  }
  if (x.top == WAIT_SLOTS) {
    ++x.unindexed;
    return;
  }
  x.slot[x.top] = wait_slot{w->irq_events, w->board_events, node};
  node->slot = x.top++;
  ++x.live;
}

void index_drop(device_rec *rec, wait_node *node) REQUIRES(rec->spinlock) {
  wait_index &x = rec->waits;
  if (node->slot < 0) {
    --x.unindexed;
    return;
  }
  x.slot[node->slot] = wait_slot{};
  node->slot = -1;
  if (--x.live == 0) {
    x.top = 0;
    return;
  }
  while (x.top > 0 && !x.slot[x.top - 1].node)
    --x.top;
}

void link(device_rec *rec, wait_node *node) REQUIRES(rec->spinlock) {
  node->prev = nullptr;
  node->next = rec->wait_list;
  if (node->next) node->next->prev = node;
  rec->wait_list = node;
  index_add(rec, node);
}

void unlink(device_rec *rec, wait_node *node) REQUIRES(rec->spinlock) {
  if (node->prev)
    node->prev->next = node->next;
  else
    rec->wait_list = node->next;
  if (node->next) node->next->prev = node->prev;
  node->next = nullptr;
  node->prev = nullptr;
  index_drop(rec, node);
}

// Resumes one listed wait at its first field that shares bits with the
// masks; false when none does.
bool resume_node(device_rec *rec, wait_node *node, std::uint32_t code,
                 const std::uint32_t masks[EVENT_FIELDS]) REQUIRES(rec->spinlock) {
  std::uint32_t *fields[EVENT_FIELDS];
  event_fields(node->rec, fields);
  int hit = 0;
  while (hit < EVENT_FIELDS && (*fields[hit] & masks[hit]) == 0)
    ++hit;
  if (hit == EVENT_FIELDS) return false;
  // Only the first matching field is reported, with the bits it shares.
  const std::uint32_t shared = *fields[hit] & masks[hit];
  node->rec->flags = code;
  for (int i = 0; i < EVENT_FIELDS; ++i)
    *fields[i] = i == hit ? shared : 0;
  unlink(rec, node);
  os_event_resume(&node->event);
  return true;
}

} // namespace

int qor_wait_event(device_rec *rec, void *arg) {
  auto *wait = static_cast<wait_rec *>(arg);
  if (!rec || !wait || !wait_rec_valid(wait)) return -QUILLBEAM_EINVAL;
  qor_wait_until_resumed(rec, wait, &rec->sem);
  return wait->flags == QOR_WAIT_GONE ? -QUILLBEAM_ENODEV : 0;
}

void qor_wait_until_resumed(device_rec *rec, wait_rec *wait, os_sem_t *sem) {
  const std::int64_t ticks =
      wait->timeout_ms ? os_time_ms_to_ticks(static_cast<std::int32_t>(wait->timeout_ms)) : 0;
  wait_node node;
  node.rec = wait;
  node.next = nullptr;
  node.prev = nullptr;
  node.slot = -1;
  os_time_now(&node.start);
  os_event_create(&node.event);
  qor_wait_list_insert(rec, &node);

  // Other commands of the board, cancels and closes among them, run while
  // this thread sleeps.
  os_sem_unlock(sem);
  os_event_wait(&node.event, ticks);
  sem_retake(sem);

  if (qor_wait_list_remove(rec, &node, os_lock::take)) {
    // No resume reached it: the limit passed (or the event wait failed).
    wait->flags = QUILLBEAM_WAIT_EXPIRED;
    event_fields_clear(wait);
  }
  // Off the list, so no resume can reach the event any more.
  os_event_destroy(&node.event);

  if (wait->timeout_ms != 0) {
    std::int64_t now = 0;
    os_time_now(&now);
    wait->timeout_ms = static_cast<std::uint32_t>(os_time_elapsed_ms(&node.start, &now));
  }
}

int qor_wait_list_insert(device_rec *rec, wait_node *node) {
  os_spinlock_lock(&rec->spinlock);
  if (os_dev_gone(rec) && node->rec) {
    // Its board was removed: nothing could ever resume it.
    node->rec->flags = QOR_WAIT_GONE;
    os_event_resume(&node->event);
  } else {
    link(rec, node);
  }
  os_spinlock_unlock(&rec->spinlock);
  return 0;
}

namespace {

bool list_remove(device_rec *rec, wait_node *node) REQUIRES(rec->spinlock) {
  // A listed wait's result is still 0 (a wait is refused otherwise), and
  // whoever unlinks it writes the result under this lock: a resumed waiter
  // learns at once that it is no longer there.
  const bool found = !(node->rec && node->rec->flags != 0) && listed(rec, node);
  if (found) unlink(rec, node);
  return found;
}

int resume(device_rec *rec, std::uint32_t code, const std::uint32_t masks[EVENT_FIELDS])
    REQUIRES(rec->spinlock) {
  const std::uint32_t m1 = masks[0];
  const std::uint32_t m2 = masks[1];
  int count = 0;
  wait_index &x = rec->waits;
  if (x.unindexed == 0) {
    // Newest first, as the list runs; slots keep no spare fields, and every
    // indexed wait's spares are 0. A resume leaves holes below the top, and
    // lowers the top only past slots already scanned.
    for (std::int32_t i = x.top - 1; i >= 0; --i) {
      const wait_slot &s = x.slot[i];
      if ((s.irq_events & m1) == 0 && (s.board_events & m2) == 0) continue;
      if (resume_node(rec, s.node, code, masks)) ++count;
    }
  } else {
    wait_node *node = rec->wait_list;
    while (node) {
      wait_node *const older = node->next;
      if (resume_node(rec, node, code, masks)) ++count;
      node = older;
    }
  }
  return count;
}

} // namespace

// These two take the board's lock or not as the os_lock argument says, at
// run time: the analysis checks the work inside, which requires it held.
int qor_wait_list_remove(device_rec *rec, wait_node *node, os_lock lock) NO_THREAD_SAFETY_ANALYSIS {
  if (lock == os_lock::take) os_spinlock_lock(&rec->spinlock);
  const bool found = list_remove(rec, node);
  if (lock == os_lock::take) os_spinlock_unlock(&rec->spinlock);
  return found ? 1 : 0;
}

int qor_wait_resume(device_rec *rec, std::uint32_t code, std::uint32_t m1, std::uint32_t m2,
                    std::uint32_t m3, std::uint32_t m4, os_lock lock) NO_THREAD_SAFETY_ANALYSIS {
  const std::uint32_t masks[EVENT_FIELDS] = {m1, m2, m3, m4};
  if (lock == os_lock::take) os_spinlock_lock(&rec->spinlock);
  const int count = resume(rec, code, masks);
  if (lock == os_lock::take) os_spinlock_unlock(&rec->spinlock);
  return count;
}

int qor_wait_resume_irq(device_rec *rec, std::uint32_t bits) {
  const std::uint32_t masks[EVENT_FIELDS] = {bits, 0, 0, 0};
  return resume(rec, QUILLBEAM_WAIT_OCCURRED, masks);
}

int qor_wait_resume_board(device_rec *rec, std::uint32_t bits) {
  const std::uint32_t masks[EVENT_FIELDS] = {0, bits, 0, 0};
  return resume(rec, QUILLBEAM_WAIT_OCCURRED, masks);
}

int qor_wait_cancel(device_rec *rec, void *arg) {
  auto *wait = static_cast<wait_rec *>(arg);
  if (!rec || !wait) return 0;
  wait->count = static_cast<std::uint32_t>(
      qor_wait_resume(rec, QUILLBEAM_WAIT_CANCELLED, wait->irq_events, wait->board_events,
                      wait->spare_events_1, wait->spare_events_2, os_lock::take));
  return 0;
}

void qor_wait_cancel_all(device_rec *rec) {
  qor_wait_resume(rec, QUILLBEAM_WAIT_CANCELLED, ALL_EVENTS, ALL_EVENTS, ALL_EVENTS, ALL_EVENTS,
                  os_lock::take);
}

void qor_wait_gone_all(device_rec *rec) {
  qor_wait_resume(rec, QOR_WAIT_GONE, ALL_EVENTS, ALL_EVENTS, ALL_EVENTS, ALL_EVENTS,
                  os_lock::held);
}

int qor_wait_status(device_rec *rec, void *arg) {
  auto *wait = static_cast<wait_rec *>(arg);
  if (!rec || !wait) return 0;
  std::uint32_t *masks[EVENT_FIELDS];
  event_fields(wait, masks);
  std::uint32_t count = 0;
  os_spinlock_lock(&rec->spinlock);
  if (rec->waits.unindexed == 0) {
    for (std::int32_t i = 0; i < rec->waits.top; ++i) {
      const wait_slot &s = rec->waits.slot[i];
      if ((s.irq_events & *masks[0]) != 0 || (s.board_events & *masks[1]) != 0) ++count;
    }
    os_spinlock_unlock(&rec->spinlock);
    wait->count = count;
    return 0;
  }
  for (wait_node *node = rec->wait_list; node; node = node->next) {
    std::uint32_t *fields[EVENT_FIELDS];
    event_fields(node->rec, fields);
    for (int i = 0; i < EVENT_FIELDS; ++i) {
      if (*fields[i] & *masks[i]) {
        ++count;
        break;
      }
    }
  }
  os_spinlock_unlock(&rec->spinlock);
  wait->count = count;
  return 0;
}
