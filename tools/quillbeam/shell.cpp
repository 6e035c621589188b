// quillbeam shell: commands from standard input, one per line, on one open
// board.
#include <iostream>
#include <sstream>

#include "cli.h"

namespace qbtool {

// Runs a script or a typed session against one board handle that stays open in session() between
// lines. shell_run prepares the signals, starts the library, opens the board, then reads lines
// until the input ends, an exit, an interrupt or failed output, and closes the board after the
// loop. A line is split into words, parsed like a command line and dispatched with the shell's own
// options in place of the line's. The first failing line decides the exit code.
const char *const SHELL_HELP = R"(
The board is opened once and kept open, so settings made by one line hold for the
next: 'set interval-ms 5' then 'get interval-ms'. Lines are commands as on the
command line, without 'quillbeam'; # starts a comment; 'help' lists the commands,
'help COMMAND' shows one; 'exit' ends. --sim, --board, --exclusive, --log and
--no-log are given to shell itself. A message about a line names its number. A line
longer than 4096 bytes is refused, and the script goes on after it. The exit code is
that of the first line that failed, 0 when none did. With --json every document is
one JSON object on a line of its own. On a terminal, lines can be edited and earlier
ones recalled (the history is kept in the tool's state folder). Ctrl-C (or SIGTERM)
stops the script, at the prompt or in a wait, closes the board and exits 4.)";

namespace {

// Splitting is on white space alone, with no quoting. The # cuts even inside a word, so "get a#b"
// gives "get" and "a"; without one, find returns npos and substr keeps the whole line.
std::vector<std::string> split_line(const std::string &line) {
  std::vector<std::string> words;
  std::istringstream in(line.substr(0, line.find('#')));
  for (std::string w; in >> w;)
    words.push_back(w);
  return words;
}

bool shell_takes(const command_row &r) {
  return r.where != QB_NOT_IN_SHELL;
}

// help: the commands a line can give; help COMMAND: its own help.
int shell_help(const options &opt, const std::vector<std::string> &words) {
  if (words.size() > 1) {
    std::vector<std::string> args(words.begin() + 1, words.end());
    std::string wanted;
    // Joined with single blanks, the words must equal a row's full command: "help set interval-ms"
    // looks for "set interval-ms".
    for (const std::string &w : args)
      wanted += (wanted.empty() ? "" : " ") + w;
    for (const command_row &r : command_rows()) {
      if (wanted != r.words) continue;
      // A command that exists but is barred from the shell ends in the same error as an unknown
      // one.
      if (!shell_takes(r)) break;
      args.push_back("--help");
      cli_rec c;
      bool done = false;
      return parse(c, args, &done);
    }
    return usage_error("help: '" + wanted + "' is no command of the shell", opt);
  }
  json list = json::array();
  std::string text = "commands (a line is a command as on the command line):\n";
  for (const command_row &r : command_rows()) {
    // Group rows are left out of the list, yet help with the group's name still finds them above.
    if (!shell_takes(r) || r.where == QB_GROUP) continue;
    list.push_back({{"command", r.words}, {"summary", r.summary}});
    char line[200];
    std::snprintf(line, sizeof line, "  %-12s %s\n", r.words, r.summary);
    text += line;
  }
  text += "  help [COMMAND]  this list, or a command's options\n"
          "  exit         end the shell (so does the end of the input)\n";
  if (opt.json)
    json_print(opt, json{{"help", {{"commands", list}}}});
  else
    std::cout << text << std::flush;
  return EXIT_OK;
}

// One line of the shell, with the shell's own bus, board and log.
int shell_line(const options &shell_opt, const std::vector<std::string> &words) {
  // The words must not be empty; both callers return or skip before a blank line gets here.
  if (words[0] == "help") return shell_help(shell_opt, words);
  cli_rec c;
  c.opt = shell_opt; // for the messages of the parse
  bool done = false;
  int rc = parse(c, words, &done);
  if (done) return rc;
  // The line's own --json is saved here because the options are overwritten below.
  bool json = c.opt.json;
  // These options shape the bus, board and log that the shell already holds, so a line giving one
  // is refused before anything runs.
  for (CLI::Option *o : {c.sim, c.board, c.exclusive, c.log, c.no_log})
    if (o->count() > 0) {
      c.opt = shell_opt;
      c.opt.json = json;
      return usage_error(o->get_name() + " is given to 'quillbeam shell' itself, not to its lines",
                         c.opt);
    }
  const command_row *row = parsed_row(c);
  // The shell's options replace the parsed ones as a whole, which keeps the line number and the
  // one-line JSON form; just the JSON choice is carried over.
  c.opt = shell_opt;
  c.opt.json = json;
  if (row && row->where == QB_NOT_IN_SHELL)
    return usage_error(std::string(row->words) + " does not run inside the shell", c.opt);
  return dispatch(c);
}

} // namespace

// Runs a single line outside the reading loop; a blank or comment line counts as success.
int shell_line_run(const options &shell_opt, const std::string &line) {
  std::vector<std::string> words = split_line(line);
  return words.empty() ? EXIT_OK : shell_line(shell_opt, words);
}

int shell_run(const options &shell_opt) {
  options opt = shell_opt;
  opt.json_lines = true; // one document a line: a script reads them as they come
  // This blocks the signals in the calling thread, and threads started later inherit that mask. It
  // comes first so that input_wait has its pipe and a signal is taken where the tool waits for it.
  if (interrupt_prepare() != 0)
    return fail_plain(opt, "pipe", "cannot create the Ctrl-C pipe", EXIT_FAILURE_RESULT);
  int rc = library_start(opt);
  if (rc != EXIT_OK) return rc;
  rc = board_open(opt, &session().handle);
  if (rc != EXIT_OK) return rc;
  shell_input input;
  shell_input_start(input, state_dir());
  int first_failure = EXIT_OK;
  for (int number = 1;; ++number) {
    std::string line;
    line_status got = shell_input_line(input, "quillbeam> ", &line);
    if (got == line_status::end || got == line_status::stopped) break;
    options line_opt = opt;
    line_opt.line = number;
    int line_rc = EXIT_OK;
    if (got == line_status::too_long) {
      line_rc = usage_error("the line is longer than " + std::to_string(SHELL_LINE_MAX) +
                                " bytes: refused",
                            line_opt);
    } else {
      std::vector<std::string> words = split_line(line);
      if (words.empty()) continue;
      // Only a line with the single word ends the shell; with further words it goes to the parser.
      if (words.size() == 1 && (words[0] == "exit" || words[0] == "quit")) break;
      line_rc = shell_line(line_opt, words);
    }
    std::cout << std::flush;
    // Later failures do not overwrite the first: lines returning 0, 2, 1 leave 2.
    if (line_rc != EXIT_OK && first_failure == EXIT_OK) first_failure = line_rc;
    if (output_failed() || interrupt_requested()) break; // Ctrl-C stops the script too
  }
  shell_input_stop(input);
  int handle = session().handle;
  // The session gives up the handle before the close, so nothing can reach the closed board
  // through it.
  session().handle = -1;
  rc = board_close(opt, handle);
  if (interrupt_requested()) {
    interrupt_newline();
    std::cerr << "quillbeam: shell: stopped by " << interrupt_name() << "\n";
    // A line that failed earlier keeps its code even when the script was interrupted afterwards.
    if (first_failure == EXIT_OK) first_failure = EXIT_CANCELLED;
  }
  // The result of closing the board counts only when no line failed and nothing was interrupted.
  return first_failure != EXIT_OK ? first_failure : rc;
}

} // namespace qbtool
