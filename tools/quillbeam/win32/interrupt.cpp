// Ctrl-C while a wait is pending, on Windows. The console runs the control
// handler on a thread of its own; the handler only records the event and
// wakes a thread of the tool, which ends the pending wait the library's
// way, with WAIT_CANCEL, so the waiting thread returns from its command
// normally.
#include <windows.h>

#include <atomic>
#include <io.h>
#include <iostream>
#include <string>
#include <thread>

#include "tool.h"

namespace qbtool {
namespace {

HANDLE wake = nullptr; // set by the handler ('i', 't') or by the stop ('q')
std::atomic<char> which{0};
std::atomic<bool> requested{false};
std::atomic<bool> finished{false};
std::atomic<bool> quit{false};
std::thread watcher;

BOOL WINAPI on_control(DWORD event) {
  // Ctrl-C and Ctrl-Break ask to stop; closing the console or ending the
  // session ends the tool as SIGTERM does elsewhere.
  char c = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? 'i' : 't';
  if (which == 0) which = c;
  SetEvent(wake);
  return TRUE;
}

void watch(int handle) {
  while (!quit && which == 0)
    WaitForSingleObject(wake, INFINITE);
  if (quit) return;
  requested = true;
  // The waiting thread looks at the request before each wait, so at most one
  // more wait can start after it; cancel until the waiting side says it is
  // done. The cancel names only the tool's mark bit.
  while (!finished) {
    wait_rec rec{};
    rec.irq_events = TOOL_WAIT_MARK;
    quillbeam_dil_ioctl(handle, QUILLBEAM_IOCTL_WAIT_CANCEL, &rec);
    WaitForSingleObject(wake, 10);
  }
}

} // namespace

int interrupt_prepare() {
  if (!wake) wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!wake) return -1;
  // A console process started in a group of its own has Ctrl-C switched
  // off; it is switched on again for the tool.
  SetConsoleCtrlHandler(nullptr, FALSE);
  return SetConsoleCtrlHandler(on_control, TRUE) ? 0 : -1;
}

void interrupt_watch_start(int handle) {
  finished = false;
  quit = false;
  watcher = std::thread(watch, handle);
}

void interrupt_watch_stop() {
  finished = true;
  quit = true;
  SetEvent(wake);
  if (watcher.joinable()) watcher.join();
}

// The console gives no wait that Ctrl-C ends: the shell asks after each of
// its reads whether one came.
int input_wait() {
  if (which != 0) requested = true;
  return which != 0 ? 0 : 1;
}

void interrupt_wait() {
  while (which == 0)
    WaitForSingleObject(wake, INFINITE);
  requested = true;
}

bool interrupt_requested() {
  return requested;
}

const char *interrupt_name() {
  char c = which;
  return c == 't' ? "a console close" : c == 'i' ? "Ctrl-C" : "";
}

void interrupt_newline() {
  if (which != 'i') return;
  if (_isatty(_fileno(stdout)))
    std::cout << "\n" << std::flush;
  else if (_isatty(_fileno(stderr)))
    std::cerr << "\n";
}

} // namespace qbtool
