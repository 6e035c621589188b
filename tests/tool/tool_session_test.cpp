// The tool as scripts and terminals meet it: where the log goes, errors in
// the tool's own style, signals, streaming output, the shell.
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/deadline.h"
#include "tool.h"
#include "tool_fixture.h"

namespace {

using namespace qbtool_test;

// ---- the log -------------------------------------------------------------

std::string own_log_name(long pid) {
  return "quillbeam_dil_log_[0-9]{8}_[0-9]{2}\\.[0-9]{2}\\.[0-9]{2}\\.[0-9]{3}_" +
         std::to_string(pid) + "\\.txt";
}

// Counts the entries directly in the folder, files or not. A folder that does not exist gives 0,
// since the error goes to ec instead of being thrown; the tests rely on this to show that a folder
// was never made or used.
size_t files_in(const std::string &folder) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); ++it)
    ++n;
  return n;
}

// Opened in text mode, so that on Windows CR LF is read as "\n" and patterns with a line end hold
// on both hosts. A file that cannot be opened gives an empty string, which then fails the caller's
// pattern.
std::string read_file(const std::string &path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(Tool, TheLogGoesToAPerUserFolderNamedWithTheProcessId) {
  std::string cwd = join(dir, "cwd");
  fs::create_directories(cwd);
  struct place_case {
    std::vector<std::string> env;
    std::string folder;
  };
  // These environments are used without the fixture's env(). run_tool strips the test's own
  // QUILLBEAM_* variables, so nothing names a log folder and the tool has to choose one itself.
  std::vector<place_case> cases{
      {{state_env(join(dir, "x")), "HOME=" + join(dir, "home")}, join(dir, "x/quillbeam")}};
  // run_tool also removes XDG_STATE_HOME, so this case has HOME alone, and the folder is the one
  // under .local/state.
  if (!ON_WINDOWS)
    cases.push_back({{"HOME=" + join(dir, "home")}, join(dir, "home/.local/state/quillbeam")});
  for (const place_case &c : cases) {
    run_options how;
    how.cwd = cwd;
    run_result r = run_tool({"--sim", "info"}, c.env, nullptr, how);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\nlog: (.*)\n")));
    std::string file = m[1];
    // Joining with "" leaves a separator at the end of the folder, so the file must lie directly
    // in it. The whole path has to match, with the child's own process id.
    EXPECT_TRUE(std::regex_match(file, std::regex(re(join(c.folder, "")) + own_log_name(r.pid))))
        << file;
    EXPECT_HAS(read_file(file), "QUILLBEAM Driver Interface Library\n");
    EXPECT_EQ(files_in(cwd), 0u) << "nothing is left in the current directory";
  }
}

TEST_F(Tool, OnlyTheNewestOfTheToolsOwnLogsAreKept) {
  std::string folder = join(dir, "state/quillbeam");
  fs::create_directories(folder);
  // The twelve files are dated from 60 to 49 minutes ago, a minute apart, so names[0] is the
  // oldest, names[11] the newest of them, and the log of the run below is newer than all.
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) {
    char name[96];
    std::snprintf(name, sizeof name, "quillbeam_dil_log_20261201_10.00.%02d.000_%d.txt", i,
                  100 + i);
    names.push_back(name);
    std::ofstream(join(folder, name)) << "old\n";
    // Set by hand because the files are made within moments of each other, and their real times
    // would give no dependable order.
    fs::last_write_time(join(folder, name), old + std::chrono::minutes(i));
  }
  // Files the tool did not name are not its to remove.
  for (const char *other : {"notes.txt", "quillbeam_dil_log_20261201_09.00.00.000.txt"}) {
    std::ofstream(join(folder, other)) << "keep\n";
    // Two hours back, older than the tool's own logs: if age alone decided, these would be the
    // first to go. The second name differs from an own log only by lacking the process id.
    fs::last_write_time(join(folder, other), old - std::chrono::hours(1));
  }
  // Only the state folder is set, not the fixture's log folder, so that this run logs among the
  // old files and thins them out.
  run_result r = run_tool({"--sim", "get", "input"}, {state_env(join(dir, "state"))});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  size_t own = 0;
  bool run_file = false;
  std::string listing;
  for (const auto &e : fs::directory_iterator(folder)) {
    std::string name = e.path().filename().string();
    listing += name + "\n";
    if (std::regex_match(name, std::regex(own_log_name(r.pid)))) run_file = true;
    if (std::regex_match(name, std::regex("quillbeam_dil_log_[0-9]{8}_[0-9.]{12}_[0-9]+\\.txt")))
      ++own;
  }
  EXPECT_TRUE(run_file) << listing;
  EXPECT_EQ(own, qbtool::LOG_KEEP) << listing;
  // Twelve old files and the run's own make 13. That the first three are gone holds for a LOG_KEEP
  // of 10 or less; a larger one needs more old files above, or a smaller count here.
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(fs::exists(join(folder, names[i]))) << names[i] << " is among the oldest\n"
                                                     << listing;
  EXPECT_TRUE(fs::exists(join(folder, names[11])));
  EXPECT_TRUE(fs::exists(join(folder, "notes.txt")));
  EXPECT_TRUE(fs::exists(join(folder, "quillbeam_dil_log_20261201_09.00.00.000.txt")));
}

