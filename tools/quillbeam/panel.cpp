// quillbeam panel: opens the board shared, serves the page on the loopback
// address and prints its URL; the tool opens no browser itself. Lines typed
// meanwhile run as in the shell, on the same open board, so the page shows
// what they do. Ctrl-C (or SIGTERM, or 'exit') closes the board and ends
// the server.
#include <iostream>

#include "cli.h"
#include "panel.h"

namespace qbtool {
namespace {

std::string trimmed(const std::string &line) {
  size_t a = line.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  size_t b = line.find_last_not_of(" \t\r");
  return line.substr(a, b - a + 1);
}

std::string board_title(const panel_rec &p) {
  std::string model;
  for (const json &b : p.boards)
    if (b["board"] == p.opt.board) model = b["model"].get<std::string>();
  return "board " + std::to_string(p.opt.board) + " (" +
         (p.location.empty() ? "location unknown" : p.location) + (model.empty() ? "" : ", ") +
         model + ")";
}

// Runs the typed lines until the input ends or asks to; then, when the
// input was not a terminal, waits for Ctrl-C. Returns the first failure of
// a line, as the shell does.
int run_lines(const options &opt, const line_runner &run_line) {
  bool terminal = stdin_is_terminal();
  int first_failure = EXIT_OK;
  shell_input input;
  shell_input_start(input, "");
  for (int number = 1;; ++number) {
    std::string line;
    line_status got = shell_input_line(input, "quillbeam panel> ", &line);
    if (got == line_status::end || got == line_status::stopped) break;
    options line_opt = opt;
    line_opt.line = number;
    int rc = EXIT_OK;
    if (got == line_status::too_long) {
      rc = fail_plain(line_opt, "panel",
                      "the line is longer than " + std::to_string(SHELL_LINE_MAX) +
                          " bytes: refused",
                      EXIT_USAGE);
    } else {
      std::string t = trimmed(line);
      if (t == "exit" || t == "quit") {
        shell_input_stop(input);
        return first_failure;
      }
      if (t.empty() || t[0] == '#') continue;
      rc = run_line(line_opt, line);
    }
    std::cout << std::flush;
    if (rc != EXIT_OK && first_failure == EXIT_OK) first_failure = rc;
    if (interrupt_requested()) break;
  }
  shell_input_stop(input);
  // Ctrl-D on a terminal ends the panel; an input that was a file or a
  // closed pipe does not: the page stays until Ctrl-C.
  if (!interrupt_requested() && !terminal) interrupt_wait();
  return first_failure;
}

} // namespace

int cmd_panel(const options &opt, const panel_options &po, const line_runner &run_line) {
  if (interrupt_prepare() != 0)
    return fail_plain(opt, "pipe", "cannot create the Ctrl-C pipe", EXIT_FAILURE_RESULT);
  panel_rec p;
  int rc = panel_open(opt, po.board, &p);
  if (rc != EXIT_OK) {
    if (p.handle >= 0) board_close(p.opt, p.handle);
    return rc;
  }
  std::string url, error;
  panel_http *server = panel_http_start(p, po.port, &url, &error);
  if (!server) {
    panel_close(p);
    return fail_plain(opt, "panel", error, EXIT_FAILURE_RESULT);
  }
  if (!po.still) panel_motion(p);
  panel_poll_start(p);
  std::string title = board_title(p);
  std::cout << "panel: " << title << " on the "
            << (p.sim_dev >= 0 ? "simulated bus" : "PLX driver's bus")
            << (opt.exclusive ? ", held alone" : ", opened shared") << "\n"
            << "panel: " << url << "\n"
            << "  Open that URL in a browser on this machine (it carries the panel's token).\n"
            << (p.sim_dev >= 0 && !po.still
                    ? "  The simulated board is in motion: its input lines walk and the monitor\n"
                      "  runs on a stimulus of 50 events a second (--still starts it at rest).\n"
                    : "")
            << "  Lines typed here run as in 'quillbeam shell' on the same board; Ctrl-C ends.\n"
            << std::flush;

  options line_opt = p.opt;
  line_opt.json = false;
  session().handle = p.handle;
  int lines_rc = run_lines(line_opt, run_line);
  session().handle = -1;

  panel_http_stop(server);
  rc = panel_close(p);
  if (interrupt_requested()) interrupt_newline();
  std::cerr << "quillbeam: panel: "
            << (interrupt_requested() ? std::string("stopped by ") + interrupt_name()
                                      : std::string("ended"))
            << "; " << title << " closed" << std::endl;
  return rc != EXIT_OK ? rc : lines_rc;
}

// The panel's row of the command list.
void setup_panel(cli_rec &c, CLI::App *sub) {
  c.panel_opt = panel_options{};
  c.panel_port = "0";
  sub->add_option("--board", c.panel_opt.board, "board index or PCI location (default: --board, 0)")
      ->type_name("N|LOCATION");
  sub->add_option("--port", c.panel_port, "TCP port on 127.0.0.1 (default: a free one)")
      ->check(number_check(65535, "--port", true))
      ->type_name("P");
  sub->add_flag("--still", c.panel_opt.still, "simulated bus: start at rest, not in motion");
  sub->footer(R"(
Opens the board (shared unless --exclusive) and serves one page on 127.0.0.1 only,
at a URL with a random token that the tool prints; it opens no browser itself. The
page shows the board live: its input lines, every setting (changed through the
library, with its result when it refuses), the registers, an event monitor with
the rate and a histogram of wake-up latency, and on the simulated bus buttons
that play the hardware; there the board starts in motion unless --still.
Requests without the token, with a Host other than a loopback name or from
another origin are refused. Lines typed while it runs are run as in 'quillbeam
shell' on the same board. Ctrl-C (or 'exit') closes the board and ends the
server; the exit code is that of the first line that failed, else 0.)");
}

int run_panel(cli_rec &c) {
  c.panel_opt.port = static_cast<int>(number_of(c.panel_port));
  return cmd_panel(c.opt, c.panel_opt, shell_line_run);
}

} // namespace qbtool
