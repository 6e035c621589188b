// wait and monitor: waits for the board's interrupt events, with an
// optional stimulus that plays the hardware on the simulated bus.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "tool.h"

namespace qbtool {
namespace {

using clock_type = std::chrono::steady_clock;

// The result is signed and keeps its fraction: it is negative when b is earlier than a.
double us_between(clock_type::time_point a, clock_type::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

} // namespace

// The local time of day with milliseconds.
std::string time_of_day() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // The milliseconds come from the same clock reading as the seconds, so the two parts of the
  // stamp belong to one moment.
  long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm local = local_time(secs);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min,
                local.tm_sec, ms);
  return text;
}

namespace {

// The value is matched whole rather than bit by bit, so a combination of flags reads as UNKNOWN.
const char *wait_result_name(uint32_t flags) {
  switch (flags) {
  case QUILLBEAM_WAIT_CANCELLED:
    return "CANCELLED";
  case QUILLBEAM_WAIT_OCCURRED:
    return "OCCURRED";
  case QUILLBEAM_WAIT_EXPIRED:
    return "EXPIRED";
  default:
    return "UNKNOWN";
  }
}

// The enables a wait needs: the board's current ones plus the awaited board
// events. Restored when the command ends.
struct enable_rec {
  // Set only after the new enables have been written; while it is false, enables_restore leaves
  // the board alone.
  bool changed = false;
  int32_t before = 0;
};

// Reads the enables, ORs in the awaited board bits and writes them back only if that adds
// something. With 0x1 enabled and 0x3 awaited it writes 0x3 and keeps 0x1 in `before`. With
// no_enable it still reads, so a board that cannot be read fails here, before the wait.
int enables_add(const options &opt, int handle, uint32_t events, bool no_enable, enable_rec *e) {
  int32_t v = -1;
  int r = ioctl_value(handle, QUILLBEAM_IOCTL_IRQ_ENABLE, &v);
  if (r < 0) return fail(opt, "get irq-enable", r);
  e->before = v;
  // The mask keeps bits that are not board events out of the enable register.
  int32_t want = v | static_cast<int32_t>(events & QUILLBEAM_WAIT_BOARD_MASK);
  if (no_enable || want == v) return EXIT_OK;
  r = ioctl_value(handle, QUILLBEAM_IOCTL_IRQ_ENABLE, &want);
  if (r < 0) return fail(opt, "set irq-enable " + hex(static_cast<uint32_t>(want)), r);
  e->changed = true;
  return EXIT_OK;
}

// Writes back the whole earlier value, so enables that something else changed during the wait are
// overwritten too. The result is ignored: the command's own result is already settled by then.
void enables_restore(int handle, const enable_rec &e) {
  if (!e.changed) return;
  int32_t v = e.before;
  ioctl_value(handle, QUILLBEAM_IOCTL_IRQ_ENABLE, &v);
}

std::string progress_text(uint64_t done, uint64_t total) {
  const int width = 30;
  // Whole-number division rounds the bar down: 7 of 20 gives 210 / 20 = 10 marks, and the bar is
  // full only when done reaches total. A total of 0 draws an empty bar instead of dividing by
  // zero.
  int filled = total ? static_cast<int>(done * width / total) : 0;
  char text[96];
  std::snprintf(text, sizeof text, "  [%-*s] %llu/%llu events", width,
                std::string(static_cast<size_t>(filled), '#').c_str(),
                static_cast<unsigned long long>(done), static_cast<unsigned long long>(total));
  return text;
}

// "0x00001 status 0", "0x10000 ctrl"; the bits alone when the names would
// not fit the column.
std::string board_column(uint32_t bits) {
  std::string names;
  if (bits & 0xFFFFu) names = "status " + bit_list(bits & 0xFFFFu);
  if (bits & QUILLBEAM_WAIT_BOARD_CTRL) names += std::string(names.empty() ? "" : ",") + "ctrl";
  std::string text = hex(bits, 5) + (names.empty() ? "" : " " + names);
  // 24 is the width of the board column in event_line, and the two must change together. Status 0
  // with the control bit gives "0x10001 status 0,ctrl", 21 characters, which fits; a longer text
  // would push the later columns out of line.
  return text.size() > 24 ? hex(bits, 5) : text;
}

constexpr const char *EVENT_HEADER =
    "time          #      board events             irq     wait ms    wake us";

std::string event_line(const monitor_event &e) {
  char text[160];
  std::snprintf(text, sizeof text, "%s  %-6llu %-24s 0x%02x %10.3f", e.stamp.c_str(),
                static_cast<unsigned long long>(e.seq), board_column(e.board).c_str(), e.irq,
                e.wait_us / 1000.0);
  std::string line = text;
  // A wake time below zero counts as not measured and its column is left off. monitor_run sets one
  // only for a raise that was seen.
  if (e.wake_us >= 0) {
    std::snprintf(text, sizeof text, " %10.1f", e.wake_us);
    line += text;
  }
  return line;
}

// Times stay in microseconds here, while the text row shows the wait in milliseconds.
json event_json(const monitor_event &e) {
  json j{{"seq", e.seq},
         {"t_s", e.t_s},
         {"time", e.stamp},
         {"irq_events", e.irq},
         {"board_events", e.board},
         {"wait_us", e.wait_us}};
  if (e.wake_us >= 0) j["wake_us"] = e.wake_us;
  return j;
}

} // namespace

