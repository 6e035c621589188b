// quillbeam: look at QUILLBEAM boards through the driver interface library.
#include <iostream>
#include <memory>
#include <sstream>

#include <CLI/CLI.hpp>

#include "tool.h"

#ifndef QB_TOOL_VERSION
#define QB_TOOL_VERSION "unknown"
#endif

namespace {

using namespace qbtool;

constexpr const char *USAGE = "usage: quillbeam [--sim[=LIST]] [--board N] [--json] [--exclusive] "
                              "[--log FILE | --no-log] COMMAND ...";
constexpr const char *COMMANDS =
    "info, list, regs, config, get, set, reg, wait, monitor, watch, sim, demo, shell or panel";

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

constexpr const char *SETTINGS_HELP = R"(
Settings:
  interval-count  0..0xffffff  interval as a count c of 300 ns steps, time (c + 1) x 300 ns
  interval-ms     0..2000      interval in milliseconds
  interval-us     0..2000000   interval in microseconds
  irq-enable      0..0x1ffff   interrupt enables: bits 0-15 status bits, bit 16 the ctrl interrupt
  ctrl-bit7       0..1         bit 7 of ctrl
  input           get only     the 16 input lines
  word-0c, word-14, word-1c  0..0xffff  the 16-bit words at 0x0C, 0x14, 0x1C
Names are accepted in any case. Numbers are decimal or hex with 0x; a leading 0 is
refused rather than read as octal.)";

constexpr const char *REGISTERS_HELP = R"(
Registers, by name (any case) or by id:
  ctrl 0x002 (8 bits), input 0x08a (read only), irq-status 0x10a, word-0c 0x18a,
  irq-enable 0x20a, word-14 0x28a, interval 0x31a (32 bits), word-1c 0x38a;
  configuration space (read only): cfg-vendor, cfg-device, cfg-revision, cfg-class,
  cfg-subsys-vendor, cfg-subsys-id.
An id is region + (bytes - 1) * 8 + offset * 32 (region 6 = configuration space).
A value wider than the register, and a write to a read-only register, are refused.)";

constexpr const char *WAIT_HELP = R"(
wait and monitor add the awaited board events to the board's interrupt enables for
their run and put the enables back after (--no-enable leaves them alone). Their waits
carry irq bit 0x40, which nothing raises: Ctrl-C cancels the waits on that bit only,
from a thread of the tool, so other programs' waits on the board stay. --stimulus HZ
(simulated bus only) raises the awaited board events one by one, each once a wait is
pending.)";

constexpr const char *MONITOR_HELP = R"(
On a terminal monitor keeps a live line under its event lines with the time elapsed,
redrawn even while no event comes; when standard output is not a terminal there is
no live line, only the event lines and the summary. With --json it prints one JSON
object per event as it comes, and the summary as the last line.)";

// Numbers as the tool takes them, checked against their range with the
// tool's own message.
CLI::Validator number_check(uint64_t max, const std::string &what, bool decimal = false) {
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
        if (text.empty() || *end != 0 || !(v == v)) return "'" + text + "' is not a number";
        if (v < min || v > max) {
          std::ostringstream range;
          range << "'" << text << "' is out of range: " << what << " takes " << min << " to "
                << max;
          return range.str();
        }
        return std::string();
      },
      "");
}

std::string setting_names() {
  std::string out;
  for (const setting_desc &s : settings())
    out += (out.empty() ? "" : ", ") + std::string(s.name);
  return out;
}

CLI::Validator setting_check(bool for_set) {
  return CLI::Validator(
      [for_set](std::string &text) {
        const setting_desc *s = find_setting(text);
        if (!s) return "unknown setting '" + text + "': one of " + setting_names();
        if (for_set && s->read_only) return text + " is read only (get " + text + " reads it)";
        return std::string();
      },
      "");
}

CLI::Validator register_check() {
  return CLI::Validator(
      [](std::string &text) {
        uint32_t id = 0;
        std::string name;
        if (!find_register(text, &id, &name))
          return "'" + text + "' is neither a register name (see reg --help) nor a register id";
        return std::string();
      },
      "");
}

