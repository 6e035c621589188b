// The stimulus plays the hardware on the simulated bus: it raises board
// events from a thread of its own, as a board would raise them.
#include "tool.h"

namespace qbtool {
namespace {

using clock_type = std::chrono::steady_clock;

int stimulus_raise(int dev, uint32_t bits) {
  if (bits == QUILLBEAM_WAIT_BOARD_CTRL) return quillbeam_sim_raise_ctrl(dev);
  return quillbeam_sim_raise_status(dev, bits);
}

// True once the previous raise was answered and the next wait is listed.
bool stimulus_ready(stimulus_rec &s) {
  {
    std::lock_guard<std::mutex> g(s.lock);
    if (s.outstanding) return false;
  }
  wait_rec rec{};
  rec.irq_events = TOOL_WAIT_MARK;
  int r = quillbeam_dil_ioctl(s.handle, QUILLBEAM_IOCTL_WAIT_STATUS, &rec);
  if (r < 0) {
    std::lock_guard<std::mutex> g(s.lock);
    s.error = r;
    s.stop = true;
    return false;
  }
  return rec.count >= 1;
}

void stimulus_loop(stimulus_rec *s) {
  const auto period =
      std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(1.0 / s->hz));
  auto next = clock_type::now();
  for (uint64_t k = 0; s->count == 0 || k < s->count; ++k) {
    std::this_thread::sleep_until(next);
    next += period;
    if (next < clock_type::now() - period)
      next = clock_type::now(); // fell behind: keep the rate, do not burst
    while (!s->stop && !stimulus_ready(*s))
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    if (s->stop) return;
    uint32_t bits = s->sources[k % s->sources.size()];
    {
      std::lock_guard<std::mutex> g(s->lock);
      s->outstanding = true;
      s->bits = bits;
      s->raised_at = clock_type::now();
      ++s->raised;
    }
    int r = stimulus_raise(s->dev, bits);
    if (r < 0) {
      std::lock_guard<std::mutex> g(s->lock);
      s->error = r;
      s->stop = true;
      return;
    }
  }
}

std::vector<uint32_t> stimulus_sources(uint32_t events) {
  std::vector<uint32_t> out;
  for (int b = 0; b <= 16; ++b)
    if (events & (1u << b)) out.push_back(1u << b);
  return out;
}

} // namespace

void stimulus_start(stimulus_rec &s, int handle, int dev, uint32_t events, double hz,
                    uint64_t count) {
  s.handle = handle;
  s.dev = dev;
  s.sources = stimulus_sources(events);
  s.hz = hz;
  s.count = count;
  s.thread = std::thread(stimulus_loop, &s);
}

void stimulus_stop(stimulus_rec &s) {
  s.stop = true;
  if (s.thread.joinable()) s.thread.join();
}

} // namespace qbtool
