// The tool as scripts drive it: the shell's lines, JSON whatever the bytes,
// closed standard descriptors; and the pieces behind them, in-process.
#include <fstream>
#include <string>
#include <vector>

#include "tool.h"
#include "tool_fixture.h"

namespace {

using namespace qbtool_test;

// Feeds the tool scripts, odd bytes and closed descriptors, then calls three of its pieces
// directly. The child tests hand over lines through run_options::input, or bytes through arguments
// and the environment, and judge the exit code, the output and the messages. file_text reads back
// what a child left on disk, in binary so that the bytes stay as written; a file that cannot be
// opened gives an empty string, not an error. The ToolPieces tests use plain TEST, since they need
// neither a folder nor a child.
std::string file_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- the shell -------------------------------------------------------------

TEST_F(Tool, TheShellNamesTheLineOfEachMessageAndRefusesOverlongLines) {
  run_options how;
  how.input = "get input\n" + std::string(5000, 'x') + "\nget foo\n" + std::string(4096, '#') +
              "\nset interval-ms 3000\n" + std::string(10000, 'y'); // no newline at the end
  run_result r = run_tool({"--sim", "shell"}, env(), nullptr, how);
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_EQ(r.out, "input: 0x0000\n") << "a line of exactly the limit is a comment";
  // The first message is anchored to the start of the text, the later ones to the newline that
  // ends the message before them.
  EXPECT_HAS(r.err, "^quillbeam: line 2: the line is longer than 4096 bytes: refused\n");
  EXPECT_HAS(r.err, "\nquillbeam: line 3: .*unknown setting 'foo'");
  EXPECT_HAS(r.err, "\nquillbeam: line 5: set interval-ms 3000: -22 EINVAL");
  EXPECT_HAS(r.err, "\nquillbeam: line 6: the line is longer than 4096 bytes: refused\n");
  EXPECT_FALSE(has(r.err, "line 4:")) << r.err;
}

TEST_F(Tool, WithJsonTheShellGivesOneObjectALine) {
  run_options how;
  how.input = "get input\nget foo\nregs\nhelp\nreg read \xff\n";
  run_result r = run_tool({"--sim", "--json", "shell"}, env(), nullptr, how);
  EXPECT_EQ(r.exit_code, 2);
  std::vector<std::string> lines = lines_of(r.out);
  // Five input lines give five output lines, the failed ones included: an error is a document on
  // standard output in its line's place.
  ASSERT_EQ(lines.size(), 5u) << r.out;
  std::vector<json> docs;
  for (const std::string &l : lines) {
    docs.push_back(parse(l));
    // Stops the test here, because indexing a discarded value below would throw.
    ASSERT_FALSE(docs.back().is_discarded()) << l;
  }
  EXPECT_EQ(docs[0]["value"], 0);
  EXPECT_EQ(docs[1]["error"]["line"], 2);
  EXPECT_HAS(docs[1]["error"]["message"].get<std::string>(), "unknown setting 'foo'");
  EXPECT_EQ(docs[2]["registers"].size(), 8u);
  EXPECT_EQ(docs[3]["help"]["commands"][0]["command"], "info");
  EXPECT_EQ(docs[4]["error"]["line"], 5);
  // The three bytes are U+FFFD in UTF-8, put where the script had the single byte 0xff.
  EXPECT_HAS(docs[4]["error"]["message"].get<std::string>(), "'\xef\xbf\xbd' is neither");
}

TEST_F(Tool, TheShellsHelpListsItsCommandsAndShowsOne) {
  run_options how;
  how.input = "help\nhelp reg write\nhelp demo\n";
  run_result r = run_tool({"--sim", "shell"}, env(), nullptr, how);
  EXPECT_EQ(r.exit_code, 2) << "demo is no command of the shell";
  EXPECT_HAS(r.out, "^commands \\(a line is a command as on the command line\\):\n  info ");
  EXPECT_HAS(r.out, "\n  reg write +REG_WRITE; shows the register before and after\n");
  // demo and shell are commands of the command line, so the tool's own --help lists them, but the
  // shell offers neither.
  EXPECT_FALSE(has(r.out, "\n  demo ")) << r.out;
  EXPECT_FALSE(has(r.out, "\n  shell ")) << r.out;
  EXPECT_HAS(r.out, "\nREG_WRITE; shows the register before and after\nUsage: quillbeam reg write");
  EXPECT_HAS(r.err, "line 3: help: 'demo' is no command of the shell");
}

TEST_F(Tool, OnATerminalTheShellEditsLinesAndRecallsEarlierOnes) {
  if (ON_WINDOWS) GTEST_SKIP() << "the Windows console edits the line itself";
  run_options how;
  how.tty_all = true;
  how.guard_seconds = 60;
  // Ctrl-A goes to the start of the line, the up arrow recalls the line
  // before; neither means anything to a terminal without the editor.
  how.input = "set word-0c 0x12\n"
              "interval-ms\x01get \n"
              "\x1b[A\x1b[A\n"
              "exit\n";
  run_result r = run_tool({"--sim", "shell"}, env(), nullptr, how);
  EXPECT_FALSE(r.hung) << r.out;
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // The \r is optional because a terminal may turn a newline into CR LF.
  EXPECT_HAS(r.out, "word-0c: 0x0000 -> 0x0012\r?\n");
  // Ctrl-A moved to the start before "get " was typed, so the line became "get interval-ms".
  EXPECT_HAS(r.out, "interval-ms: 0\r?\n");
  // The first up arrow recalls the get, the second the set before it. The set runs again, and its
  // old value is already 0x0012.
  EXPECT_HAS(r.out, "word-0c: 0x0012 -> 0x0012\r?\n");
  // The history outlasts the session, in the tool's folder (libedit's
  // file writes a space as \040).
  EXPECT_HAS(file_text(join(dir, "state/quillbeam/shell_history")),
             re("set\\040word-0c\\0400x12\nget\\040interval-ms\n"));
}

// ---- JSON whatever the bytes ---------------------------------------------

TEST_F(Tool, JsonHoldsForBytesThatAreNotText) {
  // Neither byte can occur in valid UTF-8, wherever it stands.
  const std::string bad = "\xff\xfe";
  struct byte_case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int exit_code;
  };
  // The bytes reach the tool as a setting, a command, an option's value, an environment variable
  // and a path. A path may hold them, so the log case succeeds with 0; the bad variable gives 1
  // and the bad arguments 2.
  const std::vector<byte_case> cases{
      {{"--json", "--sim", "get", bad}, {}, 2},
      {{"--json", "--sim", bad}, {}, 2},
      {{"--json", "--sim", "--board", bad, "get", "input"}, {}, 2},
      {{"--json", "--sim", "set", "word-0c", bad}, {}, 2},
      {{"--json", "--sim=" + bad, "info"}, {}, 2},
      {{"--json", "info"}, {"QUILLBEAM_PLX=" + bad}, 1},
      {{"--json", "--sim", "--log", join(dir, bad + ".txt"), "info"}, {}, 0},
      {{"--json", "--sim", "reg", "read", bad}, {}, 2},
  };
  for (const byte_case &c : cases) {
    std::vector<std::string> e = env();
    e.insert(e.end(), c.env.begin(), c.env.end());
    run_result r = run_tool(c.args, e);
    // The last two arguments name the case in messages, so a case needs at least two of them.
    std::string what = c.args[c.args.size() - 2] + " " + c.args.back();
    EXPECT_EQ(r.signal, 0) << what;
    EXPECT_EQ(r.exit_code, c.exit_code) << what << "\n" << r.err;
    json j = parse(r.out);
    EXPECT_FALSE(j.is_discarded()) << what << "\n" << r.out;
    // Windows hands a program its arguments in its code page, where these
    // bytes are text; the path comes back as that text.
    bool path_case = c.args[c.args.size() - 2].find(".txt") != std::string::npos;
    if (!(ON_WINDOWS && path_case)) {
      EXPECT_NE(r.out.find("\xef\xbf\xbd"), std::string::npos) << what << ": U+FFFD in place\n"
                                                               << r.out;
    }
    // nlohmann's dump throws on invalid UTF-8 unless it is told to replace it. An exception that
    // nobody catches would end the tool with such words on standard error and a signal.
    EXPECT_FALSE(has(r.err, "terminate|exception")) << what << "\n" << r.err;
  }
}

