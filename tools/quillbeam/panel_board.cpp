// The board the panel shows: opened shared, its input word and settings
// read by a thread of the panel, every change made through the library's
// commands and answered with the library's result.
#include <cstdio>
#include <iostream>

#include "panel.h"

namespace qbtool {
namespace {

using clock_type = std::chrono::steady_clock;

// The index of the board at PCI location `text` ("01:04.0"), -1 when none is.
int board_at(const options &opt, const info_rec &info, const std::string &text) {
  // The match is exact, so the text must be spelled just as pci_location gives it. The first board
  // that matches wins.
  for (int b = 0; b < info.boards; ++b)
    if (pci_location(opt, b, handle_of(b)) == text) return b;
  return -1;
}

// Takes one snapshot of the settings table. A read that fails gives a null value beside its result
// code, so one failing setting does not hide the others.
json settings_read(int handle) {
  json out = json::object();
  for (const setting_desc &s : settings()) {
    // Set afresh for each setting: -1 asks the command to read, and the call then puts the value
    // here.
    int32_t v = -1;
    int r = ioctl_value(handle, s.command, &v);
    out[s.name] = {{"value", r == 0 ? json(v) : json(nullptr)}, {"result", r}};
    // The enables by name, as the tool's other views show them.
    if (r == 0 && s.command == QUILLBEAM_IOCTL_IRQ_ENABLE) {
      std::string text = board_events_text(static_cast<uint32_t>(v));
      // Keeps what stands between the first parenthesis and the last character. In a text such as
      // "0x3 (a, b)", open is 4 and the size 10, so 4 characters from index 5 give "a, b".
      size_t open = text.find('(');
      out[s.name]["decoded"] =
          open == std::string::npos ? "none" : text.substr(open + 1, text.size() - open - 2);
    }
  }
  return out;
}

// The caller must hold p.lock, which guards version. The poller waits on the same condition, but
// its predicate looks only at stopping, so a bump does not cut its pause short.
void bump(panel_rec &p) {
  ++p.version;
  p.changed.notify_all();
}

// Holds the lock only to look at or change the shared fields and drops it around the board calls,
// so a slow call does not block the page's requests. The handle is read without the lock: it is
// set before this thread starts and cleared only after it is joined.
void poll_loop(panel_rec *p) {
  // The input lines at 20 Hz so the lamps follow them; the settings, which
  // change through the page or another program, twice a second.
  constexpr auto input_period = std::chrono::milliseconds(50);
  // Due at once, so the first pass reads the settings; the first tick waits a full second because
  // it reports on the second gone.
  auto next_settings = clock_type::now();
  auto next_tick = clock_type::now() + std::chrono::seconds(1);
  auto next_step = clock_type::now();
  unsigned step = 0;
  std::unique_lock<std::mutex> g(p->lock);
  while (!p->stopping) {
    double walk_hz = p->walk_hz;
    g.unlock();
    if (walk_hz > 0 && clock_type::now() >= next_step) {
      // Exactly one of the 16 lines is high at a time: steps 0, 1, ... 15 set 0x1, 0x2, ...
      // 0x8000, and step 16 sets 0x1 again.
      quillbeam_sim_set_input(p->sim_dev, 1u << (step++ % 16));
      // At 4 steps a second the next one is due 0.25 s from now. Counting from now means a late
      // step is not made up by a burst.
      next_step = clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                          std::chrono::duration<double>(1.0 / walk_hz));
    }
    int32_t input = 0;
    int r = ioctl_value(p->handle, QUILLBEAM_IOCTL_INPUT_READ, &input);
    json s;
    auto now = clock_type::now();
    if (now >= next_settings) {
      s = settings_read(p->handle);
      next_settings = now + std::chrono::milliseconds(500);
    }
    if (now >= next_tick) {
      panel_monitor_tick(*p);
      // Adding to the due time keeps the ticks from drifting. After a long stall the missed ones
      // are dropped: due at 10.0 and reached at 12.5, the sum 11.0 is already past, so the next is
      // set to 13.5.
      next_tick += std::chrono::seconds(1);
      if (next_tick < now) next_tick = now + std::chrono::seconds(1);
    }
    g.lock();
    // s is null on passes that did not read the settings, and then it must neither count as a
    // change nor replace the stored ones.
    if (input != p->input || r != p->input_result || (!s.is_null() && s != p->settings)) {
      p->input = input;
      p->input_result = r;
      if (!s.is_null()) p->settings = s;
      bump(*p);
    }
    // Releases the lock for the pause and holds it again on return, as the loop's test of stopping
    // needs. panel_close ends the pause early.
    p->changed.wait_for(g, input_period, [p] { return p->stopping; });
  }
}

json boards_json(const options &opt, const info_rec &info) {
  json list = json::array();
  for (int b = 0; b < info.boards; ++b) {
    std::string loc = pci_location(opt, b, handle_of(b));
    list.push_back({{"board", b},
                    {"model", b < static_cast<int>(info.models.size()) ? info.models[b] : ""},
                    {"location", loc.empty() ? json(nullptr) : json(loc)}});
  }
  return list;
}

} // namespace

