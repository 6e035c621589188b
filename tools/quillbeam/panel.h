// The panel: a page in the browser, served by the tool from the machine the
// board is in, that shows one board live and drives it through the library.
// panel.cpp runs the command, panel_board.cpp reads and changes the board,
// panel_monitor.cpp waits for its events, panel_http.cpp serves the page.
#pragma once

#include <array>
#include <deque>
#include <memory>

#include "tool.h"

namespace qbtool {

// ---- the page (generated from tools/quillbeam/panel by embed.cmake) ----
struct panel_asset {
  const char *name; // the path under the panel's root: "", "panel.js", ...
  const unsigned char *data;
  size_t size;
};
const std::vector<panel_asset> &panel_assets();

// ---- the monitor (panel_monitor.cpp) ------------------------------------
constexpr int PANEL_BINS = 70;         // latency histogram: 10 bins a decade from 1 us
constexpr size_t PANEL_SAMPLES = 4096; // newest latencies kept for the percentiles
constexpr int PANEL_IRQ_SOURCES = 6;   // irq_events bits 0-5; bit 6 is the tool's mark

// A raise from the page, waiting for the event it causes: the event's
// return time less this one is the wake-up latency.
struct panel_raise {
  bool outstanding = false;
  uint32_t board = 0; // the board bits it raised, 0 for a bridge source
  uint32_t irq = 0;   // the irq bit that shows it, 0 for any
  std::chrono::steady_clock::time_point at;
};

struct panel_monitor {
  std::mutex control;               // one start, stop or stimulus change at a time
  std::mutex raising;               // one raise of the page's at a time
  std::mutex lock;                  // guards everything below but the thread and its flags
  std::condition_variable answered; // the page's raise reached the monitor
  bool running = false;
  uint32_t irq = 0, events = 0;
  std::chrono::steady_clock::time_point started;
  double ran_s = 0; // the last run's length, once stopped
  uint64_t total = 0;
  std::array<uint64_t, 17> board_counts{};
  std::array<uint64_t, PANEL_IRQ_SOURCES> irq_counts{};
  std::array<uint64_t, PANEL_BINS> bins{};
  std::vector<double> samples; // a ring of PANEL_SAMPLES
  size_t next_sample = 0;
  uint64_t latencies = 0;
  std::deque<std::pair<double, double>> rate; // (seconds since start, events in that second)
  uint64_t rate_mark = 0;                     // total at the last rate point
  double per_second = 0;
  int error = 0; // a failed wait, 0 if none
  panel_raise raise;
  // The enables the monitor added, put back at its stop unless changed since.
  bool enables_changed = false;
  int32_t enables_before = 0, enables_set = 0;

  std::unique_ptr<stimulus_rec> stim; // the page's stimulus on the simulated bus
  std::atomic<bool> stop{false};
  std::atomic<bool> done{true};
  std::thread thread;
};

// ---- the board the panel shows (panel_board.cpp) --------------------------
struct panel_rec {
  options opt; // the tool's options, --board resolved
  int handle = -1;
  int sim_dev = -1; // the board's device on the simulated bus, -1 on a real bus
  std::string location;
  json boards = json::array(); // every board the library found

  std::mutex lock; // guards the fields below
  std::condition_variable changed;
  uint64_t version = 0; // goes up with each change the page should see
  bool stopping = false;
  int32_t input = 0;
  int input_result = 0;
  double walk_hz = 0; // simulated bus: a bit walking over the input lines, steps a second
  json settings = json::object(); // name -> {"value", "result"}

  panel_monitor mon;
  std::thread poller;
};

// Resolves `board` (an index or a PCI location, "" for --board), loads the
// library and opens the board shared. EXIT_OK or an exit code after printing
// why; the board is closed again on failure.
int panel_open(const options &opt, const std::string &board, panel_rec *p);
// The thread that reads the input word and the settings and tells the
// page's streams when they change.
void panel_poll_start(panel_rec &p);
// On the simulated bus, sets the board in motion: the input lines walk and
// the monitor runs on a stimulus, so the page shows the library at work.
void panel_motion(panel_rec &p);
// Stops the monitor and the poller and closes the board.
int panel_close(panel_rec &p);

json panel_state(panel_rec &p); // what the page loads first
json panel_live(panel_rec &p);  // what the page's stream sends at each change
json panel_set(panel_rec &p, const json &request);
json panel_sim(panel_rec &p, const json &request);
json panel_regs(panel_rec &p);
// A number from the page: a JSON number, or text as the tool takes it.
bool panel_number(const json &v, uint64_t *out);
// {"ok": false, "message": ...}, for a request the tool refuses itself.
json panel_refusal(const std::string &message);
// {"ok": ..., "result": r, "text": "-22 EINVAL: ..."}, for a library call.
json panel_result(int r, const std::string &meaning = "");

// ---- the monitor's commands (panel_monitor.cpp) -------------------------
json panel_monitor_start(panel_rec &p, uint32_t irq, uint32_t events);
json panel_monitor_stop(panel_rec &p);
json panel_monitor_json(panel_rec &p);
// Once a second: the rate over the second gone.
void panel_monitor_tick(panel_rec &p);
// Raises on the simulated bus for the page: once the monitor's wait is
// listed, so the event reaches it, and with the time of the raise.
json panel_raise_board(panel_rec &p, uint32_t bits);
json panel_raise_bridge(panel_rec &p, const std::string &what, int channel);
json panel_stimulus(panel_rec &p, double hz);

// ---- the server (panel_http.cpp) ----------------------------------------
struct panel_http;
// Listens on 127.0.0.1:`port` (0: a free port) and serves the page under a
// random token. Null, with *error set, when it cannot listen.
panel_http *panel_http_start(panel_rec &p, int port, std::string *url, std::string *error);
void panel_http_stop(panel_http *h);

} // namespace qbtool