// Runs one wait per pass until a count, a time limit, Ctrl-C, a cancel or a failure ends it. Each
// result is first matched with the stimulus's outstanding raise and then, if an event occurred,
// recorded and shown. The counters in `sum` are added to, so the caller passes a fresh one;
// `events` may be null. Inside the loop an ending must break, not return: the code after it stops
// the ticker and the stimulus, which use locals of this function.
int monitor_run(const options &opt, const monitor_config &cfg, std::vector<monitor_event> *events,
                monitor_summary *sum) {
  stimulus_rec stim;
  bool stimulus = cfg.stimulus > 0;
  if (stimulus) {
    stimulus_start(stim, cfg.handle, cfg.sim_dev, cfg.events, cfg.stimulus, cfg.count);
  }
  // With a stimulus, a wait that hears nothing for this long counts its raise
  // as missed instead of hanging the monitor. Generous: a loaded machine may
  // be slow to wake a thread, and a delayed event is not a lost one.
  const double guard_ms = stimulus ? std::max(5000.0, 20000.0 / cfg.stimulus) : 0;

  std::map<uint32_t, uint64_t> by_bits;
  std::atomic<uint64_t> settled{0}; // raises answered by a wait, seen or missed
  const auto start = clock_type::now();
  // On a terminal the live line shows the time elapsed, redrawn by a
  // ticker while the wait sleeps, so a quiet board never looks hung.
  live_rec live;
  // The ticker thread draws from these two atomics and from `settled`, because the fields of `sum`
  // are plain and belong to the waiting thread.
  std::atomic<uint64_t> shown_events{0};
  std::atomic<uint32_t> last_board{0};
  // Captures locals by reference and runs on the ticker thread, so live_stop must have joined that
  // thread before this function returns.
  auto live_text = [&] {
    if (cfg.progress) return progress_text(settled, cfg.count);
    uint64_t n = shown_events;
    char text[96];
    std::snprintf(text, sizeof text, "  %llu event%s, %.1f s%s%s",
                  static_cast<unsigned long long>(n), n == 1 ? "" : "s",
                  us_between(start, clock_type::now()) / 1e6, n ? ", last board " : "",
                  n ? hex(last_board, 5).c_str() : "");
    return std::string(text);
  };
  if (!opt.json && cfg.live) live_start(live, live_text);
  if (!opt.json && cfg.event_lines) live_line(live, EVENT_HEADER);
  int rc = EXIT_OK;
  for (;;) {
    // A count of 0 means no limit. With a stimulus the count is of settled raises, so misses count
    // as well: for 20 raises, 19 seen and 1 timed out still end the run, where counting events
    // alone would wait for a twentieth that is not coming.
    if (cfg.count && (stimulus ? settled.load() : sum->events) >= cfg.count) {
      sum->ended_by = "count";
      break;
    }
    if (interrupt_requested()) {
      sum->ended_by = "interrupt";
      break;
    }
    if (output_failed()) {
      sum->ended_by = "output";
      break;
    }
    {
      // The lock is held for this check alone, not across the wait, since the stimulus shares it.
      // ended_by stays unset here, which summary_print words as a failure; the error itself is
      // reported after the loop.
      std::lock_guard<std::mutex> g(stim.lock);
      if (stim.error) break;
    }
    double limit_ms = guard_ms;
    bool last_slice = false;
    if (cfg.seconds > 0) {
      double left_ms = cfg.seconds * 1000.0 - us_between(start, clock_type::now()) / 1000.0;
      if (left_ms <= 0) {
        sum->ended_by = "seconds";
        break;
      }
      // A limit of 0 means none, so it has to be tested apart from the comparison. With 12 seconds
      // to run and a 5000 ms guard, the first wait gets 5000 ms; once 5000 ms or less remain, the
      // wait gets just that and its expiry ends the run.
      if (limit_ms == 0 || left_ms <= limit_ms) {
        limit_ms = left_ms;
        last_slice = true;
      }
    }
    // The record carries the request in and the result out, so it is built anew for each wait.
    wait_rec rec{};
    rec.irq_events = cfg.irq | TOOL_WAIT_MARK;
    rec.board_events = cfg.events;
    // Rounded up because 0 asks for no time limit: a remainder of 0.4 ms must become 1, or the
    // last wait of a timed run could sleep without end.
    rec.timeout_ms = limit_ms > 0 ? static_cast<uint32_t>(std::ceil(limit_ms)) : 0;
    auto t0 = clock_type::now();
    int r = quillbeam_dil_ioctl(cfg.handle, QUILLBEAM_IOCTL_WAIT_EVENT, &rec);
    auto t1 = clock_type::now();
    if (r < 0) {
      rc = fail(opt, "wait on board " + std::to_string(cfg.board), r);
      break;
    }
    monitor_event e;
    // Takes out the mark added to the request, except for bits the caller asked for as well.
    e.irq = rec.irq_events & ~(TOOL_WAIT_MARK & ~cfg.irq);
    e.board = rec.board_events;
    e.wait_us = us_between(t0, t1);
    if (stimulus) {
      std::lock_guard<std::mutex> g(stim.lock);
      // A raise is judged missed only once it has waited the guard's time:
      // a wait whose time limit runs out just as the raise is made (the
      // last one of --seconds, above all) says nothing about the raise,
      // which stays outstanding and, at the end, counts as made while the
      // monitor stopped.
      bool occurred = rec.flags == QUILLBEAM_WAIT_OCCURRED;
      // A cancelled wait settles nothing, so its raise remains outstanding and ends up in
      // `unsettled`. An event that arrives with no raise outstanding still counts as an event, but
      // as neither seen nor missed.
      if (stim.outstanding && rec.flags != QUILLBEAM_WAIT_CANCELLED &&
          (occurred || us_between(stim.raised_at, t1) >= guard_ms * 1000.0)) {
        stim.outstanding = false;
        ++settled;
        // The bits must match exactly. A wait that returns other bits, or more of them, settles
        // the raise as missed even though an event is recorded below.
        if (occurred && rec.board_events == stim.bits) {
          ++sum->seen;
          e.wake_us = us_between(stim.raised_at, t1);
          sum->wake_us.push_back(e.wake_us);
        } else {
          ++sum->missed;
        }
      }
    }
    if (rec.flags == QUILLBEAM_WAIT_CANCELLED) {
      sum->ended_by = interrupt_requested() ? "interrupt" : "cancelled";
      break;
    }
    if (rec.flags == QUILLBEAM_WAIT_EXPIRED) {
      // Expiry of the last slice means the time is up. Otherwise only the guard ran out, and the
      // loop goes round again so that the count check can take in a miss just settled.
      if (last_slice) {
        sum->ended_by = "seconds";
        break;
      }
      continue;
    }
    ++sum->events;
    e.seq = sum->events;
    e.t_s = us_between(start, t1) / 1e6;
    e.stamp = time_of_day();
    // Expired and cancelled waits have left the pass by now, so idle slices do not distort the
    // median and p99.
    sum->wait_us.push_back(e.wait_us);
    ++by_bits[e.board];
    // Stored before shown_events, which live_text reads first: once the ticker sees a count above
    // 0, there is a board value to go with it.
    last_board = e.board;
    shown_events = sum->events;
    if (opt.json && cfg.event_lines) {
      live_line(live, json_text(event_json(e), false));
    } else if (!opt.json && cfg.event_lines) {
      live_line(live, event_line(e));
    } else if (!opt.json && !cfg.live && cfg.progress && cfg.count) {
      // Not a terminal: a progress line at each quarter.
      uint64_t quarter = std::max<uint64_t>(1, cfg.count / 4);
      if (settled % quarter == 0 || settled == cfg.count)
        live_line(live, progress_text(settled, cfg.count));
    }
    if (events) events->push_back(e);
  }
  // Taken before the threads are stopped, so that the time spent joining them does not lower the
  // rate.
  sum->seconds = us_between(start, clock_type::now()) / 1e6;
  // Does nothing if the live line was not started. A progress bar is left on the screen in its
  // final state; the elapsed-time line is wiped.
  live_stop(live, cfg.progress);
  if (!opt.json && sum->ended_by == "interrupt") interrupt_newline();
  if (stimulus) {
    // The fields below are read without the lock, so the stimulus has to be stopped first. Settled
    // raises are either seen or missed, hence raised = seen + missed + unsettled: 20 raised and 19
    // settled leave 1 unsettled.
    stimulus_stop(stim);
    sum->raised = stim.raised;
    sum->unsettled = stim.raised - settled;
    sum->stimulus_error = stim.error;
    // A failed wait has already been reported and keeps its code; the stimulus error is then only
    // recorded in `sum`.
    if (stim.error && rc == EXIT_OK) rc = fail(opt, "stimulus on the simulated bus", stim.error);
  }
  for (const auto &[bits, n] : by_bits)
    sum->by_bits.emplace_back(bits, n);
  return rc;
}