// A JSON 5 is taken, while -5 and 5.0 are refused because they are not parsed as unsigned numbers.
bool panel_number(const json &v, uint64_t *out) {
  if (v.is_number_unsigned()) {
    *out = v.get<uint64_t>();
    return true;
  }
  if (v.is_string()) return parse_number(v.get<std::string>(), out);
  return false;
}

// The null result tells the page that no library call was made, unlike the code panel_result
// carries.
json panel_refusal(const std::string &message) {
  return {{"ok", false}, {"result", nullptr}, {"message", message}};
}

json panel_result(int r, const std::string &meaning) {
  json j{{"ok", r >= 0}, {"result", r}};
  if (r < 0) j["text"] = result_text(r, meaning);
  return j;
}

int panel_open(const options &opt, const std::string &board, panel_rec *p) {
  p->opt = opt;
  info_rec info;
  int rc = info_load(opt, &info);
  if (rc != EXIT_OK) return rc;
  if (!board.empty()) {
    uint64_t index = 0;
    // A number is tried first as an index, and the limit keeps the cast to int in range. Whatever
    // else is given is looked up as a location.
    if (parse_number(board, &index) && index < 1000000) {
      p->opt.board = static_cast<int>(index);
    } else {
      int b = board_at(opt, info, board);
      if (b < 0)
        return fail_plain(opt, "panel --board " + board,
                          "no board of the library's " + std::to_string(info.boards) +
                              " is at PCI location " + board + " (quillbeam list shows them)",
                          EXIT_USAGE);
      p->opt.board = b;
    }
  }
  rc = board_open(p->opt, &p->handle);
  if (rc != EXIT_OK) return rc;
  p->sim_dev = sim_device_of(p->opt, p->opt.board);
  p->location = pci_location(p->opt, p->opt.board, p->handle);
  p->boards = boards_json(p->opt, info);
  int32_t input = 0;
  // First readings, taken here because the server starts before the poller and may be asked for
  // the state at once. No other thread uses p yet, so no lock is needed.
  p->input_result = ioctl_value(p->handle, QUILLBEAM_IOCTL_INPUT_READ, &input);
  p->input = input;
  p->settings = settings_read(p->handle);
  return EXIT_OK;
}

void panel_poll_start(panel_rec &p) {
  // Call once, on an open board: the thread keeps a pointer to p, so p must stay in place until
  // panel_close has joined it.
  p.poller = std::thread(poll_loop, &p);
}

// The threads end before the handle is closed, since the poller reads the board through it. Also
// works when the poller was never started, as after a failed server start.
int panel_close(panel_rec &p) {
  panel_monitor_stop(p);
  {
    // The lock must be released before the join: the poller has to take it again to leave its
    // wait, and would otherwise never finish.
    std::lock_guard<std::mutex> g(p.lock);
    p.stopping = true;
    p.changed.notify_all();
  }
  if (p.poller.joinable()) p.poller.join();
  int handle = p.handle;
  p.handle = -1;
  return handle >= 0 ? board_close(p.opt, handle) : EXIT_OK;
}

// The table describes the settings, with their limits and format; their current values come under
// "live".
json panel_state(panel_rec &p) {
  json table = json::array();
  for (const setting_desc &s : settings())
    table.push_back({{"name", s.name},
                     {"max", s.max},
                     {"read_only", s.read_only},
                     {"hex", s.hex},
                     {"digits", s.hex_digits},
                     {"what", s.what}});
  return {{"board", p.opt.board},
          {"location", p.location.empty() ? json(nullptr) : json(p.location)},
          {"boards", p.boards},
          {"simulated", p.sim_dev >= 0},
          {"bus", p.sim_dev >= 0 ? "simulated bus" : "PLX driver"},
          {"shared", !p.opt.exclusive},
          {"settings", table},
          {"latency", p.sim_dev >= 0 ? "raise to return" : "call to return"},
          {"live", panel_live(p)}};
}

void panel_motion(panel_rec &p) {
  if (p.sim_dev < 0) return;
  {
    std::lock_guard<std::mutex> g(p.lock);
    // The poller makes the steps, so the lines start to move once it runs; at this rate a round of
    // the 16 lines takes 4 s.
    p.walk_hz = 4;
  }
  if (panel_monitor_start(p, QUILLBEAM_WAIT_IRQ_DMA0_DONE | QUILLBEAM_WAIT_IRQ_DMA1_DONE,
                          QUILLBEAM_WAIT_BOARD_MASK)["ok"] == true)
    panel_stimulus(p, 50);
}

// Callers must not hold p.lock, which is taken here and is not recursive. The monitor's part is
// gathered after its release, so the two parts may be moments apart.
json panel_live(panel_rec &p) {
  json j;
  {
    std::lock_guard<std::mutex> g(p.lock);
    j["walk"] = p.walk_hz;
    j["input"] = p.input;
    j["input_result"] = p.input_result;
    j["settings"] = p.settings;
  }
  j["monitor"] = panel_monitor_json(p);
  return j;
}