// ---- standard descriptors --------------------------------------------------

TEST_F(Tool, ClosedStandardDescriptorsAreNeverTakenByTheLog) {
  if (ON_WINDOWS) GTEST_SKIP() << "the descriptors are POSIX's";
  std::string log = join(dir, "log.txt");
  run_options how;
  // POSIX gives a newly opened file the lowest free descriptor. With 1 closed, the log could
  // become descriptor 1 and receive what the tool prints.
  how.closed = {1};
  run_result r = run_tool({"--sim", "--log", log, "get", "input"}, env(), nullptr, how);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string text = file_text(log);
  // Shows that the log was written at all; without this, the absence checked next would prove
  // nothing.
  EXPECT_HAS(text, "QUILLBEAM Driver Interface Library");
  EXPECT_EQ(text.find("input: 0x0000"), std::string::npos) << "the tool's output went to the log";

  // Standard input closed: the shell reads an empty script.
  how.closed = {0, 2};
  how.stdout_path = join(dir, "out.txt");
  std::ofstream(how.stdout_path).close();
  r = run_tool({"--sim", "--log", log, "shell"}, env(), nullptr, how);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(file_text(how.stdout_path), "");
}

// ---- the monitor's deadline ----------------------------------------------

// Three raises a second for one second: the fourth comes as the time runs
// out, and is no miss.
TEST_F(Tool, MonitorSecondsCountsNoMissForARaiseAtTheDeadline) {
  // Some runs meet the race, one after another: parallel runs shift the
  // moments apart, and so does --json's shorter output.
  for (int i = 0; i < 8; ++i) {
    run_result r = run({"--sim", "monitor", "--stimulus", "3", "--seconds", "1"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "ended when the time was up");
    // Three or four raises are both right, depending on which side of the deadline the last one
    // falls. Raised 4 with seen 3 passes too, as long as none is called missed.
    EXPECT_HAS(r.out, "events raised [34], seen [34], missed 0");
  }
}

// ---- watch's floor, --board by location, --sim's hint --------------------

TEST_F(Tool, WatchRefusesAnIntervalWithoutAPause) {
  run_result r = run({"--sim", "watch", "input", "--interval", "0", "--count", "1"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_HAS(r.err, "--interval: '0' is out of range: --interval takes 1 to 60000");
  EXPECT_EQ(r.out, "");
  // 1 is the lowest interval accepted. Nothing changes the input here, so --seconds has to end the
  // watch.
  r = run({"--sim", "watch", "input", "--interval", "1", "--seconds", "0.05"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(Tool, BoardTakesAPciLocationAsWellAsAnIndex) {
  // The device in the middle takes the location 01:05.0 but is no board of the library, so board 1
  // is at 01:06.0 and index and location do not run in step.
  const std::string bus = "--sim=quillbeam,pci:8086:100e,quillbeam";
  for (const char *at : {"01:06.0", "0000:01:06.0", "1"}) {
    run_result r = run({bus, "--board", at, "--json", "reg", "write", "word-0c", "1"});
    EXPECT_EQ(r.exit_code, 0) << at << ": " << r.err;
    EXPECT_EQ(parse(r.out)["board"], 1) << at;
  }
  // 01:05.0 is well formed but belongs to the other device, so looking it up fails with 1. 1:6.0
  // below lacks digits and is a usage error with 2.
  run_result r = run({bus, "--board", "01:05.0", "get", "input"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_HAS(r.err, "--board 01:05.0: no board is at that PCI location \\(the library found 2 "
                    "boards: 0 at 01:04.0, 1 at 01:06.0\\)");
  r = run({bus, "--board", "1:6.0", "get", "input"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_HAS(r.err, "'1:6.0' is neither a board index .* nor a PCI location \\(03:00.0 or "
                    "0000:03:00.0\\)");
}

TEST_F(Tool, SimWithItsListAfterASpaceGetsAHint) {
  // --sim is also valid without a list, so a word after a space is not taken as its value and the
  // run fails. The hint repeats that word after '='.
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {"--sim", "quillbeam,quillbeam", "info"}, {"--sim", "pci:8086:100e"}}) {
    run_result r = run(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_HAS(r.err, "\n--sim takes its list after '=': --sim=" + re(args[1]) + "\n");
  }
}

// ---- in-process ------------------------------------------------------------

TEST(ToolPieces, TheMonitorsPercentileIsTheNearestRankRoundedUp) {
  // The values are out of order on purpose: percentile must not rely on sorted input. 50 percent
  // of ten is exactly rank 5, with nothing to round.
  std::vector<double> ten{10, 1, 9, 2, 8, 3, 7, 4, 6, 5};
  EXPECT_EQ(qbtool::percentile(ten, 99), 10) << "rank 9.9 is the tenth value";
  EXPECT_EQ(qbtool::percentile(ten, 50), 5);
  EXPECT_EQ(qbtool::percentile({1, 2, 3, 4, 5}, 50), 3) << "rank 2.5 is the third value";
  EXPECT_EQ(qbtool::percentile({1, 2, 3}, 100), 3);
  // One percent of one value is rank 0.01. Ranks start at 1, so rounding up is what finds a value
  // here.
  EXPECT_EQ(qbtool::percentile({7}, 1), 7);
  EXPECT_EQ(qbtool::percentile({}, 99), 0);
}

// Every way a line can arrive: whole, cut across reads, at the limit, past
// it across many reads (dropped as it comes), last without a newline.
TEST(ToolPieces, TheLineSplitterCutsLinesAndDropsOverlongOnesAsTheyCome) {
  using qbtool::line_status;
  qbtool::line_splitter s;
  std::vector<std::pair<line_status, std::string>> got;
  // splitter_next hands out one item a call and gives false when the text fed so far holds no
  // more, so it is called until then. Only a whole line's text is recorded, as the buffer means
  // nothing for the other statuses.
  auto drain = [&] {
    std::string line;
    line_status st;
    while (qbtool::splitter_next(s, &line, &st)) {
      got.emplace_back(st, st == line_status::line ? line : "");
      if (st == line_status::end) break;
    }
  };
  auto feed = [&](const std::string &text) {
    qbtool::splitter_feed(s, text.data(), text.size());
    drain();
  };
  // The b has no newline yet and must be kept: the next feed completes it to "bc", and its second
  // newline makes an empty line.
  feed("a\nb");
  feed("c\n\n");
  // Exactly the limit, not counting the newline, is still a line.
  feed(std::string(qbtool::SHELL_LINE_MAX, 'm') + "\n");
  size_t most = 0;
  for (int i = 0; i < 1000; ++i) { // 4 MB without a newline
    feed(std::string(4096, 'z'));
    // Measured after each feed, since the size at the end would not show how far the buffer had
    // grown in between.
    most = std::max(most, s.pending.size());
  }
  // The newline after the z ends the overlong line, which gives a single too_long, and "after" is
  // read as usual. "last" has no newline and comes out only once splitter_close has said that no
  // more follows.
  feed("z\nafter\nlast");
  qbtool::splitter_close(s);
  drain();
  EXPECT_LE(most, qbtool::SHELL_LINE_MAX + 4096) << "a dropped line is not kept";
  const std::vector<std::pair<line_status, std::string>> want{
      {line_status::line, "a"},    {line_status::line, "bc"},
      {line_status::line, ""},     {line_status::line, std::string(qbtool::SHELL_LINE_MAX, 'm')},
      {line_status::too_long, ""}, {line_status::line, "after"},
      {line_status::line, "last"}, {line_status::end, ""},
  };
  EXPECT_EQ(got, want);
}

TEST(ToolPieces, JsonTextReplacesBytesThatAreNotUtf8) {
  // The literal is cut after \xff because a hex escape takes every hex digit that follows, and b
  // is one.
  qbtool::json doc{{"name", "a\xff"
                            "b"},
                   {"ok", "\xc3\xa9"}};
  // Only the stray 0xff is replaced; the valid pair c3 a9 passes through unchanged.
  EXPECT_EQ(qbtool::json_text(doc, false), "{\"name\":\"a\xef\xbf\xbd"
                                           "b\",\"ok\":\"\xc3\xa9\"}");
}

} // namespace