void summary_print(const monitor_config &cfg, const monitor_summary &sum) {
  // "interrupt" is absent because its wording needs the signal's name, known only at run time. A
  // reason not listed is printed as it stands.
  static const std::map<std::string, std::string> ended{
      {"count", "at the count"},
      {"seconds", "when the time was up"},
      {"cancelled", "by a cancel (another program, or the board's last close)"},
      {"output", "as standard output failed"},
      {"", "by a failure"}};
  std::printf("summary: %llu events in %.3f s (%.1f per second)\n  ended %s\n",
              static_cast<unsigned long long>(sum.events), sum.seconds,
              sum.seconds > 0 ? static_cast<double>(sum.events) / sum.seconds : 0.0,
              sum.ended_by == "interrupt" ? (std::string("by ") + interrupt_name()).c_str()
              : ended.count(sum.ended_by) ? ended.at(sum.ended_by).c_str()
                                          : sum.ended_by.c_str());
  if (!sum.by_bits.empty()) {
    // Wrapped to stay within 80 columns.
    std::string line = "  by board bits:";
    for (size_t i = 0; i < sum.by_bits.size(); ++i) {
      const auto &[bits, n] = sum.by_bits[i];
      std::string item = " " + board_events_text(bits) + " x" + std::to_string(n) +
                         (i + 1 < sum.by_bits.size() ? "," : "");
      // An item that would pass column 80 starts a new line: 70 characters plus an item of 12
      // makes 82, so the 70 are printed first. Items are not split, so a very long one can still
      // overrun.
      if (line.size() + item.size() > 80) {
        std::printf("%s\n", line.c_str());
        line = "   ";
      }
      line += item;
    }
    std::printf("%s\n", line.c_str());
  }
  if (!sum.wait_us.empty())
    std::printf("  wait, call to return: median %.3f ms, p99 %.3f ms\n",
                percentile(sum.wait_us, 50) / 1000.0, percentile(sum.wait_us, 99) / 1000.0);
  if (cfg.stimulus > 0) {
    std::printf(
        "  events raised %llu, seen %llu, missed %llu", static_cast<unsigned long long>(sum.raised),
        static_cast<unsigned long long>(sum.seen), static_cast<unsigned long long>(sum.missed));
    if (sum.unsettled)
      std::printf(" (%llu raised as the monitor stopped)",
                  static_cast<unsigned long long>(sum.unsettled));
    std::printf("\n");
    if (!sum.wake_us.empty())
      std::printf("  wake, raise to return: median %.1f us, p99 %.1f us, max %.1f us\n",
                  percentile(sum.wake_us, 50), percentile(sum.wake_us, 99),
                  percentile(sum.wake_us, 100));
  }
  // Pushes the text out before the caller goes on to write through other streams.
  std::fflush(stdout);
}

