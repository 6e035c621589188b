// quillbeam: look at QUILLBEAM boards through the driver interface library.
#include <iostream>

#include <CLI/CLI.hpp>

#include "tool.h"

namespace {

using namespace qbtool;

constexpr const char *USAGE =
    "usage: quillbeam [--sim[=LIST]] [--board N] [--json] [--exclusive] COMMAND ...";

constexpr const char *FOOTER = R"(
Settings (get SETTING, set SETTING VALUE):
  interval-count  0..0xffffff  interval as a count c of 300 ns steps, time (c + 1) x 300 ns
  interval-ms     0..2000      interval in milliseconds
  interval-us     0..2000000   interval in microseconds
  irq-enable      0..0x1ffff   interrupt enables: bits 0-15 status bits, bit 16 the ctrl interrupt
  ctrl-bit7       0..1         bit 7 of ctrl
  input           get only     the 16 input lines
  word-0c, word-14, word-1c  0..0xffff  the 16-bit words at 0x0C, 0x14, 0x1C
Registers (reg read|write|mod REG ...), by name or by id:
  ctrl 0x002, input 0x08a, irq-status 0x10a, word-0c 0x18a, irq-enable 0x20a,
  word-14 0x28a, interval 0x31a, word-1c 0x38a; configuration space (read only):
  cfg-vendor, cfg-device, cfg-revision, cfg-class, cfg-subsys-vendor, cfg-subsys-id.
  An id is region + (bytes - 1) * 8 + offset * 32 (region 6 = configuration space).
Numbers are decimal or hex with 0x; a leading 0 is refused rather than read as octal.

The bus: --sim[=LIST] runs on the simulated bus (LIST as in QUILLBEAM_PLX=sim:LIST,
default one board; --sim= is the same as --sim). Without it the library uses what
QUILLBEAM_PLX says; unset, it looks for the PLX driver. Boards are opened for sharing
unless --exclusive is given. Each run opens and closes its board, and the library
resets a board at its first open and its last close: a set lasts beyond the run only
while another program holds the board open. info asks each board's QUERY through its
handle without opening it, so it neither resets a board nor disturbs one in use.

wait and monitor add the awaited board events to the board's interrupt enables for
their run and put the enables back after (--no-enable leaves them alone). Their waits
carry irq bit 0x40, which nothing raises: Ctrl-C cancels the waits on that bit only,
from a thread of the tool, so other programs' waits on the board stay. --stimulus HZ
(simulated bus only) raises the awaited board events one by one, each once a wait is
pending. On a terminal monitor keeps a live counter line under its event lines; when
standard output is not a terminal there is no counter line, only the event lines and
the summary. The demo draws a progress bar on a terminal and otherwise prints a
progress line at each quarter.

--json prints exactly one JSON document on standard output per command (an object;
on failure {"error": {what, result, name, meaning}}); messages go to standard error.

Exit codes: 0 success (monitor: also when ended by Ctrl-C); 1 the library refused
(the message names the result, e.g. "-16 EBUSY: board 0 is open and was not opened
for sharing"), or no driver or board was found; 2 usage error; 3 a wait's time limit
passed without an event (wait), or a raised event was not seen (monitor --stimulus,
demo); 4 the wait was cancelled (wait: also by Ctrl-C; monitor: by another program
or the board's last close).

The library logs to a file chosen by QUILLBEAM_DIL_LOG_FILE / QUILLBEAM_DIL_LOG_DIR
(else a new file in the current directory); the demo uses a folder of its own unless
one of them is set, and shows the log's last lines.)";

CLI::Validator number_check(uint64_t max, const std::string &what) {
  return CLI::Validator(
      [max, what](std::string &text) {
        uint64_t v = 0;
        if (!parse_number(text, &v))
          return "'" + text + "' is not a number (decimal, or hex with 0x)";
        if (v > max) return "'" + text + "' is out of range: " + what + " takes 0 to " + hex(max);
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
          return "'" + text + "' is neither a register name (see --help) nor a register id";
        return std::string();
      },
      "");
}

uint64_t number_of(const std::string &text) {
  uint64_t v = 0;
  parse_number(text, &v);
  return v;
}

} // namespace

// CLI11 reports a fault in the tool's own option set-up by exception: ending
// with its message is the right end for that.
int main(int argc, char **argv) { // NOLINT(bugprone-exception-escape)
  CLI::App app{"quillbeam: QUILLBEAM boards through the driver interface library", "quillbeam"};
  app.footer(FOOTER);
  app.require_subcommand(1);

  options opt;
  std::string sim_value;
  // A bare --sim gives the flag's own value, "true": the default bus.
  auto *sim = app.add_flag("--sim", sim_value,
                           "simulated bus; LIST as in QUILLBEAM_PLX=sim:LIST (default: one board)");
  sim->type_name("[=LIST]");
  std::string board_text = "0";
  app.add_option("--board", board_text, "board index (default 0)")
      ->check(number_check(1000000, "--board"))
      ->type_name("N");
  app.add_flag("--json", opt.json, "one JSON document on standard output");
  app.add_flag("--exclusive", opt.exclusive, "open the board alone (share flag 0)");

  auto *info = app.add_subcommand("info", "information device text, then each board's QUERY");
  auto *regs = app.add_subcommand("regs", "the board's eight registers and configuration ids");

  std::string get_setting, set_setting, set_value;
  auto *get = app.add_subcommand("get", "read a setting");
  get->add_option("SETTING", get_setting, "setting name")->required()->check(setting_check(false));
  auto *set = app.add_subcommand("set", "change a setting; prints old -> new");
  set->add_option("SETTING", set_setting, "setting name")->required()->check(setting_check(true));
  set->add_option("VALUE", set_value, "new value")
      ->required()
      ->check(number_check(0xFFFFFFFFu, "VALUE"));

  auto *reg = app.add_subcommand("reg", "register access by name or id");
  reg->require_subcommand(1);
  std::string reg_name, reg_value, reg_mask = "0";
  auto *reg_read = reg->add_subcommand("read", "REG_READ");
  reg_read->add_option("REG", reg_name, "register name or id")->required()->check(register_check());
  auto *reg_write = reg->add_subcommand("write", "REG_WRITE; shows the register before and after");
  reg_write->add_option("REG", reg_name, "register name or id")
      ->required()
      ->check(register_check());
  reg_write->add_option("VALUE", reg_value, "value")
      ->required()
      ->check(number_check(0xFFFFFFFFu, "VALUE"));
  auto *reg_mod = reg->add_subcommand("mod", "REG_MOD: change the bits of MASK to VALUE's");
  reg_mod->add_option("REG", reg_name, "register name or id")->required()->check(register_check());
  reg_mod->add_option("VALUE", reg_value, "new bits")
      ->required()
      ->check(number_check(0xFFFFFFFFu, "VALUE"));
  reg_mod->add_option("MASK", reg_mask, "bits to change")
      ->required()
      ->check(number_check(0xFFFFFFFFu, "MASK"));

  wait_options wopt;
  std::string irq_text = "0", events_text = "0x1ffff", timeout_text = "0", count_text = "0";
  auto add_wait_options = [&](CLI::App *sub, bool monitor) {
    sub->add_option("--irq", irq_text, "bridge events to wait for, bits 0-6 (default 0)")
        ->check(number_check(0xFFFFFFFFu, "--irq"))
        ->type_name("MASK");
    sub->add_option("--events", events_text, "board events, bits 0-16 (default 0x1ffff)")
        ->check(number_check(0xFFFFFFFFu, "--events"))
        ->type_name("MASK");
    sub->add_option("--stimulus", wopt.stimulus,
                    "simulated bus: raise the awaited board events, HZ per second")
        ->check(CLI::Range(0.001, 100000.0))
        ->type_name("HZ");
    sub->add_flag("--no-enable", wopt.no_enable, "leave the board's interrupt enables alone");
    if (!monitor) {
      sub->add_option("--timeout", timeout_text, "time limit in ms, 0 = none (default 0)")
          ->check(number_check(0xFFFFFFFFu, "--timeout"))
          ->type_name("MS");
    } else {
      sub->add_option("--count", count_text, "stop after N events (default: no limit)")
          ->check(number_check(UINT32_MAX, "--count"))
          ->type_name("N");
      sub->add_option("--seconds", wopt.seconds, "stop after S seconds (default: no limit)")
          ->check(CLI::PositiveNumber)
          ->type_name("S");
    }
  };
  auto *wait = app.add_subcommand("wait", "one wait; prints its result, bits and time");
  add_wait_options(wait, false);
  auto *monitor = app.add_subcommand("monitor", "wait in a loop, one line per event; Ctrl-C ends");
  add_wait_options(monitor, true);

  demo_options dopt;
  std::string demo_events = "400";
  auto *demo = app.add_subcommand("demo", "the library at work on a simulated board");
  demo->add_option("--events", demo_events, "events to raise (default 400)")
      ->check(number_check(1000000, "--events"))
      ->type_name("N");
  demo->add_option("--rate", dopt.rate, "events per second (default 400)")
      ->check(CLI::Range(1.0, 100000.0))
      ->type_name("HZ");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    std::string message = e.what();
    if (message == "A subcommand is required") {
      // CLI11 says this also for a word that names no command.
      std::vector<std::string> rest = app.remaining();
      bool in_reg = reg->parsed();
      if (in_reg)
        message = "reg takes read, write or mod";
      else
        message = (rest.empty() ? std::string("a command is required")
                                : "unknown command '" + rest.front() + "'") +
                  ": info, regs, get, set, reg, wait, monitor or demo";
    }
    std::cerr << "quillbeam: " << message << "\n"
              << USAGE << "\n"
              << "run 'quillbeam --help' for the commands and options\n";
    return EXIT_USAGE;
  }

  opt.sim = sim->count() > 0;
  opt.sim_list = sim_value == "true" ? "" : sim_value;
  opt.board = static_cast<int>(number_of(board_text));
  wopt.irq = static_cast<uint32_t>(number_of(irq_text));
  wopt.events = static_cast<uint32_t>(number_of(events_text));
  wopt.timeout_ms = static_cast<uint32_t>(number_of(timeout_text));
  wopt.count = number_of(count_text);
  dopt.events = number_of(demo_events);

  if ((wait->parsed() || monitor->parsed()) && wopt.irq == 0 && wopt.events == 0) {
    std::cerr << "quillbeam: give --irq or --events: a wait on no event never ends\n"
              << USAGE << "\n";
    return EXIT_USAGE;
  }
  if (demo->parsed() && dopt.events == 0) {
    std::cerr << "quillbeam: demo --events must be 1 or more\n" << USAGE << "\n";
    return EXIT_USAGE;
  }

  if (info->parsed()) return cmd_info(opt);
  if (regs->parsed()) return cmd_regs(opt);
  if (get->parsed()) return cmd_get(opt, get_setting);
  if (set->parsed()) return cmd_set(opt, set_setting, set_value);
  if (reg->parsed()) {
    const char *op = reg_read->parsed() ? "read" : reg_write->parsed() ? "write" : "mod";
    return cmd_reg(opt, op, reg_name, reg_value, reg_mask);
  }
  if (wait->parsed()) return cmd_wait(opt, wopt);
  if (monitor->parsed()) return cmd_monitor(opt, wopt);
  if (demo->parsed()) return cmd_demo(opt, dopt);
  std::cerr << USAGE << "\n";
  return EXIT_USAGE;
}
