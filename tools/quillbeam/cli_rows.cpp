// The procedures of the command list's rows: each command's options and
// arguments, and what runs it.
#include "cli.h"
#include "doctor.h"

namespace qbtool {
namespace {

// The settings with their ranges, from the table that the commands use.
std::string settings_help() {
  // The help is made from the same table that checks the names, so a new setting appears here
  // without a change to this function.
  std::string out = "\nSettings:\n";
  for (const setting_desc &s : settings()) {
    // A read-only setting shows no range, since it takes no value; the others show their limit in
    // hex or decimal as the table's `hex` says.
    std::string range = s.read_only ? "get only"
                        : s.hex     ? "0.." + hex(static_cast<uint32_t>(s.max))
                                    : "0.." + std::to_string(s.max);
    char line[160];
    // The name and range columns are padded to 15 and 12 characters. A row must fit in 159
    // characters with its newline, or it is cut.
    std::snprintf(line, sizeof line, "  %-15s %-12s %s\n", s.name, range.c_str(), s.what);
    out += line;
  }
  return out + "Names are accepted in any case, with '-' or '_'. Numbers are decimal or hex "
               "with 0x;\na leading 0 is refused rather than read as octal.";
}

// The ids follow the formula in the text. For interval, region 2, 4 bytes and offset 0x18 give 2 +
// 3 * 8 + 24 * 32 = 794, which is 0x31a. Check a changed or added id the same way.
constexpr const char *REGISTERS_HELP = R"(
Registers, by name (any case, '-' or '_') or by id:
  ctrl 0x002 (8 bits), input 0x08a (read only), irq-status 0x10a, word-0c 0x18a,
  irq-enable 0x20a, word-14 0x28a, interval 0x31a (32 bits), word-1c 0x38a;
  configuration space (read only): cfg-vendor, cfg-device, cfg-revision, cfg-class,
  cfg-subsys-vendor, cfg-subsys-id.
An id is region + (bytes - 1) * 8 + offset * 32 (region 6 = configuration space).
A value wider than the register, and a write to a read-only register, are refused.)";

// Shown for both wait and monitor; add_wait_options puts MONITOR_HELP after it for monitor alone.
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
object per event as it comes, and the summary as the last line. With --seconds, a
raise that the stimulus makes as the time runs out is counted as raised while the
monitor stopped, not as missed.)";

constexpr const char *SIM_HELP =
    "\nThe lines keep their value for the rest of the process: in 'quillbeam shell', for "
    "the\nrest of the session.";

constexpr const char *WATCH_HELP =
    "\nPrints the input word once, then each time it changes; Ctrl-C ends. With --json "
    "one\nJSON object per line. The interval is 1 ms at the least.";

// Joined from the table for the unknown-setting message, so that message names exactly what the
// table holds.
std::string setting_names() {
  std::string out;
  for (const setting_desc &s : settings())
    out += (out.empty() ? "" : ", ") + std::string(s.name);
  return out;
}

// A read-only setting passes for get and is refused for set. Once this check has passed, the name
// is known to be in the table, which run_get and run_set rely on.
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

// Only asks whether the name or id can be found. The id and name it gets are dropped, and
// c.reg_name stays as the user typed it.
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

// CLI11 fills positional arguments in the order they were added, so this must be called before
// add_reg_value for REG to come first on the line. The footer is set here as well, so callers need
// not set one.
void add_reg_name(cli_rec &c, CLI::App *sub) {
  c.reg_name.clear();
  sub->add_option("REG", c.reg_name, "register name or id")->required()->check(register_check());
  sub->footer(REGISTERS_HELP);
}

// wait and monitor bind the same fields of `c`. That works because every row is set up before the
// parse and a command line runs just one command. All fields are reset here, including those the
// chosen command has no option for, so they hold their defaults.
void add_wait_options(cli_rec &c, CLI::App *sub, bool monitor) {
  c.wopt = wait_options{};
  c.irq_text = "0";
  c.events_text = "0x1ffff";
  c.timeout_text = "0";
  c.count_text = "0";
  // Masks and counts are bound as text, so that number_check can take hex and give the tool's own
  // message; wait_values converts them later.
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
  // wait ends by a time limit in milliseconds, monitor by a count or by seconds. Neither accepts
  // the other's options.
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
  sub->footer(std::string(WAIT_HELP) + (monitor ? std::string("\n") + MONITOR_HELP : ""));
}

