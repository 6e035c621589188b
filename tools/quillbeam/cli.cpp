// The command line: the global options, the commands of the command list,
// the parse and its errors.
#include <iostream>
#include <sstream>

#include "cli.h"

#ifndef QB_TOOL_VERSION
#define QB_TOOL_VERSION "unknown"
#endif

namespace qbtool {
namespace {

constexpr const char *USAGE = "usage: quillbeam [--sim[=LIST]] [--board N|BUS:SLOT.FN] [--json] "
                              "[--exclusive] [--log FILE | --no-log] COMMAND ...";

constexpr const char *FOOTER = R"(
Run 'quillbeam COMMAND --help' for a command's options and what it does; options
may come before or after the command.

The bus: --sim[=LIST] runs on the simulated bus (LIST as in QUILLBEAM_PLX=sim:LIST,
default one board). Without it the library uses what QUILLBEAM_PLX says; unset, it
looks for the PLX driver. Boards are opened for sharing unless --exclusive is given.
Each run opens and closes its board, and the library resets a board at its first
open and its last close: a set lasts only while the board is held open, which is
what 'quillbeam shell' does for a whole script of commands.

--json prints one JSON document on standard output per command (monitor and watch:
one JSON object per line); on failure {"error": {...}}. Messages go to standard error.

Exit codes: 0 success; 1 the library refused, no driver or board was found, or
standard output could not be written; 2 usage error; 3 a wait's time limit passed
(wait), or a raised event was not seen (monitor --stimulus, demo); 4 a wait was
cancelled, or the command was stopped by Ctrl-C or a signal (wait, demo).

The log: unless QUILLBEAM_DIL_LOG_FILE or QUILLBEAM_DIL_LOG_DIR is set, the library
logs to a new file per run in $XDG_STATE_HOME/quillbeam/ (else
~/.local/state/quillbeam/), named with the process id; the newest files are kept.
--log FILE appends to FILE, --no-log discards the log. The log never goes to
standard output; info says where it went.)";

// The loaded library's version, from its information text. Asked on the
// simulated bus with the log discarded, so that it touches no board.
std::string library_version() {
  // Only a version that was read is kept; a failed try returns "unknown" and leaves `known` empty,
  // so the next call asks again.
  static std::string known;
  if (!known.empty()) return known;
  // The log settings and the bus choice come before quillbeam_dil_init. They are set for the whole
  // process and not put back, so this belongs in a run that only reports the version.
  set_env("QUILLBEAM_DIL_LOG_FILE", null_device().c_str());
  set_env("QUILLBEAM_DIL_LOG_DIR", nullptr);
  if (quillbeam_sim_configure(nullptr) != 0 || quillbeam_dil_init() != 0) return "unknown";
  std::string text = info_text();
  size_t at = text.find("version: ");
  if (at == std::string::npos) return "unknown";
  // "version: " is 9 characters long. In "version: 1.2\n" with `at` 0 the newline is at 12, so 12
  // - 0 - 9 = 3 characters are taken. Without a newline the length is huge and substr stops at the
  // end of the text.
  return known = text.substr(at + 9, text.find('\n', at) - at - 9);
}

// Looks at the raw words, because a parse that fails may not have reached the --json flag yet and
// the error must still come out as JSON.
bool want_json(const std::vector<std::string> &args) {
  for (const std::string &a : args)
    if (a == "--json") return true;
  return false;
}

// The global options as each command's help lists them.
std::string global_options_text(const CLI::App &app) {
  std::string out = "\nGlobal options, before or after the command:\n";
  for (const CLI::Option *o : app.get_options()) {
    // An option with an empty group is hidden from help, so it is left out here too.
    if (o->get_group().empty() || o->check_lname("help")) continue;
    std::string name = o->get_name(false, true);
    std::string type = o->get_type_name();
    // A type that starts with '[' is joined without a space, giving "--sim[=LIST]" but "--log
    // FILE".
    if (!type.empty()) name += (type[0] == '[' ? "" : " ") + type;
    char line[160];
    // A row has to fit in 159 characters with its newline; snprintf cuts what is longer.
    std::snprintf(line, sizeof line, "  %-24s %s\n", name.c_str(), o->get_description().c_str());
    out += line;
  }
  return out;
}

// "reg takes read, write or mod", from the rows under `words`.
std::string group_takes(const std::string &words) {
  std::vector<const command_row *> under = rows_under(words);
  std::string out = words + " takes ";
  for (size_t i = 0; i < under.size(); ++i) {
    std::string last = under[i]->words;
    // Keeps the last word: "reg read" gives "read". With no space rfind returns npos, npos + 1 is
    // 0, and the whole text stays.
    last = last.substr(last.rfind(' ') + 1);
    out += (i == 0 ? "" : i + 1 == under.size() ? " or " : ", ") + last;
  }
  return out;
}

// Rows without a space in their words, so a group is named here but its children are not.
std::string top_commands() {
  std::string out;
  for (const command_row *r : rows_under(""))
    out += std::string(out.empty() ? "" : ", ") + r->words;
  return out;
}

// A word that looks like a bus list: the hint for '--sim LIST', which the
// command line reads as --sim and then a command named LIST.
bool looks_like_bus_list(const std::string &word) {
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  return word.rfind("quillbeam", 0) == 0 || word.rfind("pci:", 0) == 0;
}

} // namespace

