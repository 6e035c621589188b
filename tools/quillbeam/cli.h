// The command line: the commands of command_list.h built into one CLI11
// application, parsed, and run.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "command_list.h"
#include "tool.h"

namespace qbtool {

enum command_where { QB_ANYWHERE, QB_NOT_IN_SHELL, QB_GROUP };

// Everything one command line gives. A command keeps its parsed values
// here; setup_ID gives them their defaults, so the shell's lines start
// afresh.
struct cli_rec {
  std::unique_ptr<CLI::App> app;
  options opt;
  std::string sim_value, board_text = "0";
  CLI::Option *sim = nullptr, *board = nullptr, *exclusive = nullptr, *log = nullptr,
              *no_log = nullptr, *json = nullptr;
  std::vector<CLI::App *> subs; // one per row of the command list, in its order

  std::string setting, value, reg_name, reg_value, reg_mask = "0";
  wait_options wopt;
  std::string irq_text = "0", events_text = "0x1ffff", timeout_text = "0", count_text = "0";
  watch_options watch_opt;
  std::string watch_interval = "100", watch_count = "0";
  demo_options dopt;
  std::string demo_events = "400";
  std::string doctor_root; // doctor: the folder that stands for / (tests)
  panel_options panel_opt;
  std::string panel_port = "0";
};

// A row of the command list, with its procedures.
struct command_row {
  const char *id;
  const char *words;
  const char *summary;
  const char *args;
  command_where where;
  void (*setup)(cli_rec &c, CLI::App *sub);
  int (*run)(cli_rec &c);
};

#define QB_DECLARE_ROW(ID, WORDS, SUMMARY, ARGS, WHERE)                                            \
  void setup_##ID(cli_rec &c, CLI::App *sub);                                                      \
  int run_##ID(cli_rec &c);
QB_COMMAND_LIST(QB_DECLARE_ROW)
#undef QB_DECLARE_ROW

const std::vector<command_row> &command_rows();
// The row of a parsed command line's command, the deepest one given; null
// when none was.
const command_row *parsed_row(const cli_rec &c);
// The rows directly under `words` ("" for the top level).
std::vector<const command_row *> rows_under(const std::string &words);

// A group's own run: it names the commands it takes.
int group_usage(const cli_rec &c, const char *words);

// Builds the application for a parse. Rows are set up in their order.
void build(cli_rec &c);
// Parses `args` (without the program's name). EXIT_OK when a command is to
// run; else the exit code, with help or the error printed, and *done set.
int parse(cli_rec &c, std::vector<std::string> args, bool *done);
int usage_error(const std::string &message, const options &opt);
// Runs the parsed command.
int dispatch(cli_rec &c);

// Numbers as the tool takes them, checked against their range with the
// tool's own message.
CLI::Validator number_check(uint64_t max, const std::string &what, bool decimal = false);
CLI::Validator decimal_check(double min, double max, const std::string &what);
uint64_t number_of(const std::string &text);

// The shell (shell.cpp) and the completion (complete.cpp).
int shell_run(const options &opt);
// One line of the shell, run with the shell's bus, board and log (the
// panel's typed lines too).
int shell_line_run(const options &shell_opt, const std::string &line);
extern const char *const SHELL_HELP;
// Answers `quillbeam __complete INDEX WORD...`: the words that can stand
// at WORD number INDEX (counted from 1, the program's name being 0), one a
// line.
int complete_words(const std::vector<std::string> &args);

} // namespace qbtool
