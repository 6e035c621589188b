// The quillbeam command-line tool: records and procedures shared by its
// sources. The tool is an application of the library: it sees only the five
// exports (dil.h) and the simulated bus's control calls (sim.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillbeam/dil.h"
#include "quillbeam/sim.h"

namespace qbtool {

using json = nlohmann::ordered_json;

// Exit codes. 0 and 2 are the usual ones; the others let a script tell a
// refused command from a wait that ran but saw no event.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILURE_RESULT = 1; // the library (or the system) refused
constexpr int EXIT_USAGE = 2;          // the command line is wrong
constexpr int EXIT_EXPIRED = 3;        // a wait's time limit passed; demo: events missing
constexpr int EXIT_CANCELLED = 4;      // a wait was cancelled by somebody else

// The bit a waiting tool adds to its irq_events. Nothing raises it, so it
// never ends a wait by itself; a cancel on this bit alone ends the tool's
// waits without touching other applications' waits on the same events.
constexpr uint32_t TOOL_WAIT_MARK = 0x40;

// Global options, given before the command.
struct options {
  bool sim = false;        // --sim given
  std::string sim_list;    // its LIST, empty for the default bus
  int board = 0;           // --board, as an index
  std::string board_at;    // --board as a PCI location ("03:00.0"), "" for an index
  bool json = false;       // --json
  bool json_lines = false; // each document on one line (the shell's)
  int line = 0;            // the shell's line that runs, 0 outside the shell
  bool exclusive = false;
  std::string log_file; // --log FILE
  bool no_log = false;  // --no-log
};

// Reads --board: an index, or a PCI location, in *opt. "" when it is one,
// else the message.
std::string board_choice(const std::string &text, options *opt);

// ---- JSON ------------------------------------------------------------------
// A document as text, never an exception: bytes that are not UTF-8 (a
// name, a path, a variable's value) come out as U+FFFD.
std::string json_text(const json &doc, bool pretty);
// A command's document on standard output: indented, or on one line where
// documents come one a line (the shell).
void json_print(const options &opt, const json &doc);
// "line 3: " for a message about a line of the shell, "" elsewhere.
std::string message_prefix(const options &opt);

// ---- the host (posix/host.cpp, win32/host.cpp) ----------------------------
std::tm local_time(std::time_t secs);
long process_id();
void set_env(const char *name, const char *value); // null value: unset
std::string state_dir(); // the per-user folder of the tool's logs, "" when none is known
std::string temp_dir();
std::string null_device();
// A new file's name for a log that is read once and removed while the
// library may still hold it open; "" where an open file cannot be removed
// (Windows).
std::string scratch_log_file();
bool stdout_is_terminal();
bool stdin_is_terminal();

// ---- the log (logplace.cpp) ---------------------------------------------
constexpr size_t LOG_KEEP = 10; // the tool's own log files kept in its folder

struct log_place {
  std::string file;           // the file the library will open, when known
  std::string dir;            // else the folder it makes a new file in
  bool discarded = false;     // the null device
  const char *chosen_by = ""; // "--log", "--no-log", a variable's name, or "" for the tool's own
};
// Points the library's log variables at a place that can be written, before
// the library is loaded. One line on standard error when the first choice
// could not be used.
void log_prepare(const options &opt);
const log_place &log_where();
std::string log_where_text();

// ---- the session ----------------------------------------------------------
// A one-shot run loads the library and opens and closes its board for its
// command; the shell keeps both for all of its commands.
struct session_rec {
  bool started = false; // the library is loaded
  int handle = -1;      // the board the shell holds open, -1 when none
};
session_rec &session();

// Called first in main: each of standard input, output and error that is
// closed is opened on the null device, so that no file the tool or the
// library opens takes its number; on POSIX a write to a closed pipe fails
// instead of ending the tool by SIGPIPE.
void host_start();
// True once a write to standard output has failed (a full disk, a closed pipe).
bool output_failed();
// Flushes standard output; a failed write gives one line on standard error
// and a non-zero exit code in place of a success.
int output_finish(int rc);

// ---- results (results.cpp) ----------------------------------------------
// "-16 EBUSY: device or resource busy", with `meaning` in place of the
// generic meaning when given.
std::string result_text(int result, const std::string &meaning = "");
const char *result_name(int result); // "EBUSY", "PLX_STATUS_NO_DRIVER", ...
std::string result_meaning(int result);

// Prints a failure ("quillbeam: WHAT: -16 EBUSY: ...") on standard error and,
// with --json, its document on standard output; returns EXIT_FAILURE_RESULT.
int fail(const options &opt, const std::string &what, int result, const std::string &meaning = "",
         const std::string &hint = "");
// A failure that is not a library result (a system call, a bad bus list).
int fail_plain(const options &opt, const std::string &what, const std::string &message,
               int exit_code);

// ---- the library (board.cpp) --------------------------------------------
// Selects the bus and loads the library. Returns EXIT_OK or an exit code
// after printing why.
int library_start(const options &opt);
// Turns a --board given as a PCI location into the index of the board
// there, loading the library; EXIT_OK or an exit code after printing why.
int board_resolve(options &opt);
// Opens the board of --board; the handle goes to *handle. EXIT_OK or an exit
// code after printing why.
int board_open(const options &opt, int *handle);
int board_close(const options &opt, int handle);
// The information device's text, "" when it cannot be read.
std::string info_text();
// The board's PCI location as lspci writes it ("01:04.0"), "" when it
// cannot be told.
std::string pci_location(const options &opt, int board, int handle);
// The information text's "boards: N" line, or -1 when it cannot be read.
int info_board_count();
// On a Linux host, the location of the device whose configuration header
// (64 bytes) is `header`, found among the devices the kernel lists.
std::string host_pci_match(const uint8_t *header);
// The simulated bus's device number of board `board`, or -1 when the tool
// runs without the simulated bus.
int sim_device_of(const options &opt, int board);

int ioctl_value(int handle, uint32_t command, int32_t *value);
int reg_read(int handle, uint32_t id, uint32_t *value);

// A number as the tool accepts them: decimal, or hex with 0x. Fails for
// anything else, leading zeros and signs included.
bool parse_number(const std::string &text, uint64_t *value);

// ---- settings and registers (board.cpp) ---------------------------------
struct setting_desc {
  const char *name;
  uint32_t command;
  int32_t max;      // largest value a set takes (0 is the smallest)
  bool read_only;   // input
  bool hex;         // shown in hex
  int hex_digits;   // digits of the hex form
  const char *what; // one line for the usage text
};
const std::vector<setting_desc> &settings();
const setting_desc *find_setting(const std::string &name);

struct register_desc {
  const char *name;
  uint32_t id;
  const char *what;
};
const std::vector<register_desc> &board_registers();  // the eight of region 2
const std::vector<register_desc> &config_registers(); // configuration-space ids
// Register by name (either list, '_' or '-') or by id; false when neither.
bool find_register(const std::string &text, uint32_t *id, std::string *name);
unsigned reg_region(uint32_t id);
unsigned reg_width_bits(uint32_t id);
unsigned reg_offset(uint32_t id);
// The named bits of a board register's value, decoded.
json decode_register(uint32_t id, uint32_t value);
std::string decode_register_text(uint32_t id, uint32_t value);
// Why a reg write (or mod) of `value` under `mask` is refused before it is
// sent, "" when it is not: a read-only register, a value wider than it.
std::string reg_write_refusal(const std::string &reg, uint64_t value, uint64_t mask, bool mod);

std::string hex(uint64_t value, int digits = 0);
std::string bit_list(uint32_t bits); // "0,3-5,16" or "none"
std::string board_events_text(uint32_t bits);
std::string irq_events_text(uint32_t bits);

// ---- commands (commands.cpp) --------------------------------------------
// The information text, parsed: its lines by key, the board count and the
// model of each board.
struct info_rec {
  std::string text;
  json fields = json::object();
  int boards = 0;
  std::vector<std::string> models;
  std::string driver; // the PLX driver the library chose and why, "" when not known
};
// Loads the library, with its diagnostic lines when it is not loaded yet,
// and reads the information device. EXIT_OK or an exit
// code after printing why.
int info_load(const options &opt, info_rec *info);
// Board b's handle, which names it without opening it; -1 for boards 16 to
// 31, which have none.
int handle_of(int b);
// The regs view of board `board`: its document and its text. 0, or the
// library's result of the read named in *failed.
int regs_view(int handle, int board, json *doc, std::string *text, std::string *failed);

int cmd_info(const options &opt);
int cmd_list(const options &opt);
int cmd_config(const options &opt);
int cmd_sim_input(const options &opt, uint32_t value);
int cmd_regs(const options &opt);
int cmd_get(const options &opt, const std::string &name);
int cmd_set(const options &opt, const std::string &name, const std::string &value_text);
int cmd_reg(const options &opt, const std::string &op, const std::string &reg,
            const std::string &value, const std::string &mask);

// ---- waits (monitor.cpp) ------------------------------------------------
struct wait_options {
  uint32_t irq = 0;
  uint32_t events = QUILLBEAM_WAIT_BOARD_MASK;
  uint32_t timeout_ms = 0;
  uint64_t count = 0;  // monitor: 0 = no limit
  double seconds = 0;  // monitor: 0 = no limit
  double stimulus = 0; // events per second raised by the tool on the simulated bus
  bool no_enable = false;
};
// Loads the library with the signals routed to the watcher, opens the board
// (or takes the shell's) and adds the enables; `body` runs with the handle
// and the board's simulated device (-1 without a stimulus).
int with_waiting_board(const options &opt, const wait_options &w,
                       const std::function<int(int, int)> &body);
std::string time_of_day(); // "12:34:56.789"
int cmd_wait(const options &opt, const wait_options &w);
int cmd_monitor(const options &opt, const wait_options &w);

// The shortest polling interval of watch: 0 would poll without a pause.
constexpr uint32_t WATCH_INTERVAL_MIN_MS = 1;

struct watch_options {
  uint32_t interval_ms = 100;
  uint64_t count = 0;  // changes; 0 = no limit
  double seconds = 0;  // 0 = no limit
  double stimulus = 0; // simulated bus: input changes per second, a walking bit
};
int cmd_watch_input(const options &opt, const watch_options &w);

// The stimulus: a thread that raises the awaited board events one after
// another at a steady rate. An event raised while no wait is pending reaches
// nobody, so each raise waits until the previous one has been answered and
// WAIT_STATUS shows the next wait pending; then "seen == raised" is exact.
struct stimulus_rec {
  int handle = -1;
  int dev = -1;
  std::vector<uint32_t> sources; // board event bits to raise, in turn
  double hz = 0;
  uint64_t count = 0; // raises to make; 0 = until stopped