// The stimulus keys appear only when a stimulus ran, so a reader must not count on them. Unlike
// the printed summary, the waits stay in microseconds.
json summary_json(const monitor_config &cfg, const monitor_summary &sum) {
  json j;
  j["events"] = sum.events;
  j["seconds"] = sum.seconds;
  j["ended_by"] = sum.ended_by;
  if (sum.ended_by == "interrupt") j["signal"] = interrupt_name();
  json bits = json::array();
  for (const auto &[b, n] : sum.by_bits)
    bits.push_back({{"board_events", b}, {"count", n}});
  j["by_bits"] = bits;
  j["wait_us"] = {{"median", percentile(sum.wait_us, 50)}, {"p99", percentile(sum.wait_us, 99)}};
  if (cfg.stimulus > 0) {
    j["raised"] = sum.raised;
    j["seen"] = sum.seen;
    j["missed"] = sum.missed;
    j["unsettled"] = sum.unsettled;
    j["wake_us"] = {{"median", percentile(sum.wake_us, 50)},
                    {"p99", percentile(sum.wake_us, 99)},
                    {"max", percentile(sum.wake_us, 100)}};
  }
  return j;
}

// Sets up what a wait needs, runs `body` with the board's handle and its simulated device (-1
// without a stimulus), then undoes the steps in reverse. The option checks come first, so a usage
// error is told before the library is loaded or a board touched.
int with_waiting_board(const options &opt, const wait_options &w,
                       const std::function<int(int, int)> &body) {
  int sim_dev = -1;
  if (w.stimulus > 0) {
    sim_dev = sim_device_of(opt, opt.board);
    if (sim_dev < 0)
      return fail_plain(opt, "--stimulus",
                        "needs board " + std::to_string(opt.board) +
                            " on the simulated bus (--sim or QUILLBEAM_PLX=sim...)",
                        EXIT_USAGE);
    // The stimulus raises board events only, so a wait for irq events alone would get no answer
    // from it.
    if (!(w.events & QUILLBEAM_WAIT_BOARD_MASK))
      return fail_plain(opt, "--stimulus", "raises board events: give --events", EXIT_USAGE);
  }
  if (interrupt_prepare() != 0)
    return fail_plain(opt, "pipe", "cannot create the Ctrl-C pipe", EXIT_FAILURE_RESULT);
  int rc = library_start(opt);
  if (rc != EXIT_OK) return rc;
  int handle = session().handle;
  // Only a handle opened here is closed here; closing the shell's would take the board from its
  // later commands.
  bool own = handle < 0; // the shell holds its board open
  if (own) {
    rc = board_open(opt, &handle);
    if (rc != EXIT_OK) return rc;
  }
  enable_rec enables;
  rc = enables_add(opt, handle, w.events, w.no_enable, &enables);
  // If the enables could not be set, `body` is skipped but the board is still closed below. The
  // watch holds the handle, so it is stopped before the handle can be closed.
  if (rc == EXIT_OK) {
    interrupt_watch_start(handle);
    rc = body(handle, sim_dev);
    interrupt_watch_stop();
    enables_restore(handle, enables);
  }
  int rc_close = own ? board_close(opt, handle) : EXIT_OK;
  // The body's result wins over a failed close: an expired wait still exits as expired.
  return rc != EXIT_OK ? rc : rc_close;
}