// The wait options as numbers; a usage error for a wait that cannot end.
int wait_values(cli_rec &c) {
  // The masks and the time limit were held to their maximum by number_check during the parse. The
  // count stays 64 bits wide.
  c.wopt.irq = static_cast<uint32_t>(number_of(c.irq_text));
  c.wopt.events = static_cast<uint32_t>(number_of(c.events_text));
  c.wopt.timeout_ms = static_cast<uint32_t>(number_of(c.timeout_text));
  c.wopt.count = number_of(c.count_text);
  // The default event mask is not zero, so this takes an explicit --events 0. As --irq defaults to
  // 0, that option alone is enough to be refused.
  if (c.wopt.irq == 0 && c.wopt.events == 0)
    return usage_error("give --irq or --events: a wait on no event never ends", c.opt);
  return EXIT_OK;
}

// The limit here is 32 bits for every register; whether the value fits the register named is for
// reg_write_refusal to say, since REG is not known at setup. The comparison with std::string
// compares the text, not the pointers.
void add_reg_value(CLI::App *sub, const char *name, std::string *into, const char *what) {
  *into = name == std::string("MASK") ? "0" : "";
  sub->add_option(name, *into, what)->required()->check(number_check(0xFFFFFFFFu, name));
}

// Shared by the three reg commands. `op` must be "read", "write" or "mod": anything but "read" is
// checked as a write, and only "mod" uses the mask.
int run_reg_op(cli_rec &c, const char *op) {
  bool mod = std::string(op) == "mod";
  if (std::string(op) != "read") {
    // Asked before cmd_reg, so a refused value ends as a usage error with the command and register
    // named, and cmd_reg is not called.
    std::string why =
        reg_write_refusal(c.reg_name, number_of(c.reg_value), mod ? number_of(c.reg_mask) : 0, mod);
    if (!why.empty())
      return usage_error("reg " + std::string(op) + " " + c.reg_name + ": " + why, c.opt);
  }
  // For read and write the mask goes in as "0", whatever c.reg_mask holds.
  return cmd_reg(c.opt, op, c.reg_name, c.reg_value, mod ? c.reg_mask : "0");
}

} // namespace

// Has no options of its own, so the record is not needed; the footer is the only thing to set, and
// build adds the global options to it.
void setup_info(cli_rec &, CLI::App *sub) {
  sub->footer("\nThe boards are asked through their handles without an open, so info neither "
              "resets a board\nnor disturbs one in use. The library's choice of PLX driver "
              "and its reason are shown.");
}
int run_info(cli_rec &c) {
  return cmd_info(c.opt);
}

void setup_list(cli_rec &, CLI::App *sub) {
  sub->footer("\nThe location is bus:slot.function as lspci writes it, so a board's index "
              "can be matched\nto the physical board; --board takes either.");
}
int run_list(cli_rec &c) {
  return cmd_list(c.opt);
}

void setup_regs(cli_rec &, CLI::App *sub) {
  sub->footer(REGISTERS_HELP);
}
int run_regs(cli_rec &c) {
  return cmd_regs(c.opt);
}

void setup_config(cli_rec &, CLI::App *sub) {
  sub->footer("\n256 bytes read through the register commands (region 6), laid out as "
              "'lspci -xxx' does.");
}
int run_config(cli_rec &c) {
  return cmd_config(c.opt);
}

// The name is cleared at each setup, so a value from an earlier build into the same record does
// not stay.
void setup_get(cli_rec &c, CLI::App *sub) {
  c.setting.clear();
  sub->add_option("SETTING", c.setting, "setting name")->required()->check(setting_check(false));
  sub->footer(settings_help());
}
// Names in any case; messages and documents use the table's.
int run_get(cli_rec &c) {
  // The pointer is used without a null test: setting_check has already refused a name that
  // find_setting does not know.
  return cmd_get(c.opt, find_setting(c.setting)->name);
}