uint64_t number_of(const std::string &text) {
  uint64_t v = 0;
  parse_number(text, &v);
  return v;
}

// The loaded library's version, from its information text. Asked on the
// simulated bus with the log discarded, so that it touches no board.
std::string library_version() {
  set_env("QUILLBEAM_DIL_LOG_FILE", null_device().c_str());
  set_env("QUILLBEAM_DIL_LOG_DIR", nullptr);
  if (quillbeam_sim_configure(nullptr) != 0 || quillbeam_dil_init() != 0) return "unknown";
  std::string text = info_text();
  size_t at = text.find("version: ");
  if (at == std::string::npos) return "unknown";
  return text.substr(at + 9, text.find('\n', at) - at - 9);
}

// Everything one command line gives.
struct cli_rec {
  std::unique_ptr<CLI::App> app;
  options opt;
  std::string sim_value, board_text = "0";
  CLI::Option *sim = nullptr, *board = nullptr, *exclusive = nullptr, *log = nullptr,
              *no_log = nullptr;
  CLI::App *info, *list, *regs, *config, *get, *set, *reg, *reg_read, *reg_write, *reg_mod, *wait,
      *monitor, *watch, *watch_input, *simcmd, *sim_input, *demo, *shell;
  std::string get_setting, set_setting, set_value, reg_name, reg_value, reg_mask = "0",
                                                                        sim_input_value;
  wait_options wopt;
  std::string irq_text = "0", events_text = "0x1ffff", timeout_text = "0", count_text = "0";
  watch_options watch_opt;
  std::string watch_interval = "100", watch_count = "0";
  demo_options dopt;
  std::string demo_events = "400";
  CLI::App *panel = nullptr;
  panel_options panel_opt;
  std::string panel_port = "0";
};

void add_wait_options(cli_rec &c, CLI::App *sub, bool monitor) {
  sub->add_option("--irq", c.irq_text, "bridge events to wait for, bits 0-6 (default 0)")
      ->check(number_check(QUILLBEAM_WAIT_IRQ_MASK, "--irq"))
      ->type_name("MASK");
  sub->add_option("--events", c.events_text, "board events, bits 0-16 (default 0x1ffff)")
      ->check(number_check(QUILLBEAM_WAIT_BOARD_MASK, "--events"))
      ->type_name("MASK");
  sub->add_option("--stimulus", c.wopt.stimulus,
                  "simulated bus: raise the awaited board events, HZ per second")
      ->check(decimal_check(0.001, 100000, "--stimulus"))
      ->type_name("HZ");
  sub->add_flag("--no-enable", c.wopt.no_enable, "leave the board's interrupt enables alone");
  if (!monitor) {
    sub->add_option("--timeout", c.timeout_text, "time limit in ms, 0 = none (default 0)")
        ->check(number_check(QUILLBEAM_WAIT_TIMEOUT_MAX, "--timeout", true))
        ->type_name("MS");
  } else {
    sub->add_option("--count", c.count_text, "stop after N events (default: no limit)")
        ->check(number_check(UINT32_MAX, "--count", true))
        ->type_name("N");
    sub->add_option("--seconds", c.wopt.seconds, "stop after S seconds (default: no limit)")
        ->check(decimal_check(0.001, 1e9, "--seconds"))
        ->type_name("S");
  }
}

CLI::App *add_panel_command(CLI::App &app, panel_options *po, std::string *port) {
  CLI::App *sub = app.add_subcommand("panel", "a test panel in the browser: serves a page "
                                              "on 127.0.0.1 and prints its URL");
  sub->add_option("--board", po->board, "board index or PCI location (default: --board, 0)")
      ->type_name("N|LOCATION");
  sub->add_option("--port", *port, "TCP port on 127.0.0.1 (default: a free one)")
      ->check(number_check(65535, "--port", true))
      ->type_name("P");
  sub->add_flag("--still", po->still, "simulated bus: start at rest, not in motion");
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
  return sub;
}