TEST_F(Tool, LogOptionsAndTheUsersOwnSettingAreHonoured) {
  std::string state = join(dir, "state/quillbeam");
  std::string mine = join(dir, "mine.log"), user = join(dir, "user.txt");
  struct log_case {
    std::vector<std::string> args, env;
    std::string shown; // info's "log:" line
    std::string file;  // holds the log afterwards, "" for none
  };
  // Two cases come from the tool's options and two from the library's variables. The last one has
  // no file to read back, because the library names the new file itself and info shows only its
  // folder.
  const std::vector<log_case> cases{
      {{"--log", mine}, {}, "log: " + re(mine) + "\n", mine},
      {{"--no-log"}, {}, "log: discarded \\(" + re(NULL_DEVICE) + "\\)\n", ""},
      {{}, {"QUILLBEAM_DIL_LOG_FILE=" + user}, "log: " + re(user) + "\n", user},
      {{}, {"QUILLBEAM_DIL_LOG_DIR=" + dir}, "log: a new file in " + re(dir) + "\n", ""},
  };
  for (const log_case &c : cases) {
    std::vector<std::string> args{"--sim", "info"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The state folder is set in each case, so that the tool has a place of its own which it must
    // leave alone.
    std::vector<std::string> env{state_env(join(dir, "state"))};
    env.insert(env.end(), c.env.begin(), c.env.end());
    run_result r = run_tool(args, env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_HAS(r.out, c.shown);
    if (!c.file.empty()) {
      EXPECT_HAS(read_file(c.file), "QUILLBEAM Driver Interface Library\n");
    }
    EXPECT_EQ(files_in(state), 0u) << "the tool's folder is not used";
  }
  // A --log that cannot be opened: one line says so, the tool's folder
  // takes the log.
  std::ofstream(join(dir, "plain")) << "x";
  // "plain" is a file, so no path below it can be opened, whatever the user's rights.
  run_result r = run_tool({"--sim", "--json", "info", "--log", join(dir, "plain/x.log")},
                          {state_env(join(dir, "state"))});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The complaint belongs on standard error; on standard output it would break the document.
  EXPECT_FALSE(parse(r.out).is_discarded()) << r.out;
  // Anchored at both ends, and the dot does not match a newline, so this is the only line on
  // standard error.
  EXPECT_HAS(r.err, "^quillbeam: --log " + re(join(dir, "plain/x.log")) +
                        " cannot be opened \\(.*\\); the log goes to " + re(join(state, "")) +
                        "quillbeam_dil_log_[0-9_.]+\\.txt\n$");
  // The cases above left the folder empty, so the one file is this run's.
  EXPECT_EQ(files_in(state), 1u);
}

// A folder nobody can write in, root included: a path under a plain file.
// On POSIX the current directory is one where no file can be made either.
TEST_F(Tool, WithNoUsableFolderTheLogNeverReachesStandardOutput) {
  std::ofstream(join(dir, "plain")) << "x";
  const std::string bad = join(dir, "plain/sub");
  const std::string tmp = join(dir, "tmp");
  fs::create_directories(tmp);
  run_options how;
  if (!ON_WINDOWS) how.cwd = "/proc";
  // Windows takes the temporary folder from TMP, then TEMP.
  auto temp_env = [](const std::string &folder) {
    // All three are set together, so that none from the test's own environment can lead to a
    // folder that works.
    return std::vector<std::string>{"TMPDIR=" + folder, "TMP=" + folder, "TEMP=" + folder};
  };
  struct place_case {
    std::vector<std::string> env;
    std::string line; // the one line on standard error
  };
  // The cases in turn: no place works, so the log is discarded; only the temporary folder works,
  // and takes the log; the user's own variable names a bad place, and the message names that
  // variable.
  std::vector<place_case> cases{
      {{state_env(bad), "HOME=" + bad},
       "^quillbeam: no log folder is usable \\(" + re(join(bad, "quillbeam")) +
           ": .*\\); the log is discarded \\(" + re(NULL_DEVICE) + "\\)\n"},
      {{state_env(bad)},
       "^quillbeam: no log folder is usable .*; the log goes to " + re(join(tmp, "")) +
           "quillbeam_dil_log_[0-9_.]+\\.txt\n"},
      {{"QUILLBEAM_DIL_LOG_DIR=" + bad, state_env(bad)},
       "^quillbeam: QUILLBEAM_DIL_LOG_DIR names no place the log can be written .*; the log is "
       "discarded \\(" +
           re(NULL_DEVICE) + "\\)\n"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // The index picks the second case as the one with a usable temporary folder, so the order of
    // the cases matters: its expected line names that folder.
    std::vector<std::string> t = temp_env(i == 1 ? tmp : bad);
    cases[i].env.insert(cases[i].env.end(), t.begin(), t.end());
  }
  // The wait gets a timeout because no event comes to end it. Its exit code is not compared here;
  // what counts is that standard output stays one document.
  const std::vector<std::vector<std::string>> commands{
      {"--json", "--sim", "info"}, {"--sim", "wait", "--timeout", "5", "--json"}};
  for (const place_case &c : cases) {
    for (const std::vector<std::string> &args : commands) {
      run_result r = run_tool(args, c.env, nullptr, how);
      json j = parse(r.out);
      // A log line on standard output, before or after the object, would make the parse fail.
      EXPECT_FALSE(j.is_discarded()) << "standard output is one JSON document:\n" << r.out;
      EXPECT_TRUE(j.is_object());
      EXPECT_HAS(r.err, c.line);
    }
  }
}

// ---- errors in the tool's own style --------------------------------------

struct usage_case {
  std::vector<std::string> args;
  std::string message; // pattern of the message, on standard error and in the document
};

TEST_F(Tool, UsageErrorsAreCheckedFirstAndGiveTheErrorDocumentWithJson) {
  // Several values lie just past a limit: 0x20000 is one more than 0x1ffff, 0x80 one more than
  // 0x7f, 3600001 one more than 3600000. 1e400 is beyond the largest double, about 1.8e308, and
  // has to be reported as out of range too. The messages are patterns, hence the escaped plus in
  // 1e\+09.
  const std::vector<usage_case> cases{
      {{"--sim", "wait", "--events", "0x20000"},
       "--events: '0x20000' is out of range: --events takes 0 to 0x1ffff"},
      {{"--sim", "wait", "--irq", "0x80"}, "--irq: '0x80' is out of range: --irq takes 0 to 0x7f"},
      {{"--sim", "wait", "--timeout", "3600001"},
       "--timeout: '3600001' is out of range: --timeout takes 0 to 3600000"},
      {{"--sim", "monitor", "--events", "0x20000"}, "--events takes 0 to 0x1ffff"},
      {{"--sim", "monitor", "--seconds", "0"},
       "--seconds: '0' is out of range: --seconds takes 0.001 to 1e\\+09"},
      {{"--sim", "monitor", "--seconds", "-1"}, "'-1' is out of range"},
      {{"--sim", "monitor", "--stimulus", "1e400"}, "'1e400' is out of range"},
      {{"--sim", "wait", "--stimulus", "nan"}, "'nan' is not a number"},
      {{"demo", "--rate", "0"}, "--rate: '0' is out of range: --rate takes 1 to 100000"},
      {{"--sim", "frob"}, "unknown command 'frob'"},
      {{"--sim", "get", "foo"}, "unknown setting 'foo'"},
  };
  for (const usage_case &c : cases) {
    for (bool with_json : {false, true}) {
      std::vector<std::string> args = c.args;
      // Put last, behind the faulty argument, so the tool has to notice --json even though the
      // parsing of the line fails.
      if (with_json) args.push_back("--json");
      run_result r = run(args);
      EXPECT_EQ(r.exit_code, 2) << args[1];
      EXPECT_HAS(r.err, "^quillbeam: ([-A-Za-z]+: )?.*" + c.message);
      EXPECT_HAS(r.err, "\nusage: quillbeam ");
      // A limit taken from a number type and printed in full would show up as a long run of
      // digits; the largest double has 309.
      EXPECT_FALSE(has(r.err, "[0-9]{20}")) << "no numbers of CLI11's own: " << r.err;
      if (!with_json) {
        EXPECT_EQ(r.out, "") << "nothing is printed before the check";
        // Without --json there is no document to look at, and the checks below would fail.
        continue;
      }
      json j = parse(r.out);
      ASSERT_FALSE(j.is_discarded()) << r.out;
      EXPECT_EQ(j["error"]["what"], "usage");
      EXPECT_HAS(j["error"]["message"].get<std::string>(), c.message);
    }
  }
}

TEST_F(Tool, OptionsAreAcceptedAfterTheCommand) {
  run_result r = run({"get", "input", "--json", "--sim"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json j = parse(r.out);
  ASSERT_FALSE(j.is_discarded()) << r.out;
  EXPECT_EQ(j["setting"], "input");
  // The failure to open board 1 proves that --board counts after the command as well: had it been
  // ignored, board 0 would have been read with success.
  r = run({"reg", "read", "cfg-device", "--sim", "--board", "1", "--json"});
  EXPECT_EQ(r.exit_code, 1) << "board 1 of a one-board bus";
  EXPECT_HAS(r.err, "open board 1: -19 ENODEV");
}

TEST_F(Tool, VersionNamesTheToolAndTheLibrary) {
  run_result r = run({"--version"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_HAS(r.out, "^quillbeam 2\\.4\\.91\\.1, library 2\\.4\\.91\\.1\n$");
  r = run({"--version", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  json j = parse(r.out);
  ASSERT_FALSE(j.is_discarded()) << r.out;
  EXPECT_EQ(j["tool"], "2.4.91.1");
  EXPECT_EQ(j["library"], "2.4.91.1");
  // log_dir is the test's folder itself, so a count of 0 also rules out a state folder made inside
  // it.
  EXPECT_EQ(files_in(log_dir), 0u) << "--version writes no log";
  EXPECT_EQ(files_in(join(dir, "state/quillbeam")), 0u);
}

TEST_F(Tool, BoardsWithoutAHandleAreNamedAsSuch) {
  // One board and 16 more make 17, numbered 0 to 16. Board 16 exists but has no handle, while
  // board 17 does not exist; both give -19 ENODEV, so only the text of the message tells the user
  // which it was.
  std::string bus = "quillbeam";
  for (int i = 0; i < 16; ++i)
    bus += ",quillbeam";
  run_result r = run({"--sim=" + bus, "--board", "16", "get", "input"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_HAS(r.err, "open board 16: -19 ENODEV: boards 16 to 31 cannot be opened: a handle names "
                    "boards 0 to 15 only \\(the library found 17 boards\\)");
  r = run({"--sim=" + bus, "--board", "17", "get", "input"});
  EXPECT_HAS(r.err, "open board 17: -19 ENODEV: there is no board 17 \\(the library found 17");
  r = run({"--sim=" + bus, "list"});
  // Listing needs no handle, so it succeeds and marks the board that cannot be opened.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_HAS(r.out, "\n16 +02:04\\.0 +QUILLBEAM \\(no handle: cannot be opened\\)\n");
}

TEST_F(Tool, AFailedWriteOnStandardOutputGivesANonZeroExit) {
  run_result r;
  if (!ON_WINDOWS) { // a full disk
    run_options full;
    // On Linux each write to this device fails with "no space left", which stands in for a full
    // disk without filling one.
    full.stdout_path = "/dev/full";
    r = run_tool({"--sim", "info"}, env(), nullptr, full);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_HAS(r.err, "quillbeam: standard output: a write failed");
  }

  // A closed pipe: the tool is not killed by SIGPIPE; it stops and says so.
  run_options closed;
  closed.close_stdout = true;
  // The monitor below has neither --count nor --seconds, so only the failed write can end it. A
  // tool that ignored the failure would run until this guard.
  closed.guard_seconds = 30;
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {"--sim", "--json", "get", "input"}, {"--sim", "monitor", "--stimulus", "100"}}) {
    r = run_tool(args, env(), nullptr, closed);
    EXPECT_FALSE(r.hung) << args[2];
    // SIGPIPE kills a process by default, which would show here as its signal, with no exit code
    // and no message.
    EXPECT_EQ(r.signal, 0) << args[2];
    EXPECT_EQ(r.exit_code, 1) << args[2] << ": " << r.err;
    EXPECT_HAS(r.err, "quillbeam: standard output: a write failed");
  }
}

// ---- signals -------------------------------------------------------------

TEST_F(Tool, CtrlCAndSigtermEndWaitsAndAreToldApart) {
  if (!CAN_STOP) GTEST_SKIP() << "no console control event reaches the tool here";
  struct signal_case {
    std::vector<std::string> args;
    std::string when; // what the output shows before the signal
    stop_kind kind;
    int exit_code;
    std::string shown;
  };
  // Monitor and watch take a stop as their ordinary end and exit with 0, but a wait that is
  // stopped has not got its event and gives EXIT_CANCELLED. The second case waits for the line
  // numbered 5, so that events have been counted before Ctrl-C comes, and none may be missed.
  // (.|\n)* is used where the text spans lines, since the dot does not match a newline.
  const std::vector<signal_case> cases{
      {{"--sim", "monitor"},
       "monitoring board 0",
       stop_kind::ctrl_c,
       0,
       "summary: 0 events in [0-9.]+ s \\([0-9.]+ per second\\)\n  ended by Ctrl-C"},
      {{"--sim", "monitor", "--stimulus", "200"},
       "\\.[0-9]{3}  5 ",
       stop_kind::ctrl_c,
       0,
       "summary: [0-9]+ events (.|\n)*ended by Ctrl-C(.|\n)*missed 0"},
      {{"--sim", "monitor"}, "monitoring board 0", stop_kind::terminate, 0, "ended by SIGTERM"},
      {{"--sim", "wait"},
       "waiting on board 0",
       stop_kind::ctrl_c,
       qbtool::EXIT_CANCELLED,
       "CANCELLED: .* - Ctrl-C\n"},
      {{"--sim", "wait"},
       "waiting on board 0",
       stop_kind::terminate,
       qbtool::EXIT_CANCELLED,
       "CANCELLED: .* - SIGTERM\n"},
      {{"--sim", "watch", "input"},
       "input 0x0000",
       stop_kind::terminate,
       0,
       "watched 0 changes in [0-9.]+ s, ended by SIGTERM"},
  };
  for (const signal_case &c : cases) {
    // Each call of stop_when has a flag of its own, so each run gets one signal, however often its
    // text is seen again.
    run_result r = run_tool(c.args, env(), stop_when(c.when, c.kind));
    EXPECT_FALSE(r.hung) << c.args[1];
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[1] << ": " << r.err;
    EXPECT_HAS(r.out, c.shown);
  }
  // With --json the stream's last line is the summary, with the signal.
  run_result r = run_tool({"--sim", "--json", "monitor"}, env(),
                          stop_when("monitoring board 0", stop_kind::terminate));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // No event came, so the summary is the only line and the whole output parses as one document.
  // The "monitoring board 0" text that triggers the stop therefore has to be on standard error
  // with --json.
  json j = parse(r.out);
  ASSERT_FALSE(j.is_discarded()) << r.out;
  // "interrupt" is given for Ctrl-C and SIGTERM alike; the signal field tells them apart.
  EXPECT_EQ(j["summary"]["ended_by"], "interrupt");
  EXPECT_EQ(j["summary"]["signal"], "SIGTERM");
}

TEST_F(Tool, OnATerminalTheMessageAfterCtrlCStartsOnANewLine) {
  if (ON_WINDOWS) GTEST_SKIP() << "needs a pseudo-terminal";
  run_options tty;
  tty.tty = true;
  tty.guard_seconds = 30;
  // Waits for a live line that shows at least 0.1 s, so that there is one on the screen to clear
  // when Ctrl-C comes.
  run_result r = run_tool({"--sim", "monitor"}, env(), stop_when("0 events, 0\\.[1-9] s"), tty);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The live line is cleared, then a line end of its own comes first.
  EXPECT_HAS(r.out, "\033\\[K\r?\nsummary: 0 events");
  r = run_tool({"--sim", "wait"}, env(), stop_when("waiting on board 0"), tty);
  EXPECT_EQ(r.exit_code, qbtool::EXIT_CANCELLED);
  // The first line end belongs to the wait's own line, the second is written before the message,
  // which so begins on a fresh line.
  EXPECT_HAS(r.out, "\\(Ctrl-C cancels\\)\r?\n\r?\nCANCELLED");
}

TEST_F(Tool, DemoStoppedByCtrlCSaysSoAndExitsFour) {
  if (!CAN_STOP) GTEST_SKIP() << "no console control event reaches the tool here";
  // 100000 events at 500 a second take 200 seconds, more than the hang guard's 120, so the demo
  // cannot finish by itself before the signal.
  run_result r =
      run_tool({"demo", "--events", "100000", "--rate", "500"}, env(), stop_when("5\\. monitor"));
  EXPECT_FALSE(r.hung);
  EXPECT_EQ(r.exit_code, qbtool::EXIT_CANCELLED) << r.out << r.err;
  EXPECT_HAS(r.out, "stopped by Ctrl-C after [0-9]+ of 100000 events");
  // Fewer events than asked for is the result of the stop, not a loss, and must not be reported as
  // one.
  EXPECT_FALSE(has(r.out, "NOT every event")) << r.out;
  // A later step is still printed, so the user learns where the log is after a stop too.
  EXPECT_HAS(r.out, "7\\. log: ");
}

// ---- help ----------------------------------------------------------------

TEST_F(Tool, EachCommandsHelpShowsItsOwnOptions) {
  struct help_case {
    std::vector<std::string> args;
    std::vector<std::string> shown, not_shown;
  };
  // The strings are looked up as plain text, not as patterns. What one command must hide, another
  // shows: --count belongs to monitor's help and may not appear in that of get, so options cannot
  // simply be listed for all commands alike.
  const std::vector<help_case> cases{
      {{"--help"},
       {"info", "list", "regs", "config", "get", "set", "reg", "wait", "monitor", "watch", "sim",
        "demo", "shell", "COMMAND --help", "Exit codes: 0 success"},
       {"--stimulus HZ", "interval-count"}},
      {{"get", "--help"}, {"read a setting", "SETTING", "interval-count", "any case"}, {"--count"}},
      {{"monitor", "--help"},
       {"wait in a loop", "--count", "--seconds", "--stimulus",
        "only the event lines and the summary"},
       {"SETTING"}},
      {{"reg", "write", "--help"}, {"REG_WRITE", "VALUE", "wider than the register"}, {"--count"}},
      {{"watch", "input", "--help"}, {"--interval", "each time it changes"}, {"SETTING"}},
      {{"shell", "--help"}, {"kept open", "first line that failed"}, {"--count"}},
  };
  for (const help_case &c : cases) {
    run_result r = run(c.args);
    // Help succeeds even where a required argument is left out, as the setting is in "get --help".
    EXPECT_EQ(r.exit_code, 0) << c.args[0];
    for (const std::string &s : c.shown)
      EXPECT_NE(r.out.find(s), std::string::npos) << c.args[0] << " shows " << s << "\n" << r.out;
    for (const std::string &s : c.not_shown)
      EXPECT_EQ(r.out.find(s), std::string::npos) << c.args[0] << " hides " << s << "\n" << r.out;
  }
}

// ---- what the tool shows --------------------------------------------------

TEST_F(Tool, ListAndConfigShowThePciLocationAndTheConfigurationSpace) {
  run_result r = run({"--sim=quillbeam,pci:8086:100e,quillbeam", "list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "0   01:04.0  QUILLBEAM\n1   01:06.0  QUILLBEAM\n");
  json j = parse(run({"--sim=quillbeam,pci:8086:100e,quillbeam", "--json", "list"}).out);
  ASSERT_FALSE(j.is_discarded());
  EXPECT_EQ(j["boards"][1]["location"], "01:06.0");
  EXPECT_EQ(j["boards"][1]["handle"], 0xCF17);

  // The other device comes first on this bus and takes 01:04.0, so board 0 is found at 01:05.0.
  r = run({"--sim=pci:8086:100e,quillbeam", "config"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines = lines_of(r.out);
  // A heading and 16 rows of 16 bytes, which make the 256 bytes of the configuration space.
  ASSERT_EQ(lines.size(), 17u) << r.out;
  EXPECT_EQ(lines[0], "board 0 (01:05.0) configuration space");
  // PCI stores its values with the low byte first: b5 10 is the vendor ID 0x10b5 and 56 90 the
  // device ID 0x9056.
  EXPECT_HAS(lines[1], "^00: b5 10 56 90( [0-9a-f]{2}){12}$");
  // Skips offsets 0x20 to 0x2b; the last four bytes of the row are the subsystem's vendor ID
  // 0x10b5 and its ID 0x3460.
  EXPECT_HAS(lines[3], "^20: ( ?[0-9a-f]{2}){12} b5 10 60 34$");
  EXPECT_HAS(lines[16], "^f0:( [0-9a-f]{2}){16}$");
  j = parse(run({"--sim", "--json", "config"}).out);
  ASSERT_FALSE(j.is_discarded());
  ASSERT_EQ(j["config"].size(), 256u);
  EXPECT_EQ(j["config"][0], 0xB5);
  // Offset 0x2E is the fifteenth byte of the row at 0x20, the low byte of the subsystem ID 0x3460,
  // so the JSON and the text show the same bytes.
  EXPECT_EQ(j["config"][0x2E], 0x60);
  EXPECT_EQ(j["location"], "01:04.0");
}

TEST_F(Tool, MonitorFitsEightyColumnsAndStreamsJsonLines) {
  run_result r = run({"--sim", "monitor", "--count", "34", "--stimulus", "1000"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const std::string &line : lines_of(r.out))
    EXPECT_LE(line.size(), 80u) << line;
  // 0x10000 is bit 16, the highest in the mask 0x1ffff and so the widest value the 80 columns have
  // to hold.
  EXPECT_HAS(r.out, "0x10000 ctrl");

  // Each event's line comes as it happens: the third one is seen while the
  // monitor still runs, and Ctrl-C then ends it. Where no Ctrl-C can be
  // given, a count ends it and the lines are checked.
  run_options how;
  how.guard_seconds = 30;
  std::vector<std::string> args{"--sim", "--json", "monitor", "--stimulus", "20"};
  if (!CAN_STOP) args.insert(args.end(), {"--count", "4"});
  r = run_tool(args, env(), CAN_STOP ? stop_when("\"seq\":3,") : nullptr, how);
  EXPECT_FALSE(r.hung) << "the events were held back:\n" << r.out;
  std::vector<std::string> lines = lines_of(r.out);
  // Three events and the summary are the least. More events may come before the Ctrl-C takes
  // effect, so the number is not fixed.
  ASSERT_GE(lines.size(), 4u);
  for (const std::string &line : lines)
    EXPECT_FALSE(parse(line).is_discarded()) << line;
  // The summary has to be the last line: nothing may be printed after it, even when a signal ended
  // the stream.
  EXPECT_EQ(parse(lines.back())["summary"]["ended_by"], CAN_STOP ? "interrupt" : "count");
}

TEST_F(Tool, OnATerminalMonitorShowsTheTimeWhileNoEventComes) {
  if (ON_WINDOWS) GTEST_SKIP() << "needs a pseudo-terminal";
  run_options tty;
  tty.tty = true;
  run_result r = run_tool({"--sim", "monitor", "--seconds", "0.8"}, env(), nullptr, tty);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // A set, so that a time drawn twice counts once and only real progress of the clock is measured.
  std::set<std::string> shown;
  // Carriage return and ESC [K go to the start of the line and clear it, so each match is one
  // redrawing of the live line.
  std::regex live("\r\033\\[K  0 events, ([0-9.]+) s");
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), live);
       it != std::sregex_iterator(); ++it)
    shown.insert((*it)[1]);
  // Four different times within 0.8 s mean that the line is redrawn several times a second
  // although no event comes.
  EXPECT_GE(shown.size(), 4u) << r.out;
}

TEST_F(Tool, WatchInputPrintsTheWordAtEachChange) {
  run_result r =
      run({"--sim", "watch", "input", "--interval", "5", "--stimulus", "20", "--count", "3"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // A single set bit moves up by one place at each step. From 0x0001 to 0x0002 bit 0 falls and bit
  // 1 rises, so "changed 0-1" names both; the first change, from 0x0000, touches bit 0 alone.
  EXPECT_HAS(r.out, "input 0x0000\n[0-9:.]+  input 0x0001  changed 0\n[0-9:.]+  input 0x0002  "
                    "changed 0-1\n[0-9:.]+  input 0x0004  changed 1-2\nwatched 3 changes");
  std::vector<std::string> lines = lines_of(run({"--sim", "--json", "watch", "input", "--interval",
                                                 "5", "--stimulus", "20", "--count", "1"})
                                                .out);
  // The word as first read, the one change that was asked for, and the summary.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(parse(lines[1])["input"], 1);
  // With JSON the changed lines are a mask, so 1 is bit 0, the same line that the text form calls
  // "changed 0".
  EXPECT_EQ(parse(lines[1])["changed"], 1);
  EXPECT_EQ(parse(lines[2])["summary"]["changes"], 1);
  // There is no --sim here: a stimulus can only move simulated lines, so the option is a usage
  // error.
  r = run({"watch", "input", "--stimulus", "5"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_HAS(r.err, "needs board 0 on the simulated bus");
}

// ---- the shell -------------------------------------------------------------

TEST_F(Tool, TheShellKeepsTheBoardOpenForItsCommands) {
  run_options how;
  how.input = "set interval-ms 5\n"
              "# a comment\n"
              "\n"
              "get interval-ms\n"
              "sim input 0xbeef\n"
              "get input\n"
              "get --json word-0c\n";
  run_result r = run_tool({"--sim", "shell"}, env(), nullptr, how);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The second line reads back the 5 set by the first, and the last get input sees the word that
  // sim input made, so the commands share one open board. The comment and the empty line print
  // nothing. --json on the last line changes the form of that line alone.
  EXPECT_HAS(r.out, "^interval-ms: 0 -> 5\ninterval-ms: 5\ninput: 0x0000 -> 0xbeef\ninput: "
                    "0xbeef\n\\{\"board\":0,\"setting\":\"word-0c\",\"value\":0\\}\n$");
  EXPECT_EQ(r.err, "");
  // A setting does not outlast the process that made it.
  r = run({"--sim", "get", "interval-ms"});
  EXPECT_EQ(r.out, "interval-ms: 0\n");

  // A script goes on after a failed line and exits with the first failure.
  how.input = "get foo\n"
              "set interval-ms 3000\n"
              "--board 1 get input\n"
              "get interval-ms\n"
              "exit\n"
              "get input\n";
  r = run_tool({"--sim", "shell"}, env(), nullptr, how);
  // Three lines fail here; the 2 is that of the first, the unknown setting.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_HAS(r.err, "unknown setting 'foo'(.|\n)*interval-ms takes 0 to 2000(.|\n)*--board is "
                    "given to 'quillbeam shell' itself");
  EXPECT_EQ(r.out, "interval-ms: 0\n") << "the line after exit is not run";
}

// The normal way: the board closed and the library unloaded, as its log
// shows.
TEST_F(Tool, CtrlCStopsTheShellTheNormalWay) {
  if (!CAN_STOP) GTEST_SKIP() << "no console control event reaches the tool here";
  run_options how;
  how.keep_input_open = true; // the shell waits for its next line
  how.guard_seconds = 30;
  for (stop_kind kind : {stop_kind::ctrl_c, stop_kind::terminate}) {
    how.input = "set interval-ms 5\n";
    // Each run has a log of its own, so the unloading found below cannot be left over from the
    // other signal's run.
    std::string log_file = join(dir, kind == stop_kind::ctrl_c ? "int.txt" : "term.txt");
    run_result r = run_tool({"--sim", "shell", "--log", log_file}, env(),
                            stop_when("interval-ms: 0 -> 5\n", kind), how);
    EXPECT_FALSE(r.hung);
    EXPECT_EQ(r.exit_code, qbtool::EXIT_CANCELLED) << r.err;
    EXPECT_HAS(r.err, std::string("quillbeam: shell: stopped by ") +
                          (kind == stop_kind::ctrl_c ? "Ctrl-C" : "SIGTERM") + "\n");
    EXPECT_HAS(read_file(log_file), "Driver DLL \\(DIL\\) unloaded");
  }
  // During a wait: the wait is cancelled and the script stops there.
  how.input = "wait\nget input\n";
  // The input is still kept open from above, and the stop comes while the wait is in progress, not
  // between two lines.
  run_result r = run_tool({"--sim", "shell"}, env(), stop_when("waiting on board 0"), how);
  EXPECT_FALSE(r.hung);
  EXPECT_EQ(r.exit_code, qbtool::EXIT_CANCELLED) << r.err;
  // The output ends with the wait's message, which shows that "get input" was not run although it
  // had already been typed.
  EXPECT_HAS(r.out, "CANCELLED: .* - Ctrl-C\n$");
  EXPECT_HAS(r.err, "stopped by Ctrl-C");
}

} // namespace