int cmd_wait(const options &opt, const wait_options &w) {
  return with_waiting_board(opt, w, [&](int handle, int sim_dev) {
    // With --json the document alone goes to standard output.
    (opt.json ? std::cerr : std::cout)
        << "waiting on board " << opt.board << ": board " << board_events_text(w.events) << ", irq "
        << irq_events_text(w.irq) << ", "
        << (w.timeout_ms ? "limit " + std::to_string(w.timeout_ms) + " ms"
                         : std::string("no time limit"))
        << " (Ctrl-C cancels)" << std::endl;
    // Declared even without a stimulus, since stimulus_stop is called on it either way.
    stimulus_rec stim;
    if (w.stimulus > 0) {
      stimulus_start(stim, handle, sim_dev, w.events, w.stimulus, 1);
    }
    wait_rec rec{};
    rec.irq_events = w.irq | TOOL_WAIT_MARK;
    rec.board_events = w.events;
    rec.timeout_ms = w.timeout_ms;
    int r = 0;
    auto t0 = clock_type::now();
    // Ctrl-C may come while the board is being opened. The wait is then skipped and marked
    // cancelled, so the exit code follows the same path as for a wait that was cut short.
    if (!interrupt_requested())
      r = quillbeam_dil_ioctl(handle, QUILLBEAM_IOCTL_WAIT_EVENT, &rec);
    else
      rec.flags = QUILLBEAM_WAIT_CANCELLED;
    // Read before the stimulus is stopped, so the elapsed time covers the wait alone.
    auto t1 = clock_type::now();
    stimulus_stop(stim);
    if (interrupt_requested()) interrupt_newline();
    if (r < 0) return fail(opt, "wait on board " + std::to_string(opt.board), r);
    uint32_t irq = rec.irq_events & ~(TOOL_WAIT_MARK & ~w.irq);
    double ms = us_between(t0, t1) / 1000.0;
    if (opt.json) {
      // elapsed_ms is measured here around the call; library_ms is what the record's timeout_ms
      // holds after it, and is null when no limit was asked for.
      json doc{{"board", opt.board},
               {"result", wait_result_name(rec.flags)},
               {"flags", rec.flags},
               {"irq_events", irq},
               {"board_events", rec.board_events},
               {"elapsed_ms", ms},
               {"library_ms", w.timeout_ms ? json(rec.timeout_ms) : json(nullptr)},
               {"interrupted", interrupt_requested()}};
      if (interrupt_requested()) doc["signal"] = interrupt_name();
      json_print(opt, doc);
    } else {
      char text[64];
      std::snprintf(text, sizeof text, "%.3f ms", ms);
      std::cout << wait_result_name(rec.flags) << ": board " << board_events_text(rec.board_events)
                << ", irq " << irq_events_text(irq) << ", after " << text;
      if (w.timeout_ms) std::cout << " (the library says " << rec.timeout_ms << " ms)";
      if (rec.flags == QUILLBEAM_WAIT_CANCELLED)
        std::cout << (interrupt_requested() ? std::string(" - ") + interrupt_name()
                                            : std::string(" - cancelled by another program"));
      std::cout << std::endl;
    }
    // A result that is neither an event nor an expiry exits as cancelled, including one named
    // UNKNOWN.
    if (rec.flags == QUILLBEAM_WAIT_OCCURRED) return EXIT_OK;
    return rec.flags == QUILLBEAM_WAIT_EXPIRED ? EXIT_EXPIRED : EXIT_CANCELLED;
  });
}

