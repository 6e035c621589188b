// Wake-up latency in the guest, raise to return: a thread waits on board
// event 0; the main thread asks the host (over /dev/ttyS1) to raise it and
// notes when it asked (t0) and when the host answered that it had (t1); the
// wait returns at t2. The raise happened between t0 and t1, so the latency
// lies between t2 - t1 and t2 - t0; both are reported, median and largest.
// Under TCG this is a figure to read, not a target.
//
//   board_latency BOARD HOST_ID ROUNDS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "quillbeam/dil.h"

namespace {

using clock_type = std::chrono::steady_clock;

double ms(clock_type::time_point a, clock_type::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

bool ask_host(int fd, const char *request) {
  if (write(fd, request, std::strlen(request)) < 0) return false;
  char answer[64];
  std::size_t used = 0;
  while (used + 1 < sizeof answer) {
    if (read(fd, answer + used, 1) != 1) return false;
    if (answer[used] == '\n') break;
    ++used;
  }
  return std::strncmp(answer, "ok", 2) == 0;
}

void report(const char *what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%s median %.2f ms, largest %.2f ms", what, v[v.size() / 2], v.back());
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: board_latency BOARD HOST_ID ROUNDS\n");
    return 2;
  }
  int board = std::atoi(argv[1]);
  int rounds = std::atoi(argv[3]);
  int host = open("/dev/ttyS1", O_RDWR | O_NOCTTY);
  if (host < 0) return std::perror("/dev/ttyS1"), 1;
  if (quillbeam_dil_init() != 0) return std::fprintf(stderr, "init failed\n"), 1;
  int dummy = 0;
  int handle = quillbeam_dil_open(board, 1, &dummy);
  if (handle < 0) return std::fprintf(stderr, "open: %d\n", handle), 1;
  std::uint32_t enable = 0x1;
  if (quillbeam_dil_ioctl(handle, QUILLBEAM_IOCTL_IRQ_ENABLE, &enable) != 0)
    return std::fprintf(stderr, "irq enable failed\n"), 1;

  char request[64];
  std::snprintf(request, sizeof request, "raise %s 0x1\n", argv[2]);
  std::vector<double> upper, lower;
  int missed = 0;
  for (int round = 0; round < rounds; ++round) {
    wait_rec rec{};
    int result = 0;
    clock_type::time_point returned;
    std::thread waiter([&] {
      rec.board_events = 0x1;
      rec.timeout_ms = 5000;
      result = quillbeam_dil_ioctl(handle, QUILLBEAM_IOCTL_WAIT_EVENT, &rec);
      returned = clock_type::now();
    });
    // Let the wait be listed before the event comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto asked = clock_type::now();
    bool raised = ask_host(host, request);
    auto answered = clock_type::now();
    waiter.join();
    if (!raised || result != 0 || rec.flags != QUILLBEAM_WAIT_OCCURRED) {
      ++missed;
      continue;
    }
    upper.push_back(ms(asked, returned));
    lower.push_back(std::max(0.0, ms(answered, returned)));
  }
  enable = 0;
  quillbeam_dil_ioctl(handle, QUILLBEAM_IOCTL_IRQ_ENABLE, &enable);
  quillbeam_dil_close(handle);
  if (upper.empty()) return std::fprintf(stderr, "no round ended by its event\n"), 1;
  std::printf("%zu rounds (%d missed): raise to return at least:", upper.size(), missed);
  report("", lower);
  std::printf("; at most:");
  report("", upper);
  std::printf("\n");
  return missed ? 1 : 0;
}