void build(cli_rec &c) {
  c.app = std::make_unique<CLI::App>(
      "quillbeam: QUILLBEAM boards through the driver interface library", "quillbeam");
  CLI::App &app = *c.app;
  app.footer(FOOTER);
  app.require_subcommand(1);
  app.fallthrough(); // global options also after the command
  app.set_version_flag("--version", [] {
    return std::string("quillbeam ") + QB_TOOL_VERSION + ", library " + library_version();
  });

  // A bare --sim gives the flag's own value, "true": the default bus.
  c.sim = app.add_flag("--sim", c.sim_value,
                       "simulated bus; LIST as in QUILLBEAM_PLX=sim:LIST (default: one board)");
  c.sim->type_name("[=LIST]");
  c.board = app.add_option("--board", c.board_text, "board index (default 0)")
                ->check(number_check(1000000, "--board", true))
                ->type_name("N");
  app.add_flag("--json", c.opt.json, "JSON on standard output");
  c.exclusive = app.add_flag("--exclusive", c.opt.exclusive, "open the board alone (share flag 0)");
  c.log = app.add_option("--log", c.opt.log_file, "append the library's log to FILE")
              ->type_name("FILE");
  c.no_log = app.add_flag("--no-log", c.opt.no_log, "discard the library's log");
  c.log->excludes(c.no_log);

  c.info = app.add_subcommand("info", "the information device's text, each board's location "
                                      "and QUERY, and where the log went");
  c.info->footer("\nThe boards are asked through their handles without an open, so info neither "
                 "resets a board\nnor disturbs one in use.");
  c.list = app.add_subcommand("list", "one line per board: index, PCI location, model");
  c.list->footer("\nThe location is bus:slot.function as lspci writes it, so a board's index "
                 "can be matched\nto the physical board.");
  c.regs = app.add_subcommand("regs", "the board's eight registers and configuration ids");
  c.regs->footer(REGISTERS_HELP);
  c.config = app.add_subcommand("config", "the board's configuration space as a hex dump");
  c.config->footer("\n256 bytes read through the register commands (region 6), laid out as "
                   "'lspci -xxx' does.");

  c.get = app.add_subcommand("get", "read a setting");
  c.get->add_option("SETTING", c.get_setting, "setting name")
      ->required()
      ->check(setting_check(false));
  c.get->footer(SETTINGS_HELP);
  c.set = app.add_subcommand("set", "change a setting; prints old -> new");
  c.set->add_option("SETTING", c.set_setting, "setting name")
      ->required()
      ->check(setting_check(true));
  c.set->add_option("VALUE", c.set_value, "new value")
      ->required()
      ->check(number_check(0xFFFFFFFFu, "VALUE"));
  c.set->footer(std::string(SETTINGS_HELP) +
                "\nA setting lasts while the board is open: use 'quillbeam shell' to set and "
                "then use it.");

  c.reg = app.add_subcommand("reg", "register access by name or id: read, write, mod");
  c.reg->require_subcommand(1);
  c.reg->footer(REGISTERS_HELP);
  c.reg_read = c.reg->add_subcommand("read", "REG_READ");
  c.reg_read->add_option("REG", c.reg_name, "register name or id")
      ->required()
      ->check(register_check());
  c.reg_write = c.reg->add_subcommand("write", "REG_WRITE; shows the register before and after");
  c.reg_write->add_option("REG", c.reg_name, "register name or id")
      ->required()
      ->check(register_check());
  c.reg_write->add_option("VALUE", c.reg_value, "value")
      ->required()
      ->check(number_check(0xFFFFFFFFu, "VALUE"));
  c.reg_mod = c.reg->add_subcommand("mod", "REG_MOD: change the bits of MASK to VALUE's");
  c.reg_mod->add_option("REG", c.reg_name, "register name or id")
      ->required()
      ->check(register_check());
  c.reg_mod->add_option("VALUE", c.reg_value, "new bits")
      ->required()
      ->check(number_check(0xFFFFFFFFu, "VALUE"));
  c.reg_mod->add_option("MASK", c.reg_mask, "bits to change")
      ->required()
      ->check(number_check(0xFFFFFFFFu, "MASK"));
  for (CLI::App *sub : {c.reg_read, c.reg_write, c.reg_mod})
    sub->footer(REGISTERS_HELP);

  c.wait = app.add_subcommand("wait", "one wait; prints its result, bits and time");
  add_wait_options(c, c.wait, false);
  c.wait->footer(WAIT_HELP);
  c.monitor = app.add_subcommand("monitor", "wait in a loop, one line per event; Ctrl-C ends");
  add_wait_options(c, c.monitor, true);
  c.monitor->footer(std::string(WAIT_HELP) + "\n" + MONITOR_HELP);

  c.watch = app.add_subcommand("watch", "poll a value and print it each time it changes");
  c.watch->require_subcommand(1);
  c.watch_input = c.watch->add_subcommand("input", "the 16 input lines, at each change");
  for (CLI::App *sub : {c.watch, c.watch_input}) {
    sub->footer("\nPrints the input word once, then each time it changes; Ctrl-C ends. "
                "With --json one\nJSON object per line.");
  }
  c.watch_input->add_option("--interval", c.watch_interval, "polling interval in ms (default 100)")
      ->check(number_check(60000, "--interval", true))
      ->type_name("MS");
  c.watch_input->add_option("--count", c.watch_count, "stop after N changes (default: no limit)")
      ->check(number_check(UINT32_MAX, "--count", true))
      ->type_name("N");
  c.watch_input
      ->add_option("--stimulus", c.watch_opt.stimulus,
                   "simulated bus: move a walking bit over the input lines, HZ per second")
      ->check(decimal_check(0.001, 1000, "--stimulus"))
      ->type_name("HZ");
  c.watch_input
      ->add_option("--seconds", c.watch_opt.seconds, "stop after S seconds (default: no limit)")
      ->check(decimal_check(0.001, 1e9, "--seconds"))
      ->type_name("S");

  c.simcmd = app.add_subcommand("sim", "play the hardware on the simulated bus");
  c.simcmd->require_subcommand(1);
  c.sim_input = c.simcmd->add_subcommand("input", "set the 16 input lines");
  c.sim_input->add_option("VALUE", c.sim_input_value, "the input word")
      ->required()
      ->check(number_check(0xFFFF, "VALUE"));
  for (CLI::App *sub : {c.simcmd, c.sim_input})
    sub->footer("\nThe lines keep their value for the rest of the process: in 'quillbeam shell', "
                "for the\nrest of the session.");

  c.demo = app.add_subcommand("demo", "the library at work on a simulated board");
  c.demo->add_option("--events", c.demo_events, "events to raise (default 400)")
      ->check(number_check(1000000, "--events", true))
      ->type_name("N");
  c.demo->add_option("--rate", c.dopt.rate, "events per second (default 400)")
      ->check(decimal_check(1, 100000, "--rate"))
      ->type_name("HZ");
  c.demo->add_flag("--story", c.dopt.story)->group(""); // the demo's own child run
  c.demo->footer("\nRuns on the simulated bus whatever --sim says. Ctrl-C stops it (exit 4).");

  c.shell = app.add_subcommand("shell", "commands from standard input, one per line, on one "
                                        "open board");
  c.shell->footer(R"(
The board is opened once and kept open, so settings made by one line hold for the
next: 'set interval-ms 5' then 'get interval-ms'. Lines are commands as on the
command line, without 'quillbeam'; # starts a comment; 'exit' ends. --sim, --board,
--exclusive, --log and --no-log are given to shell itself. The exit code is that
of the first line that failed, 0 when none did. Ctrl-C (or SIGTERM) stops the
script, at the prompt or in a wait, closes the board and exits 4.)");

  c.panel = add_panel_command(app, &c.panel_opt, &c.panel_port);
}

