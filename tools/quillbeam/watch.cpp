// watch input: polls the input lines and prints the word each time it
// changes, until Ctrl-C, a count of changes or a time limit.
#include <cstdio>
#include <iostream>

#include "tool.h"

namespace qbtool {

namespace {

// Plays the hardware: input line k % 16 alone high at the k-th step.
struct input_stimulus {
  // Set by finish() and read by the thread; error travels the other way and holds the first
  // negative result, or 0.
  std::atomic<bool> stop{false};
  std::atomic<int> error{0};
  std::thread thread;

  // The thread captures this, so the object must stay alive until finish() has joined it. hz must
  // be above 0 because the period is 1/hz: 250 gives 4 ms.
  void start(int dev, double hz) {
    thread = std::thread([this, dev, hz] {
      auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(1.0 / hz));
      auto next = std::chrono::steady_clock::now();
      for (unsigned k = 0; !stop; ++k) {
        // Advances from the previous due time, not from now, so sleep overruns do not add up.
        next += period;
        // Sleeping 1 ms at a time keeps finish() from waiting out a whole period at a low rate.
        while (!stop && std::chrono::steady_clock::now() < next)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (stop) break;
        // Step 0 sets 0x0001, step 15 sets 0x8000 and step 16 starts again at 0x0001.
        int r = quillbeam_sim_set_input(dev, 1u << (k % 16));
        if (r < 0) {
          error = r;
          break;
        }
      }
    });
  }
  void finish() {
    stop = true;
    // Without a started thread this does nothing. Destroying a joinable std::thread would
    // terminate the program, so the paths out of the watch call finish() first.
    if (thread.joinable()) thread.join();
  }
};

} // namespace

int cmd_watch_input(const options &opt, const watch_options &w) {
  int dev = -1;
  // dev is looked up only when a stimulus is asked for; otherwise it stays -1 and no thread starts
  // below.
  if (w.stimulus > 0 && (dev = sim_device_of(opt, opt.board)) < 0)
    return fail_plain(opt, "--stimulus",
                      "needs board " + std::to_string(opt.board) +
                          " on the simulated bus (--sim or QUILLBEAM_PLX=sim...)",
                      EXIT_USAGE);
  // Polling waits for no event, so none are named or enabled; the helper is used for its board
  // handle and signal handling.
  wait_options none;
  none.events = 0;
  none.no_enable = true;
  return with_waiting_board(opt, none, [&](int handle, int) {
    using clock_type = std::chrono::steady_clock;
    (opt.json ? std::cerr : std::cout) << "watching the input of board " << opt.board << " every "
                                       << w.interval_ms << " ms (Ctrl-C ends)" << std::endl;
    const auto start = clock_type::now();
    input_stimulus stim;
    if (dev >= 0) stim.start(dev, w.stimulus);
    live_rec live;
    uint64_t changes = 0;
    // -1 means nothing read yet: the first word, even 0, is printed as a baseline but not counted
    // as a change.
    int32_t last = -1;
    const char *ended = "interrupt";
    const auto step = std::chrono::milliseconds(w.interval_ms);
    for (auto next = start + step;; next += step) {
      int32_t v = 0;
      int r = ioctl_value(handle, QUILLBEAM_IOCTL_INPUT_READ, &v);
      if (r < 0) {
        stim.finish();
        return fail(opt, "get input", r);
      }
      double t = std::chrono::duration<double>(clock_type::now() - start).count();
      // Only polled values are compared, so a line that rises and falls between two polls goes
      // unseen.
      if (v != last) {
        uint32_t changed = last < 0 ? 0 : static_cast<uint32_t>(v ^ last);
        if (opt.json) {
          json j{{"time", time_of_day()}, {"t_s", t}, {"input", v}, {"changed", changed}};
          live_line(live, json_text(j, false));
        } else {
          live_line(live, time_of_day() + "  input " + hex(static_cast<uint32_t>(v), 4) +
                              (last < 0 ? "" : "  changed " + bit_list(changed)));
        }
        if (last >= 0) ++changes;
        last = v;
      }
      // Tested after printing, so a count of 2 shows the baseline and both changes.
      if (w.count && changes >= w.count) {
        ended = "count";
        break;
      }
      if (w.seconds > 0 && t >= w.seconds) {
        ended = "seconds";
        break;
      }
      if (output_failed()) {
        ended = "output";
        break;
      }
      // Sleeps in short steps so that Ctrl-C ends it at once.
      while (!interrupt_requested() && clock_type::now() < next)
        std::this_thread::sleep_for(std::min<clock_type::duration>(next - clock_type::now(),
                                                                   std::chrono::milliseconds(10)));
      // ended still holds its initial "interrupt" here.
      if (interrupt_requested()) break;
    }
    // Joins before error is read, so a failure in the last step is not missed.
    stim.finish();
    if (stim.error) return fail(opt, "stimulus on the simulated bus", stim.error);
    if (!opt.json) {
      if (std::string(ended) == "interrupt") interrupt_newline();
      std::string how = std::string(ended) == "interrupt" ? std::string("by ") + interrupt_name()
                        : std::string(ended) == "count"   ? "at the count"
                        : std::string(ended) == "seconds" ? "when the time was up"
                                                          : "as standard output failed";
      char text[128];
      std::snprintf(text, sizeof text, "watched %llu change%s in %.3f s, ended %s",
                    static_cast<unsigned long long>(changes), changes == 1 ? "" : "s",
                    std::chrono::duration<double>(clock_type::now() - start).count(), how.c_str());
      live_line(live, text);
    } else {
      json j{{"summary",
              {{"changes", changes},
               {"ended_by", ended},
               {"seconds", std::chrono::duration<double>(clock_type::now() - start).count()}}}};
      std::cout << json_text(j, false) << std::endl;
    }
    return EXIT_OK;
  });
}

} // namespace qbtool