  std::mutex lock; // guards the fields below
  bool outstanding = false;
  uint32_t bits = 0;
  std::chrono::steady_clock::time_point raised_at;
  uint64_t raised = 0;
  int error = 0;

  std::atomic<bool> stop{false};
  std::thread thread;
};

// Starts the thread: raises `count` times (0 = until stopped) the board
// events of `events`, one bit after another, `hz` times a second.
void stimulus_start(stimulus_rec &s, int handle, int dev, uint32_t events, double hz,
                    uint64_t count);
void stimulus_stop(stimulus_rec &s);

// The live line (live.cpp): on a terminal, a line under the output that a
// ticker thread redraws; every line of its command goes through live_line.
struct live_rec {
  std::mutex lock;
  bool on = false; // live_start ran: standard output is a terminal
  bool shown = false;
  bool stop = false;
  std::chrono::steady_clock::time_point drawn{};
  std::function<std::string()> text; // called under the lock
  std::condition_variable wake;
  std::thread ticker;
};
void live_start(live_rec &l, std::function<std::string()> text);
void live_line(live_rec &l, const std::string &line); // a whole line, above the live one
// Ends the ticker; `keep` leaves the last live line drawn, else it is cleared.
void live_stop(live_rec &l, bool keep);

// The monitor's loop, shared with the demo.
struct monitor_config {
  int handle = -1;
  int board = 0;
  int sim_dev = -1; // simulated bus device of the board, for the stimulus
  uint32_t irq = 0;
  uint32_t events = 0;
  uint64_t count = 0;      // stop after this many events (with a stimulus: raises); 0 = no limit
  double seconds = 0;      // stop after this long; 0 = no limit
  double stimulus = 0;     // raises per second on the simulated bus; 0 = none
  bool event_lines = true; // one line per event on standard output
  bool live = false;       // the live counter line (standard output is a terminal)
  bool progress = false;   // the demo's progress line instead of event lines
};

struct monitor_event {
  uint64_t seq = 0;
  double t_s = 0;    // since the monitor started
  std::string stamp; // local time of day
  uint32_t irq = 0;  // bits that ended the wait
  uint32_t board = 0;
  double wait_us = 0;  // from the wait's call to its return
  double wake_us = -1; // from the stimulus's raise to the wait's return; -1 without one
};

struct monitor_summary {
  uint64_t events = 0;
  double seconds = 0;
  std::string ended_by; // count, seconds, interrupt, cancelled
  std::vector<double> wait_us;
  std::vector<double> wake_us;
  std::vector<std::pair<uint32_t, uint64_t>> by_bits; // board bits and how often
  // With a stimulus:
  uint64_t raised = 0;    // raises made
  uint64_t seen = 0;      // raises that ended a wait with exactly the raised bits
  uint64_t missed = 0;    // raises that no wait reported
  uint64_t unsettled = 0; // raised while the monitor was being stopped
  int stimulus_error = 0; // a failed simulator call, 0 if none
};

// Runs the loop. EXIT_OK, or an exit code after printing why.
int monitor_run(const options &opt, const monitor_config &cfg, std::vector<monitor_event> *events,
                monitor_summary *sum);
void summary_print(const monitor_config &cfg, const monitor_summary &sum);
json summary_json(const monitor_config &cfg, const monitor_summary &sum);
// Median and 99th percentile (nearest rank) of a sample; 0 for an empty one.
double percentile(std::vector<double> sample, double p);

// ---- Ctrl-C (interrupt.cpp) ----------------------------------------------
// Called before the library starts: SIGINT and SIGTERM are blocked in this
// thread, and so in every thread started later, the library's included; a
// handler that only writes to a pipe is installed.
int interrupt_prepare();
// A thread of the tool, the only one that takes the signals: on the first,
// it cancels the tool's pending waits on `handle` until interrupt_watch_stop.
void interrupt_watch_start(int handle);
void interrupt_watch_stop();
bool interrupt_requested();
// POSIX: waits until standard input can be read (1) or Ctrl-C or SIGTERM
// came (0, and interrupt_requested() is true); -1 when the wait failed.
// The signals are taken only during this wait.
int input_wait();
// Blocks until Ctrl-C or SIGTERM (on Windows: Ctrl-C, Ctrl-Break or the
// console's close).
void interrupt_wait();
// What stopped the tool: "Ctrl-C" or "SIGTERM"; "" before any signal.
const char *interrupt_name();
// On a terminal, ^C is echoed where the cursor is: a newline first.
void interrupt_newline();

// ---- the shell's input ------------------------------------------------------
// Lines longer than this are refused: a terminal's own line holds no more.
constexpr size_t SHELL_LINE_MAX = 4096;
enum class line_status { line, too_long, end, stopped };

// Cuts what is read into lines (line_split.cpp).
struct line_splitter {
  std::string pending;   // bytes read and not yet given out as lines
  size_t start = 0;      // where the next line begins in pending
  size_t scanned = 0;    // pending holds no newline between start and here
  bool dropping = false; // inside a line past the limit: its bytes are dropped
  bool dropped = false;  // a dropped line has ended: too_long is due
  bool at_end = false;
};
void splitter_feed(line_splitter &s, const char *buf, size_t n);
void splitter_close(line_splitter &s); // the input has ended
// True with the next line (or too_long, or end) when one is complete.
bool splitter_next(line_splitter &s, std::string *line, line_status *status);

// The shell's lines (posix/shell_input.cpp, win32/shell_input.cpp). On a
// terminal, with line editing and a history kept in `state_folder`.
struct shell_input {
  line_splitter split;
  bool editing = false;
  std::string history; // the history's file, "" when none is kept
};
void shell_input_start(shell_input &in, const std::string &state_folder);
// The next line; stopped when Ctrl-C or SIGTERM came.
line_status shell_input_line(shell_input &in, const char *prompt, std::string *line);
void shell_input_stop(shell_input &in);

// Line editing on a terminal (posix/edit/libedit.cpp, or posix/edit/none.cpp
// in a build without libedit): false when it cannot be had.
bool edit_start(const std::string &history_file);
line_status edit_line(const char *prompt, std::string *line);
void edit_stop(const std::string &history_file);

// ---- demo (demo.cpp) ----------------------------------------------------
struct demo_options {
  uint64_t events = 400;
  double rate = 400;
  bool story = false; // this run is the demo's child
};
int cmd_demo(const options &opt, const demo_options &d);
// The demo's story, run in the child process (demo --story).
int demo_story(const options &opt, const demo_options &d);
// Runs the story in a child process (posix/child.cpp: a fork; win32/
// child.cpp: the tool run again with demo --story) and waits for it. With
// --json the child's document goes to *child_json. Returns the child's exit
// code, or -1 when it could not be started.
int demo_child_run(const options &opt, const demo_options &d, std::string *child_json);

// ---- panel (panel*.cpp) -------------------------------------------------
struct panel_options {
  std::string board;  // --board N or a PCI location; "" for the global --board
  int port = 0;       // 0: a free port
  bool still = false; // simulated bus: start with the board at rest
};
// The shell's runner of one line, for the lines typed while the panel runs.
using line_runner = std::function<int(const options &, const std::string &line)>;
int cmd_panel(const options &opt, const panel_options &p, const line_runner &run_line);

} // namespace qbtool