int cmd_monitor(const options &opt, const wait_options &w) {
  return with_waiting_board(opt, w, [&](int handle, int sim_dev) {
    monitor_config cfg;
    cfg.handle = handle;
    cfg.board = opt.board;
    cfg.sim_dev = sim_dev;
    cfg.irq = w.irq;
    cfg.events = w.events;
    cfg.count = w.count;
    cfg.seconds = w.seconds;
    cfg.stimulus = w.stimulus;
    cfg.live = !opt.json && stdout_is_terminal();
    {
      // Two lines within 80 columns; with --json on standard error.
      std::ostream &say = opt.json ? std::cerr : std::cout;
      say << "monitoring board " << opt.board << ": board " << board_events_text(w.events)
          << ", irq " << irq_events_text(w.irq) << "\n  ends by Ctrl-C";
      if (w.count) say << ", after " << w.count << " events";
      if (w.seconds > 0) say << ", after " << w.seconds << " s";
      if (w.stimulus > 0) say << "; stimulus " << w.stimulus << " per second";
      say << std::endl;
    }
    monitor_summary sum;
    // No event list is kept: the null pointer leaves the events to be shown as they come.
    int rc = monitor_run(opt, cfg, nullptr, &sum);
    if (opt.json) {
      // The last line of the stream; a failure has given its error line.
      if (rc == EXIT_OK) {
        json doc{{"board", opt.board},
                 {"irq_mask", w.irq},
                 {"board_mask", w.events},
                 {"summary", summary_json(cfg, sum)}};
        std::cout << json_text(doc, false) << std::endl;
      }
    } else {
      summary_print(cfg, sum);
    }
    if (rc != EXIT_OK) return rc;
    // Ctrl-C is the ordinary way to end a monitor and exits as success, unlike in cmd_wait; only a
    // cancel from elsewhere exits as cancelled. Missed raises exit as expired, but raises left
    // unsettled at the end do not.
    if (sum.ended_by == "cancelled") return EXIT_CANCELLED;
    if (w.stimulus > 0 && sum.missed) return EXIT_EXPIRED;
    return EXIT_OK;
  });
}

} // namespace qbtool
