// Manual-reset events: created non-signalled, signalled at most once, and
// left signalled until destroyed (one per waiting caller).
#include <cstdio>

#include "os/os.h"

void os_event_create(os_event_t *event) {
  event->handle = nullptr;
  HANDLE handle = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!handle) {
    os_report<os_site::event_create>(GetLastError(), nullptr);
    return;
  }
  event->handle = handle;
}

void os_event_destroy(os_event_t *event) {
  if (event->handle) CloseHandle(event->handle);
  event->handle = nullptr;
}

void os_event_resume(os_event_t *event) {
  if (!event->handle) return;
  if (!SetEvent(event->handle)) os_report<os_site::event_resume>(GetLastError(), nullptr);
}

void os_event_wait(os_event_t *event, std::int64_t ticks) {
  if (!event->handle) return;
  // A limit that rounds to 0 ms polls the event once.
  const DWORD limit = ticks == 0 ? INFINITE : static_cast<DWORD>(os_time_ticks_to_ms(ticks));
  os_boost_block();
  const DWORD waited = WaitForSingleObject(event->handle, limit);
  if (waited == WAIT_OBJECT_0 || waited == WAIT_TIMEOUT) return;
  const DWORD error = GetLastError();
  os_report<os_site::event_wait>(error, nullptr, static_cast<unsigned long>(WAIT_OBJECT_0),
                                 static_cast<unsigned long>(waited));
}