json panel_set(panel_rec &p, const json &request) {
  if (!request.is_object() || !request.contains("setting") || !request["setting"].is_string())
    return panel_refusal("give the setting's name");
  const setting_desc *s = find_setting(request["setting"].get<std::string>());
  if (!s) return panel_refusal("unknown setting");
  if (s->read_only) return panel_refusal(std::string(s->name) + " is read only");
  uint64_t requested = 0;
  if (!request.contains("value") || !panel_number(request["value"], &requested))
    return panel_refusal("not a number (decimal, or hex with 0x)");
  // -1 would read the setting and anything above 2^31 - 1 does not fit the
  // command's signed argument: the tool refuses those itself.
  if (requested > 0x7FFFFFFFu)
    return panel_refusal("does not fit the command's argument (0 to 0x7fffffff)");
  // Read before the write, so the answer can show the old value, the requested one and the one
  // read back afterwards.
  int32_t old = -1;
  ioctl_value(p.handle, s->command, &old);
  int32_t v = static_cast<int32_t>(requested);
  int r = ioctl_value(p.handle, s->command, &v);
  int32_t now = -1;
  int r_now = ioctl_value(p.handle, s->command, &now);
  json j = panel_result(r);
  j["setting"] = s->name;
  j["requested"] = requested;
  j["old"] = old;
  j["value"] = r_now == 0 ? json(now) : json(nullptr);
  // The setting's own maximum is not checked beforehand: the library decides, and the range is
  // added only once it has refused.
  if (r < 0) {
    std::string range = s->hex ? hex(static_cast<uint32_t>(s->max)) : std::to_string(s->max);
    j["hint"] = std::string(s->name) + " takes 0 to " + range;
  }
  // Stored now rather than at the poller's next read, up to half a second away. If the read back
  // failed, the earlier snapshot stays.
  json fresh = r_now == 0 ? settings_read(p.handle) : json();
  std::lock_guard<std::mutex> g(p.lock);
  if (!fresh.is_null()) p.settings = fresh;
  bump(p);
  return j;
}

json panel_sim(panel_rec &p, const json &request) {
  if (p.sim_dev < 0) return panel_refusal("the board is not on the simulated bus");
  if (!request.is_object() || !request.contains("action") || !request["action"].is_string())
    return panel_refusal("give the action");
  std::string action = request["action"].get<std::string>();
  uint64_t value = 0;
  bool has_value = request.contains("value") && panel_number(request["value"], &value);
  if (action == "input") {
    if (!has_value || value > 0xFFFF) return panel_refusal("the input word takes 0 to 0xffff");
    // The new word is not stored in p.input; the poller reads it back from the board. While the
    // walk is on, its next step replaces the word.
    int r = quillbeam_sim_set_input(p.sim_dev, static_cast<unsigned>(value));
    std::lock_guard<std::mutex> g(p.lock);
    bump(p);
    return panel_result(r);
  }
  if (action == "status") {
    if (!has_value || value == 0 || value > 0xFFFF)
      return panel_refusal("status bits take 0x1 to 0xffff");
    return panel_raise_board(p, static_cast<uint32_t>(value));
  }
  if (action == "ctrl") return panel_raise_board(p, QUILLBEAM_WAIT_BOARD_CTRL);
  if (action == "dma") {
    int channel = has_value ? static_cast<int>(value) : 0;
    if (!has_value || value > 1) return panel_refusal("DMA channel 0 or 1");
    return panel_raise_bridge(p, action, channel);
  }
  if (action == "abort") return panel_raise_bridge(p, action, 0);
  if (action == "walk") {
    // Rates must be JSON numbers, fractions included; text is not taken here. A missing one
    // becomes -1, which the range test refuses.
    double hz = request.contains("value") && request["value"].is_number()
                    ? request["value"].get<double>()
                    : -1;
    if (!(hz >= 0 && hz <= 20)) return panel_refusal("the walk takes 0 to 20 steps a second");
    std::lock_guard<std::mutex> g(p.lock);
    // 0 stops the walk. The step already scheduled keeps its time, so a new rate takes hold after
    // it.
    p.walk_hz = hz;
    bump(p);
    return panel_result(0);
  }
  if (action == "stimulus") {
    double hz = request.contains("value") && request["value"].is_number()
                    ? request["value"].get<double>()
                    : -1;
    if (!(hz >= 0 && hz <= 10000)) return panel_refusal("the stimulus takes 0 to 10000 per second");
    return panel_stimulus(p, hz);
  }
  return panel_refusal("unknown action '" + action + "'");
}

json panel_regs(panel_rec &p) {
  json doc;
  std::string text, failed;
  int r = regs_view(p.handle, p.opt.board, &doc, &text, &failed);
  json j = panel_result(r);
  if (r < 0) {
    // Names the part that failed in front of the plain result text; the registers are left out of
    // the answer.
    j["text"] = failed + ": " + result_text(r);
    return j;
  }
  j["regs"] = doc;
  j["view"] = text;
  return j;
}

} // namespace qbtool