// The command's name for messages: "get", "reg write".
bool want_json(const std::vector<std::string> &args) {
  for (const std::string &a : args)
    if (a == "--json") return true;
  return false;
}

int usage_error(const std::string &message, bool json) {
  std::cerr << "quillbeam: " << message << "\n"
            << USAGE << "\n"
            << "run 'quillbeam --help' for the commands, 'quillbeam COMMAND --help' for one\n";
  if (json) {
    nlohmann::ordered_json doc;
    doc["error"] = {{"what", "usage"}, {"message", message}};
    std::cout << doc.dump(2) << std::endl;
  }
  return EXIT_USAGE;
}

// Parses `args` (without the program's name). EXIT_OK when a command is to
// run; else the exit code, with help or the error printed.
int parse(cli_rec &c, std::vector<std::string> args, bool *done) {
  *done = false;
  build(c);
  bool json = want_json(args);
  std::reverse(args.begin(), args.end());
  try {
    c.app->parse(args);
  } catch (const CLI::Success &e) {
    *done = true;
    return c.app->exit(e);
  } catch (const CLI::ParseError &e) {
    *done = true;
    std::string message = e.what();
    if (message == "A subcommand is required") {
      // CLI11 says this also for a word that names no command.
      std::vector<std::string> rest = c.app->remaining();
      if (c.reg->parsed())
        message = "reg takes read, write or mod";
      else if (c.watch->parsed())
        message = "watch takes input";
      else if (c.simcmd->parsed())
        message = "sim takes input";
      else
        message = (rest.empty() ? std::string("a command is required")
                                : "unknown command '" + rest.front() + "'") +
                  ": " + COMMANDS;
    }
    return usage_error(message, json);
  }
  c.opt.sim = c.sim->count() > 0;
  c.opt.sim_list = c.sim_value == "true" ? "" : c.sim_value;
  c.opt.board = static_cast<int>(number_of(c.board_text));
  c.wopt.irq = static_cast<uint32_t>(number_of(c.irq_text));
  c.wopt.events = static_cast<uint32_t>(number_of(c.events_text));
  c.wopt.timeout_ms = static_cast<uint32_t>(number_of(c.timeout_text));
  c.wopt.count = number_of(c.count_text);
  c.watch_opt.interval_ms = static_cast<uint32_t>(number_of(c.watch_interval));
  c.watch_opt.count = number_of(c.watch_count);
  c.dopt.events = number_of(c.demo_events);
  c.panel_opt.port = static_cast<int>(number_of(c.panel_port));

  if ((c.wait->parsed() || c.monitor->parsed()) && c.wopt.irq == 0 && c.wopt.events == 0)
    return *done = true, usage_error("give --irq or --events: a wait on no event never ends", json);
  if (c.demo->parsed() && c.dopt.events == 0)
    return *done = true, usage_error("demo --events must be 1 or more", json);
  if (c.reg_write->parsed() || c.reg_mod->parsed()) {
    std::string why =
        reg_write_refusal(c.reg_name, number_of(c.reg_value),
                          c.reg_mod->parsed() ? number_of(c.reg_mask) : 0, c.reg_mod->parsed());
    if (!why.empty())
      return *done = true,
             usage_error(std::string(c.reg_write->parsed() ? "reg write " : "reg mod ") +
                             c.reg_name + ": " + why,
                         json);
  }
  return EXIT_OK;
}

