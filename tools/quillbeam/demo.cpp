// demo: the whole library on a simulated board, in a few seconds.
//
// The library writes its log through a buffered stream that it closes when
// it unloads, at process exit. So the demo runs its story in a child process
// and the parent, once the child has exited, shows the log complete.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "tool.h"

namespace qbtool {
namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point t) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

// Prints text lines on a terminal, or collects them for the JSON document.
struct story_rec {
  const options &opt;
  json doc;
  void say(const std::string &line) const {
    if (!opt.json) std::cout << line << std::endl;
  }
};

int set_setting(story_rec &s, int handle, const char *name, int32_t value, int32_t *now) {
  const setting_desc *d = find_setting(name);
  int32_t v = value;
  int r = ioctl_value(handle, d->command, &v);
  if (r < 0) return fail(s.opt, std::string("set ") + name + " " + std::to_string(value), r);
  *now = -1;
  r = ioctl_value(handle, d->command, now);
  if (r < 0) return fail(s.opt, std::string("get ") + name, r);
  s.doc["settings"][name] = *now;
  return EXIT_OK;
}

} // namespace

// The story, in the child process. With --json its standard output is the
// pipe to the parent, which adds the log to the document.
int demo_story(const options &opt_in, const demo_options &d) {
  options opt = opt_in;
  opt.sim = true; // the demo always runs on the simulated bus
  story_rec s{opt, json::object()};
  if (interrupt_prepare() != 0)
    return fail_plain(opt, "pipe", "cannot create the Ctrl-C pipe", EXIT_FAILURE_RESULT);
  int sim_dev = sim_device_of(opt, opt.board);
  if (sim_dev < 0)
    return fail_plain(opt, "--board", "the simulated bus has no board " + std::to_string(opt.board),
                      EXIT_USAGE);

  // 1. Load.
  auto t = clock_type::now();
  int rc = library_start(opt);
  if (rc != EXIT_OK) return rc;
  double load_ms = ms_since(t);
  char line[256];
  std::snprintf(line, sizeof line, "1. load: quillbeam_dil_init() = 0 in %.1f ms", load_ms);
  s.say(line);
  s.doc["load"] = {{"result", 0}, {"ms", load_ms}};

  // 2. The information device.
  int dummy = 0;
  int info = quillbeam_dil_open(QUILLBEAM_INFO_INDEX, 0, &dummy);
  if (info < 0) return fail(opt, "open the information device", info);
  char text[1024] = {};
  int n = quillbeam_dil_read(info, text, sizeof text);
  quillbeam_dil_close(info);
  if (n < 0) return fail(opt, "read the information device", n);
  s.say("2. the information device (board index -1) reads:");
  std::string indented = "     " + std::string(text);
  for (size_t p = 0; (p = indented.find('\n', p)) != std::string::npos; p += 6)
    indented.replace(p, 1, "\n     ");
  s.say(indented);
  s.doc["info"] = std::string(text) + "\n";

  // 3. Open.
  int handle = 0;
  rc = board_open(opt, &handle);
  if (rc != EXIT_OK) return rc;
  std::snprintf(line, sizeof line, "3. open: board %d, handle 0x%04x", opt.board, handle);
  s.say(line);
  s.doc["board"] = opt.board;
  s.doc["handle"] = handle;

  // 4. Configure: a 1 ms interval, and the interrupts of status bits 0-3
  // and of the control register.
  const uint32_t events = 0x0000Fu | QUILLBEAM_WAIT_BOARD_CTRL;
  int32_t interval = 0, count = 0, enables = 0;
  rc = set_setting(s, handle, "interval-ms", 1, &interval);
  if (rc == EXIT_OK)
    rc = set_setting(s, handle, "irq-enable", static_cast<int32_t>(events), &enables);
  if (rc == EXIT_OK) {
    count = -1;
    int r = ioctl_value(handle, QUILLBEAM_IOCTL_INTERVAL_COUNT, &count);
    if (r < 0) rc = fail(opt, "get interval-count", r);
    s.doc["settings"]["interval-count"] = count;
  }
  if (rc != EXIT_OK) {
    board_close(opt, handle);
    return rc;
  }
  std::snprintf(line, sizeof line,
                "4. configure: interval-ms %d (interval-count %d), irq-enable %s", interval, count,
                board_events_text(static_cast<uint32_t>(enables)).c_str());
  s.say(line);

  // 5. Monitor, with the stimulus raising the events.
  monitor_config cfg;
  cfg.handle = handle;
  cfg.board = opt.board;
  cfg.sim_dev = sim_dev;
  cfg.events = events;
  cfg.count = d.events;
  cfg.stimulus = d.rate;
  cfg.event_lines = false;
  cfg.progress = true;
  cfg.live = !opt.json && stdout_is_terminal();
  std::snprintf(line, sizeof line,
                "5. monitor: %llu events; a stimulus thread raises status bits 0-3 and the "
                "control interrupt in turn, %.0f per second",
                static_cast<unsigned long long>(d.events), d.rate);
  s.say(line);
  interrupt_watch_start(handle);
  monitor_summary sum;
  rc = monitor_run(opt, cfg, nullptr, &sum);
  interrupt_watch_stop();
  bool stopped = sum.ended_by == "interrupt";
  bool all_seen = rc == EXIT_OK && sum.raised == d.events && sum.seen == sum.raised;
  if (!opt.json) summary_print(cfg, sum);
  s.doc["summary"] = summary_json(cfg, sum);
  s.doc["all_seen"] = all_seen;
  s.doc["stopped"] = stopped;
  if (stopped) {
    // Not a fault of the library: the events not raised were not missed.
    std::snprintf(line, sizeof line, "   stopped by %s after %llu of %llu events", interrupt_name(),
                  static_cast<unsigned long long>(sum.raised),
                  static_cast<unsigned long long>(d.events));
  } else if (all_seen) {
    std::snprintf(line, sizeof line, "   every raised event was seen: %llu of %llu",
                  static_cast<unsigned long long>(sum.seen),
                  static_cast<unsigned long long>(sum.raised));
  } else {
    std::snprintf(
        line, sizeof line, "   NOT every event was seen: %llu seen of %llu raised (%llu asked)",
        static_cast<unsigned long long>(sum.seen), static_cast<unsigned long long>(sum.raised),
        static_cast<unsigned long long>(d.events));
  }
  s.say(line);

  // 6. Close.
  int r = quillbeam_dil_close(handle);
  if (r < 0) return fail(opt, "close board " + std::to_string(opt.board), r);
  if (rc != EXIT_OK) return rc; // the failure has been told
  s.say("6. close: quillbeam_dil_close() = 0; the last close reset the board");
  s.doc["close"] = r;
  if (opt.json) std::cout << json_text(s.doc, false) << std::flush;
  if (stopped) return EXIT_CANCELLED;
  return all_seen ? EXIT_OK : EXIT_EXPIRED;
}