void setup_set(cli_rec &c, CLI::App *sub) {
  c.setting.clear();
  c.value.clear();
  sub->add_option("SETTING", c.setting, "setting name")->required()->check(setting_check(true));
  // Added after SETTING, so it takes the second word. The check allows any 32-bit number, as the
  // range of the setting is not known until the line is parsed.
  sub->add_option("VALUE", c.value, "new value")
      ->required()
      ->check(number_check(0xFFFFFFFFu, "VALUE"));
  sub->footer(settings_help() +
              "\nA setting lasts while the board is open: use 'quillbeam shell' to set and "
              "then use it.");
}
int run_set(cli_rec &c) {
  // The name is passed in the table's spelling, the value as the text the user typed.
  return cmd_set(c.opt, find_setting(c.setting)->name, c.value);
}

// A group takes no arguments itself; its footer repeats the register list, so that 'reg --help'
// shows it as 'reg read --help' does.
void setup_reg(cli_rec &, CLI::App *sub) {
  sub->footer(REGISTERS_HELP);
}
int run_reg(cli_rec &c) {
  return group_usage(c, "reg");
}

void setup_reg_read(cli_rec &c, CLI::App *sub) {
  add_reg_name(c, sub);
}
int run_reg_read(cli_rec &c) {
  return run_reg_op(c, "read");
}

void setup_reg_write(cli_rec &c, CLI::App *sub) {
  add_reg_name(c, sub);
  add_reg_value(sub, "VALUE", &c.reg_value, "value");
}
int run_reg_write(cli_rec &c) {
  return run_reg_op(c, "write");
}

// The order of the calls is the order on the command line: REG, VALUE, MASK. In 'reg mod ctrl 0x01
// 0x0f' the new bits are 0x01 and the bits to change 0x0f.
void setup_reg_mod(cli_rec &c, CLI::App *sub) {
  add_reg_name(c, sub);
  add_reg_value(sub, "VALUE", &c.reg_value, "new bits");
  add_reg_value(sub, "MASK", &c.reg_mask, "bits to change");
}
int run_reg_mod(cli_rec &c) {
  return run_reg_op(c, "mod");
}

void setup_wait(cli_rec &c, CLI::App *sub) {
  add_wait_options(c, sub, false);
}
int run_wait(cli_rec &c) {
  // Fills c.wopt from the texts, so it must run before cmd_wait reads it; a wait on no event
  // returns here.
  if (int rc = wait_values(c); rc != EXIT_OK) return rc;
  return cmd_wait(c.opt, c.wopt);
}

void setup_monitor(cli_rec &c, CLI::App *sub) {
  add_wait_options(c, sub, true);
}
int run_monitor(cli_rec &c) {
  // The same conversion as in run_wait. A --count that is not given arrives as 0, meaning no
  // limit.
  if (int rc = wait_values(c); rc != EXIT_OK) return rc;
  return cmd_monitor(c.opt, c.wopt);
}

void setup_watch(cli_rec &, CLI::App *sub) {
  sub->footer(WATCH_HELP);
}
int run_watch(cli_rec &c) {
  return group_usage(c, "watch");
}

void setup_watch_input(cli_rec &c, CLI::App *sub) {
  c.watch_opt = watch_options{};
  c.watch_interval = "100";
  c.watch_count = "0";
  // number_check knows only an upper limit, so 0 passes the parse; run_watch_input tests the lower
  // one.
  sub->add_option("--interval", c.watch_interval,
                  "polling interval in ms, " + std::to_string(WATCH_INTERVAL_MIN_MS) +
                      " to 60000 (default 100)")
      ->check(number_check(60000, "--interval", true))
      ->type_name("MS");
  sub->add_option("--count", c.watch_count, "stop after N changes (default: no limit)")
      ->check(number_check(UINT32_MAX, "--count", true))
      ->type_name("N");
  // The ceiling is 1000 a second, where the stimulus of wait and monitor goes up to 100000.
  sub->add_option("--stimulus", c.watch_opt.stimulus,
                  "simulated bus: move a walking bit over the input lines, HZ per second")
      ->check(decimal_check(0.001, 1000, "--stimulus"))
      ->type_name("HZ");
  sub->add_option("--seconds", c.watch_opt.seconds, "stop after S seconds (default: no limit)")
      ->check(decimal_check(0.001, 1e9, "--seconds"))
      ->type_name("S");
  sub->footer(WATCH_HELP);
}
int run_watch_input(cli_rec &c) {
  uint64_t ms = number_of(c.watch_interval);
  // The message copies the wording of number_check, so both ends of the range read alike to the
  // user. 60000 is accepted and 60001 has already failed in the parse.
  if (ms < WATCH_INTERVAL_MIN_MS)
    return usage_error("--interval: '" + c.watch_interval + "' is out of range: --interval takes " +
                           std::to_string(WATCH_INTERVAL_MIN_MS) +
                           " to 60000 (0 would poll without a pause)",
                       c.opt);
  c.watch_opt.interval_ms = static_cast<uint32_t>(ms);
  c.watch_opt.count = number_of(c.watch_count);
  return cmd_watch_input(c.opt, c.watch_opt);
}