// build makes a group require one child, so the parse normally reports a missing child itself;
// this gives the same message if a group's run is reached.
int group_usage(const cli_rec &c, const char *words) {
  return usage_error(group_takes(words), c.opt);
}

// One ID yields the row's id text and the names of both its procedures, so a row added to the list
// needs a setup_ID and a run_ID to build.
#define QB_ROW(ID, WORDS, SUMMARY, ARGS, WHERE)                                                    \
  command_row{#ID, WORDS, SUMMARY, ARGS, WHERE, &setup_##ID, &run_##ID},
// Built once and not changed after, so pointers to rows stay good for the whole process. The
// position of a row here is also its index in cli_rec::subs.
const std::vector<command_row> &command_rows() {
  static const std::vector<command_row> rows{QB_COMMAND_LIST(QB_ROW)};
  return rows;
}
#undef QB_ROW

std::vector<const command_row *> rows_under(const std::string &words) {
  std::vector<const command_row *> out;
  for (const command_row &r : command_rows()) {
    std::string w = r.words;
    size_t space = w.rfind(' ');
    // The parent is everything before the last space: "reg read" belongs under "reg", and "reg"
    // under "".
    std::string parent = space == std::string::npos ? "" : w.substr(0, space);
    if (parent == words) out.push_back(&r);
  }
  return out;
}

const command_row *parsed_row(const cli_rec &c) {
  const command_row *found = nullptr;
  // CLI11 marks a group and its child both as parsed. The loop runs to the end so that the last
  // match, the child, wins.
  for (size_t i = 0; i < c.subs.size(); ++i)
    if (c.subs[i]->parsed()) found = &command_rows()[i]; // a child comes after its parent
  return found;
}

// Accepts 0 to `max` inclusive and leaves the text as typed; number_of converts it after the
// parse. `decimal` changes only how the limit is written in the message, not which forms of number
// are taken. CLI11 reads an empty result as accepted and any other as the error.
CLI::Validator number_check(uint64_t max, const std::string &what, bool decimal) {
  return CLI::Validator(
      [max, what, decimal](std::string &text) {
        uint64_t v = 0;
        if (!parse_number(text, &v))
          return "'" + text + "' is not a number (decimal, or hex with 0x)";
        if (v > max)
          return "'" + text + "' is out of range: " + what + " takes 0 to " +
                 (decimal ? std::to_string(max) : hex(max));
        return std::string();
      },
      "");
}

CLI::Validator decimal_check(double min, double max, const std::string &what) {
  return CLI::Validator(
      [min, max, what](std::string &text) {
        char *end = nullptr;
        double v = std::strtod(text.c_str(), &end);
        // strtod stops at the first character it can't use, so "10x" leaves `end` on the 'x'. An
        // empty text leaves `end` on its terminator and needs its own test, and v == v is false
        // only for NaN. Infinity gets past this line and fails the range test.
        if (text.empty() || *end != 0 || !(v == v)) return "'" + text + "' is not a number";
        if (v < min || v > max) {
          // A stream writes 0.001 as "0.001", where std::to_string would write "0.001000".
          std::ostringstream range;
          range << "'" << text << "' is out of range: " << what << " takes " << min << " to "
                << max;
          return range.str();
        }
        return std::string();
      },
      "");
}

// The result of parse_number is ignored, so pass only text that number_check has accepted or one
// of the defaults.
uint64_t number_of(const std::string &text) {
  uint64_t v = 0;
  parse_number(text, &v);
  return v;
}

// CLI11 keeps references to the fields of `c`, so `c` must stay where it is until the parse is
// over. c.opt is not reset: what the caller put there, such as a shell line's number, carries
// over. A new build destroys the old application, and with it the options and subcommands that `c`
// pointed to.
void build(cli_rec &c) {
  c.app = std::make_unique<CLI::App>(
      "quillbeam: QUILLBEAM boards through the driver interface library", "quillbeam");
  CLI::App &app = *c.app;
  app.footer(FOOTER);
  app.require_subcommand(1);
  // Set before the rows are added, since a CLI11 subcommand copies this setting from its parent
  // when it is created.
  app.fallthrough(); // global options also after the command
  // The library is asked only when --version is given, not at every build.
  app.set_version_flag("--version", [] {
    return std::string("quillbeam ") + QB_TOOL_VERSION + ", library " + library_version();
  });

  // A bare --sim gives the flag's own value, "true": the default bus.
  c.sim = app.add_flag("--sim", c.sim_value,
                       "simulated bus; LIST as in QUILLBEAM_PLX=sim:LIST (default: one board)");
  c.sim->type_name("[=LIST]");
  c.board = app.add_option("--board", c.board_text,
                           "board index (default 0), or its PCI location as lspci writes it");
  c.board->type_name("N|BUS:SLOT.FN");
  c.json = app.add_flag("--json", c.opt.json, "JSON on standard output");
  c.exclusive = app.add_flag("--exclusive", c.opt.exclusive, "open the board alone (share flag 0)");
  c.log = app.add_option("--log", c.opt.log_file, "append the library's log to FILE")
              ->type_name("FILE");
  c.no_log = app.add_flag("--no-log", c.opt.no_log, "discard the library's log");
  // Giving both options is a parse error, whichever comes first.
  c.log->excludes(c.no_log);

  c.subs.clear();
  std::string globals = global_options_text(app);
  for (const command_row &r : command_rows()) {
    std::string words = r.words;
    size_t space = words.rfind(' ');
    CLI::App *parent = &app;
    if (space != std::string::npos) {
      std::string up = words.substr(0, space);
      // Only rows already built are searched, so a group must stand before its children in the
      // command list; otherwise the child would land at the top level.
      for (size_t i = 0; i < c.subs.size(); ++i)
        if (up == command_rows()[i].words) parent = c.subs[i];
    }
    CLI::App *sub = parent->add_subcommand(words.substr(space + 1), r.summary);
    if (r.where == QB_GROUP) sub->require_subcommand(1);
    c.subs.push_back(sub);
    r.setup(c, sub);
    // Comes after r.setup, because footer() replaces the text: the row's own help is read back and
    // the global options are added to it.
    sub->footer(sub->get_footer() + "\n" + globals);
  }
}

// Returns the exit code, so a caller can report and leave in one statement. With --json the error
// goes out twice: as text on standard error and as a document through json_print.
int usage_error(const std::string &message, const options &opt) {
  std::cerr << "quillbeam: " << message_prefix(opt) << message << "\n";
  // A line of the shell has the shell's help instead.
  if (opt.line == 0)
    std::cerr << USAGE << "\n"
              << "run 'quillbeam --help' for the commands, 'quillbeam COMMAND --help' for one\n";
  if (opt.json) {
    json error{{"what", "usage"}, {"message", message}};
    if (opt.line > 0) error["line"] = opt.line;
    json_print(opt, json{{"error", error}});
  }
  return EXIT_USAGE;
}

int parse(cli_rec &c, std::vector<std::string> args, bool *done) {
  *done = false;
  // build has to come first, as it creates the application and runs each row's setup, which resets
  // that command's values.
  build(c);
  options msg = c.opt; // what the messages need before the parse fills c.opt
  msg.json = msg.json || want_json(args);
  // Kept in the typed order for the --sim hint below, as `args` is reversed next and then used up
  // by the parse.
  const std::vector<std::string> given = args;
  // CLI11's parse of a vector takes words from its back, so the first word must be last.
  std::reverse(args.begin(), args.end());
  try {
    c.app->parse(args);
  } catch (const CLI::CallForVersion &e) {
    *done = true;
    // CLI11 prints the version text itself here. The handlers run from the narrowest type to the
    // widest: CallForVersion is a Success, and Success is a ParseError.
    if (!msg.json) return c.app->exit(e);
    json_print(msg, json{{"tool", QB_TOOL_VERSION}, {"library", library_version()}});
    return EXIT_OK;
  } catch (const CLI::Success &e) {
    *done = true;
    return c.app->exit(e);
  } catch (const CLI::ParseError &e) {
    *done = true;
    std::string message = e.what();
    // Compares CLI11's exact wording; if that changed, its plain message would be shown instead of
    // the three below.
    if (message == "A subcommand is required") {
      // CLI11 says this also for a word that names no command.
      const command_row *row = parsed_row(c);
      std::vector<std::string> rest = c.app->remaining();
      if (row && row->where == QB_GROUP) {
        message = group_takes(row->words);
      } else if (rest.empty()) {
        message = "a command is required: " + top_commands();
      } else {
        // `rest` holds the words the parse could not place; the first is taken as the mistyped
        // command.
        message = "unknown command '" + rest.front() + "': " + top_commands();
      }
    }
    // '--sim LIST' reads as --sim and then a word of its own.
    for (size_t i = 0; i + 1 < given.size(); ++i)
      if (given[i] == "--sim" && looks_like_bus_list(given[i + 1]))
        message += "\n--sim takes its list after '=': --sim=" + given[i + 1];
    // Uses `msg`, not c.opt, which a failed parse may have filled only in part.
    return usage_error(message, msg);
  }
  c.opt.sim = c.sim->count() > 0;
  // "true" is what CLI11 stores for a bare --sim, so --sim=true means the default bus as well.
  c.opt.sim_list = c.sim_value == "true" ? "" : c.sim_value;
  c.opt.json = c.opt.json || msg.json;
  const command_row *row = parsed_row(c);
  // The comma sets *done first and then returns the code of usage_error.
  if (!row) return *done = true, usage_error("a command is required: " + top_commands(), c.opt);
  std::string why = board_choice(c.board_text, &c.opt);
  if (!why.empty()) return *done = true, usage_error(why, c.opt);
  return EXIT_OK;
}

// Call it only after parse has returned with *done false. The board is resolved before the command
// runs, and a failure there becomes the exit code.
int dispatch(cli_rec &c) {
  const command_row *row = parsed_row(c);
  if (!row) return usage_error("a command is required: " + top_commands(), c.opt);
  // The demo runs on a simulated bus of its own.
  if (std::string(row->id) != "demo")
    if (int rc = board_resolve(c.opt); rc != EXIT_OK) return rc;
  return row->run(c);
}

} // namespace qbtool
