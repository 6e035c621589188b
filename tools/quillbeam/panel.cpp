// quillbeam panel: opens the board shared, serves the page on the loopback
// address and prints its URL; the tool opens no browser itself. Lines typed
// meanwhile run as in the shell, on the same open board, so the page shows
// what they do. Ctrl-C (or SIGTERM, or 'exit') closes the board and ends
// the server.
#include <iostream>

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
  for (std::string line;;) {
    if (terminal) std::cerr << "quillbeam panel> " << std::flush;
    if (!prompt_wait_line(&line)) break;
    std::string t = trimmed(line);
    if (t == "exit" || t == "quit") return first_failure;
    if (t.empty() || t[0] == '#') continue;
    int rc = run_line(opt, line);
    std::cout << std::flush;
    if (rc != EXIT_OK && first_failure == EXIT_OK) first_failure = rc;
    if (interrupt_requested()) break;
  }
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

} // namespace qbtool