void setup_sim(cli_rec &, CLI::App *sub) {
  sub->footer(SIM_HELP);
}
int run_sim(cli_rec &c) {
  return group_usage(c, "sim");
}

void setup_sim_input(cli_rec &c, CLI::App *sub) {
  c.value.clear();
  // The input word is 16 bits: 0xFFFF is accepted, 0x10000 refused. c.value is also used by set,
  // which is no conflict as one command runs per line.
  sub->add_option("VALUE", c.value, "the input word")
      ->required()
      ->check(number_check(0xFFFF, "VALUE"));
  sub->footer(SIM_HELP);
}
int run_sim_input(cli_rec &c) {
  return cmd_sim_input(c.opt, static_cast<uint32_t>(number_of(c.value)));
}

void setup_demo(cli_rec &c, CLI::App *sub) {
  c.dopt = demo_options{};
  c.demo_events = "400";
  // The check lets 0 through, and run_demo refuses it.
  sub->add_option("--events", c.demo_events, "events to raise (default 400)")
      ->check(number_check(1000000, "--events", true))
      ->type_name("N");
  sub->add_option("--rate", c.dopt.rate, "events per second (default 400)")
      ->check(decimal_check(1, 100000, "--rate"))
      ->type_name("HZ");
  // The empty group hides the flag from help, but the parse still accepts it.
  sub->add_flag("--story", c.dopt.story)->group(""); // the demo's own child run
  sub->footer("\nRuns on the simulated bus whatever --sim says. Ctrl-C stops it (exit 4).");
}
int run_demo(cli_rec &c) {
  // Converted here because --events is bound as text; the rate is bound as a number and needs no
  // such step.
  c.dopt.events = number_of(c.demo_events);
  if (c.dopt.events == 0) return usage_error("demo --events must be 1 or more", c.opt);
  return cmd_demo(c.opt, c.dopt);
}

void setup_shell(cli_rec &, CLI::App *sub) {
  sub->footer(SHELL_HELP);
}
int run_shell(cli_rec &c) {
  // The global options given before or after 'shell' are handed on, and the shell's lines run with
  // that bus, board and log.
  return shell_run(c.opt);
}

void setup_doctor(cli_rec &c, CLI::App *sub) {
  // Cleared at each setup like the other commands' values, so a --root from an earlier build into
  // the same record does not carry over.
  c.doctor_root.clear();
  // The machine's own folders, or a tree that stands for them (the suite's).
  sub->add_option("--root", c.doctor_root)->group("");
  sub->footer(R"(
Checks, in order: the PCI devices of vendor 10b5 and their subsystem ids; vfio-pci
loaded; the IOMMU on (or no-IOMMU mode); for each QUILLBEAM board its bound driver,
its IOMMU group (viable: every device of it), the group's node /dev/vfio/N with
its permission and the udev rule; the memlock limit; each board's interrupt line
(shared or not, PCI 2.3 masking) and reset method; the library's choice of PLX
driver and its reason; the log's place. Each step that fails says what to do.
Exit code 0 when no step failed, 1 when one did.)");
}
int run_doctor(cli_rec &c) {
  // The result of cmd_doctor is the exit code that dispatch returns.
  return cmd_doctor(c.opt, c.doctor_root);
}

} // namespace qbtool