std::vector<std::string> split_line(const std::string &line);
int shell_line(const options &shell_opt, const std::vector<std::string> &words);

int dispatch(cli_rec &c) {
  const options &opt = c.opt;
  if (c.info->parsed()) return cmd_info(opt);
  if (c.list->parsed()) return cmd_list(opt);
  if (c.regs->parsed()) return cmd_regs(opt);
  if (c.config->parsed()) return cmd_config(opt);
  // Names in any case; messages and documents use the table's.
  if (c.get->parsed()) return cmd_get(opt, find_setting(c.get_setting)->name);
  if (c.set->parsed()) return cmd_set(opt, find_setting(c.set_setting)->name, c.set_value);
  if (c.reg->parsed()) {
    const char *op = c.reg_read->parsed() ? "read" : c.reg_write->parsed() ? "write" : "mod";
    return cmd_reg(opt, op, c.reg_name, c.reg_value, c.reg_mask);
  }
  if (c.wait->parsed()) return cmd_wait(opt, c.wopt);
  if (c.monitor->parsed()) return cmd_monitor(opt, c.wopt);
  if (c.watch->parsed()) return cmd_watch_input(opt, c.watch_opt);
  if (c.simcmd->parsed())
    return cmd_sim_input(opt, static_cast<uint32_t>(number_of(c.sim_input_value)));
  if (c.demo->parsed()) return cmd_demo(opt, c.dopt);
  if (c.panel->parsed())
    return cmd_panel(opt, c.panel_opt, [](const options &o, const std::string &line) {
      return shell_line(o, split_line(line));
    });
  return usage_error("a command is required", opt.json);
}

