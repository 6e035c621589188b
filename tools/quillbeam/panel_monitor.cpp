// The panel's event monitor: a thread of the panel waits for the chosen
// events in a loop and counts them by source, with the wake-up latency of
// each: from the raise to the wait's return when the panel raised the event
// on the simulated bus, from the call to the return on a real board.
#include <algorithm>
#include <cmath>

#include "panel.h"

namespace qbtool {
namespace {

using clock_type = std::chrono::steady_clock;

double us_between(clock_type::time_point a, clock_type::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

void add_latency(panel_monitor &m, double us) {
  int bin = us < 1 ? 0 : static_cast<int>(std::floor(10 * std::log10(us)));
  ++m.bins[static_cast<size_t>(std::clamp(bin, 0, PANEL_BINS - 1))];
  if (m.samples.size() < PANEL_SAMPLES)
    m.samples.push_back(us);
  else
    m.samples[m.next_sample] = us;
  m.next_sample = (m.next_sample + 1) % PANEL_SAMPLES;
  ++m.latencies;
}

// Whether the wait's return answers the page's raise.
bool answers(const panel_raise &raise, const wait_rec &rec) {
  if (raise.board) return rec.board_events == raise.board;
  return raise.irq == 0 || (rec.irq_events & raise.irq) != 0;
}

void count(panel_monitor &m, const wait_rec &rec) {
  ++m.total;
  for (size_t b = 0; b < m.board_counts.size(); ++b)
    if (rec.board_events & (1u << b)) ++m.board_counts[b];
  for (size_t b = 0; b < m.irq_counts.size(); ++b)
    if (rec.irq_events & (1u << b)) ++m.irq_counts[b];
}

void monitor_loop(panel_rec *p) {
  panel_monitor &m = p->mon;
  const bool simulated = p->sim_dev >= 0;
  while (!m.stop) {
    wait_rec rec{};
    rec.irq_events = m.irq | TOOL_WAIT_MARK;
    rec.board_events = m.events;
    auto t0 = clock_type::now();
    int r = quillbeam_dil_ioctl(p->handle, QUILLBEAM_IOCTL_WAIT_EVENT, &rec);
    auto t1 = clock_type::now();
    if (r < 0) {
      std::lock_guard<std::mutex> g(m.lock);
      m.error = r;
      break;
    }
    if (rec.flags != QUILLBEAM_WAIT_OCCURRED) continue; // a cancel: stopping, or another program's
    rec.irq_events &= ~(TOOL_WAIT_MARK & ~m.irq);
    std::lock_guard<std::mutex> g(m.lock);
    count(m, rec);
    if (!simulated) {
      add_latency(m, us_between(t0, t1));
      continue;
    }
    // On the simulated bus only raises of the panel's have a known time;
    // events from elsewhere are counted without one.
    if (m.stim) {
      std::lock_guard<std::mutex> gs(m.stim->lock);
      if (m.stim->outstanding && rec.board_events == m.stim->bits) {
        m.stim->outstanding = false;
        add_latency(m, us_between(m.stim->raised_at, t1));
        continue;
      }
    }
    if (m.raise.outstanding && answers(m.raise, rec)) {
      m.raise.outstanding = false;
      add_latency(m, us_between(m.raise.at, t1));
      m.answered.notify_all();
    }
  }
  m.done = true;
}

// Waits, up to a bound, until the monitor's wait is listed, so that a raise
// reaches it rather than a board nobody waits on.
void await_listed(panel_rec &p) {
  auto until = clock_type::now() + std::chrono::milliseconds(500);
  while (!p.mon.done && clock_type::now() < until) {
    wait_rec rec{};
    rec.irq_events = TOOL_WAIT_MARK;
    if (quillbeam_dil_ioctl(p.handle, QUILLBEAM_IOCTL_WAIT_STATUS, &rec) < 0 || rec.count >= 1)
      return;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

// One raise of the page's: once the monitor's wait is listed, and answered
// before the next, so that quick clicks are each seen and timed.
json raise_once(panel_rec &p, panel_raise mark, const std::function<int()> &raise) {
  panel_monitor &m = p.mon;
  std::lock_guard<std::mutex> one(m.raising);
  bool watched = false;
  {
    std::lock_guard<std::mutex> g(m.lock);
    // Whether the monitor waits for what this raise shows: its board bits,
    // or for a bridge source the source's bit or any notification.
    uint32_t shown = mark.board ? mark.board & m.events
                                : m.irq & (QUILLBEAM_WAIT_IRQ_ANY |
                                           (mark.irq ? mark.irq : QUILLBEAM_WAIT_IRQ_UNIDENTIFIED));
    watched = m.running && !m.done && shown != 0;
  }
  if (watched) await_listed(p);
  {
    // A raise the monitor will not see leaves no mark for a later event.
    std::lock_guard<std::mutex> g(m.lock);
    mark.at = clock_type::now();
    m.raise = watched ? mark : panel_raise{};
  }
  int r = raise();
  if (r == 0 && watched) {
    // Bounded: an event the monitor does not wait for never answers.
    std::unique_lock<std::mutex> g(m.lock);
    m.answered.wait_for(g, std::chrono::seconds(1), [&] { return !m.raise.outstanding; });
  }
  return panel_result(r);
}

void stimulus_end(panel_monitor &m) {
  if (!m.stim) return;
  stimulus_stop(*m.stim);
  std::lock_guard<std::mutex> g(m.lock);
  m.stim.reset();
}

json monitor_stop(panel_rec &p) {
  panel_monitor &m = p.mon;
  stimulus_end(m);
  if (!m.thread.joinable()) return panel_result(0);
  m.stop = true;
  // The monitor's wait ends by a cancel on the tool's mark bit; one may
  // start after the first cancel, so cancel until the thread is out.
  while (!m.done) {
    wait_rec rec{};
    rec.irq_events = TOOL_WAIT_MARK;
    quillbeam_dil_ioctl(p.handle, QUILLBEAM_IOCTL_WAIT_CANCEL, &rec);
    if (!m.done) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  m.thread.join();
  bool restore = false;
  int32_t before = 0;
  {
    std::lock_guard<std::mutex> g(m.lock);
    m.running = false;
    m.ran_s = us_between(m.started, clock_type::now()) / 1e6;
    restore = m.enables_changed;
    before = m.enables_before;
    m.enables_changed = false;
  }
  if (restore) {
    int32_t now = -1;
    if (ioctl_value(p.handle, QUILLBEAM_IOCTL_IRQ_ENABLE, &now) == 0 && now == m.enables_set)
      ioctl_value(p.handle, QUILLBEAM_IOCTL_IRQ_ENABLE, &before);
  }
  return panel_result(0);
}

} // namespace

json panel_monitor_start(panel_rec &p, uint32_t irq, uint32_t events) {
  if (irq & ~static_cast<uint32_t>(QUILLBEAM_WAIT_IRQ_MASK & ~TOOL_WAIT_MARK))
    return panel_refusal("irq bits take 0 to 0x3f");
  if (events & ~static_cast<uint32_t>(QUILLBEAM_WAIT_BOARD_MASK))
    return panel_refusal("event bits take 0 to 0x1ffff");
  if (irq == 0 && events == 0) return panel_refusal("choose at least one event or irq bit");
  std::lock_guard<std::mutex> c(p.mon.control);
  monitor_stop(p);
  panel_monitor &m = p.mon;
  // The awaited board events need their enables, as the tool's monitor adds
  // them; they go back at the stop unless changed meanwhile.
  int32_t before = -1;
  int r = ioctl_value(p.handle, QUILLBEAM_IOCTL_IRQ_ENABLE, &before);
  if (r < 0) return panel_result(r);
  int32_t want = before | static_cast<int32_t>(events);
  if (want != before) {
    int32_t v = want;
    r = ioctl_value(p.handle, QUILLBEAM_IOCTL_IRQ_ENABLE, &v);
    if (r < 0) return panel_result(r);
  }
  {
    std::lock_guard<std::mutex> g(m.lock);
    m.running = true;
    m.irq = irq;
    m.events = events;
    m.started = clock_type::now();
    m.ran_s = 0;
    m.total = 0;
    m.board_counts = {};
    m.irq_counts = {};
    m.bins = {};
    m.samples.clear();
    m.next_sample = 0;
    m.latencies = 0;
    m.rate.clear();
    m.rate_mark = 0;
    m.per_second = 0;
    m.error = 0;
    m.raise = {};
    m.enables_changed = want != before;
    m.enables_before = before;
    m.enables_set = want;
  }
  m.stop = false;
  m.done = false;
  m.thread = std::thread(monitor_loop, &p);
  json j = panel_result(0);
  j["irq_enable"] = {{"before", before}, {"now", want}};
  return j;
}

json panel_monitor_stop(panel_rec &p) {
  std::lock_guard<std::mutex> c(p.mon.control);
  return monitor_stop(p);
}

void panel_monitor_tick(panel_rec &p) {
  panel_monitor &m = p.mon;
  std::lock_guard<std::mutex> g(m.lock);
  if (!m.running) return;
  double t = us_between(m.started, clock_type::now()) / 1e6;
  double n = static_cast<double>(m.total - m.rate_mark);
  m.rate_mark = m.total;
  m.per_second = n;
  m.rate.emplace_back(t, n);
  while (m.rate.size() > 120)
    m.rate.pop_front();
}

json panel_monitor_json(panel_rec &p) {
  panel_monitor &m = p.mon;
  std::lock_guard<std::mutex> g(m.lock);
  json j;
  j["running"] = m.running;
  j["irq"] = m.irq;
  j["events"] = m.events;
  j["seconds"] = m.running ? us_between(m.started, clock_type::now()) / 1e6 : m.ran_s;
  j["total"] = m.total;
  j["board_counts"] = m.board_counts;
  j["irq_counts"] = m.irq_counts;
  j["per_second"] = m.per_second;
  json rate = json::array();
  for (const auto &[t, n] : m.rate)
    rate.push_back({t, n});
  j["rate"] = rate;
  j["bins"] = m.bins;
  j["latencies"] = m.latencies;
  j["median_us"] = percentile(m.samples, 50);
  j["p99_us"] = percentile(m.samples, 99);
  j["stimulus"] = m.stim ? m.stim->hz : 0.0;
  j["error"] = m.error ? json(result_text(m.error)) : json(nullptr);
  return j;
}

json panel_raise_board(panel_rec &p, uint32_t bits) {
  return raise_once(p, {true, bits, 0, {}}, [&] {
    return bits == QUILLBEAM_WAIT_BOARD_CTRL ? quillbeam_sim_raise_ctrl(p.sim_dev)
                                             : quillbeam_sim_raise_status(p.sim_dev, bits);
  });
}

json panel_raise_bridge(panel_rec &p, const std::string &what, int channel) {
  uint32_t irq = what == "dma"
                     ? (channel == 0 ? QUILLBEAM_WAIT_IRQ_DMA0_DONE : QUILLBEAM_WAIT_IRQ_DMA1_DONE)
                     : 0;
  return raise_once(p, {true, 0, irq, {}}, [&] {
    return what == "dma" ? quillbeam_sim_raise_dma(p.sim_dev, channel)
                         : quillbeam_sim_raise_abort(p.sim_dev);
  });
}

json panel_stimulus(panel_rec &p, double hz) {
  panel_monitor &m = p.mon;
  std::lock_guard<std::mutex> c(m.control);
  stimulus_end(m);
  if (hz == 0) return panel_result(0);
  uint32_t events = 0;
  {
    std::lock_guard<std::mutex> g(m.lock);
    if (m.running) events = m.events;
  }
  if (!events) return panel_refusal("start the monitor on some board events first");
  auto s = std::make_unique<stimulus_rec>();
  stimulus_start(*s, p.handle, p.sim_dev, events, hz, 0);
  std::lock_guard<std::mutex> g(m.lock);
  m.stim = std::move(s);
  return panel_result(0);
}

} // namespace qbtool