namespace {

// The log file this run wrote: QUILLBEAM_DIL_LOG_FILE itself, else the
// newest generated name in the log folder or the current directory.
std::string find_log(const std::string &dir, fs::file_time_type since) {
  const char *file = std::getenv("QUILLBEAM_DIL_LOG_FILE");
  std::error_code ec;
  if (file && *file && fs::is_regular_file(file, ec)) return file;
  std::string best;
  fs::file_time_type best_time = since;
  for (const std::string &d : {dir}) {
    if (d.empty()) continue;
    for (const auto &entry : fs::directory_iterator(d, ec)) {
      std::string name = entry.path().filename().string();
      if (name.rfind("quillbeam_dil_log_", 0) != 0 || !entry.is_regular_file(ec)) continue;
      auto when = entry.last_write_time(ec);
      if (!ec && when >= best_time) {
        best_time = when;
        best = entry.path().string();
      }
    }
    if (!best.empty()) break;
  }
  return best;
}

std::vector<std::string> last_lines(const std::string &path, size_t n, size_t *total) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  *total = lines.size();
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

} // namespace

int cmd_demo(const options &opt, const demo_options &d) {
  if (d.story) return demo_story(opt, d);
  const log_place &lp = log_where();
  std::string log_dir = lp.dir;
  if (!opt.json)
    std::cout << "QUILLBEAM demo on a simulated board; the library logs to " << log_where_text()
              << std::endl;
  auto since = fs::file_time_type::clock::now() - std::chrono::seconds(2);

  std::string child_json;
  int rc = demo_child_run(opt, d, &child_json);
  if (rc < 0)
    return fail_plain(opt, "demo", "cannot start the demo's process", EXIT_FAILURE_RESULT);

  std::string log = lp.discarded ? "" : find_log(log_dir, since);
  size_t total = 0;
  std::vector<std::string> tail;
  if (!log.empty()) tail = last_lines(log, 8, &total);
  if (opt.json) {
    json doc = json::parse(child_json, nullptr, false);
    if (doc.is_discarded()) doc = json::object();
    doc["log"] = {
        {"file", log.empty() ? json(nullptr) : json(log)}, {"lines", total}, {"last_lines", tail}};
    doc["exit_code"] = rc;
    json_print(opt, doc);
    return rc;
  }
  if (lp.discarded) {
    std::cout << "7. log: discarded" << std::endl;
  } else if (log.empty()) {
    std::cout << "7. log: no log file was found" << std::endl;
  } else {
    std::cout << "7. log: " << log << " (" << total << " lines); its last lines:" << std::endl;
    for (const std::string &l : tail)
      std::cout << "     " << l << std::endl;
  }
  return rc;
}

} // namespace qbtool