std::vector<std::string> split_line(const std::string &line) {
  std::vector<std::string> words;
  std::istringstream in(line.substr(0, line.find('#')));
  for (std::string w; in >> w;)
    words.push_back(w);
  return words;
}

// One line of the shell, with the shell's own bus, board and log.
int shell_line(const options &shell_opt, const std::vector<std::string> &words) {
  cli_rec c;
  bool done = false;
  int rc = parse(c, words, &done);
  if (done) return rc;
  for (CLI::Option *o : {c.sim, c.board, c.exclusive, c.log, c.no_log})
    if (o->count() > 0)
      return usage_error(o->get_name() + " is given to 'quillbeam shell' itself, not to its lines",
                         c.opt.json);
  if (c.demo->parsed() || c.shell->parsed() || c.panel->parsed())
    return usage_error(std::string(c.demo->parsed()    ? "demo"
                                   : c.shell->parsed() ? "shell"
                                                       : "panel") +
                           " does not run inside the shell",
                       c.opt.json);
  bool json = c.opt.json;
  c.opt = shell_opt;
  c.opt.json = json;
  return dispatch(c);
}

int run_shell(const options &opt) {
  if (interrupt_prepare() != 0)
    return fail_plain(opt, "pipe", "cannot create the Ctrl-C pipe", EXIT_FAILURE_RESULT);
  int rc = library_start(opt);
  if (rc != EXIT_OK) return rc;
  rc = board_open(opt, &session().handle);
  if (rc != EXIT_OK) return rc;
  bool prompt = stdin_is_terminal();
  int first_failure = EXIT_OK;
  for (std::string line;;) {
    if (prompt) std::cerr << "quillbeam> " << std::flush;
    if (!prompt_wait_line(&line)) break;
    std::vector<std::string> words = split_line(line);
    if (words.empty()) continue;
    if (words.size() == 1 && (words[0] == "exit" || words[0] == "quit")) break;
    int line_rc = shell_line(opt, words);
    std::cout << std::flush;
    if (line_rc != EXIT_OK && first_failure == EXIT_OK) first_failure = line_rc;
    if (output_failed() || interrupt_requested()) break; // Ctrl-C stops the script too
  }
  if (prompt) std::cerr << "\n";
  int handle = session().handle;
  session().handle = -1;
  rc = board_close(opt, handle);
  if (interrupt_requested()) {
    interrupt_newline();
    std::cerr << "quillbeam: shell: stopped by " << interrupt_name() << "\n";
    if (first_failure == EXIT_OK) first_failure = EXIT_CANCELLED;
  }
  return first_failure != EXIT_OK ? first_failure : rc;
}

} // namespace

// CLI11 reports a fault in the tool's own option set-up by exception: ending
// with its message is the right end for that.
int main(int argc, char **argv) { // NOLINT(bugprone-exception-escape)
  host_start();
  std::vector<std::string> args(argv + 1, argv + argc);
  cli_rec c;
  bool done = false;
  int rc = parse(c, args, &done);
  if (!done) {
    log_prepare(c.opt);
    if (c.shell->parsed())
      rc = run_shell(c.opt);
    else
      rc = dispatch(c);
  }
  return output_finish(rc);
}
