// The quillbeam tool, run as a user runs it, on the simulated bus. Output is
// checked by pattern; --json output is parsed back.
#include <csignal>
#include <string>
#include <vector>

#include "tool.h"
#include "tool_fixture.h"

namespace {

using namespace qbtool_test;

// ---- each command's normal output ---------------------------------------

TEST_F(Tool, InfoShowsTheInformationTextAndEachBoardsQuery) {
  // Board numbers count just the devices the tool takes for its own: the list has three, the
  // output says two boards, and the middle one still occupies slot 5, between 04.0 and 06.0.
  run_result r = run({"--sim=quillbeam,pci:8086:100e,quillbeam", "info"});
  // A failed run would make the pattern checks below fail as well, so the test stops here and
  // prints the tool's standard error as the cause.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The checks take regular expressions, so literal dots, parentheses and brackets need a doubled
  // backslash. The explicit \n between the parts also requires these lines to be adjacent and in
  // this order. The 32-bit line varies, so three answers are accepted.
  EXPECT_HAS(
      r.out,
      "version: 2\\.4\\.91\\.1\n32-bit support: (Yes( \\(Native\\))?|No \\(64-bit\\))\nboards: 2\n"
      "models: QUILLBEAM,QUILLBEAM\n");
  // The second board is the bus's third device: slot 6.
  EXPECT_HAS(r.out, "board 0 \\(01:04\\.0\\): QUILLBEAM, handle 0xcf07, query count 2, "
                    "device-type 22\n");
  // The handle differs from board 0's by 0x10, so a mix-up of the two boards shows in the handle
  // as well as in the slot.
  EXPECT_HAS(r.out, "board 1 \\(01:06\\.0\\): QUILLBEAM, handle 0xcf17, query count 2, "
                    "device-type 22\n");
  // The leading \n ties "log:" to the start of a line.
  EXPECT_HAS(r.out, "\nlog: a new file in " + re(log_dir) + "\n");
  EXPECT_EQ(r.err, "");
}

// The columns are name, id, offset, width, value and decoded text. The ids fit one layout: offset
// shifted left by 5, bytes minus one shifted left by 3, then the region in the low three bits. For
// irq-status, 0x08 << 5 is 0x100, two bytes give 0x08 and region 2 gives 0x02: together 0x10a. For
// cfg-device, 0x40 + 0x08 + 6 is 0x4e.
TEST_F(Tool, RegsDecodesTheEightRegistersAndTheConfigurationIds) {
  run_result r = run({"--sim", "regs"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // After the first open's reset: the enables are 0, the pending bits clear.
  EXPECT_HAS(r.out, "ctrl +0x002 +0x00 +8 +0x[0-9a-f]{2} +bit7=0 ctrl-irq-enable=0 "
                    "ctrl-irq-pending=0");
  // The 16-bit registers print four hex digits and the 32-bit one eight, so the zeros in these
  // patterns check the width too.
  EXPECT_HAS(r.out, "input +0x08a +0x04 +16 +0x0000 +high=none");
  EXPECT_HAS(r.out, "irq-status +0x10a +0x08 +16 +0x0000 +pending=none");
  EXPECT_HAS(r.out, "word-0c +0x18a +0x0c +16 +0x0000");
  EXPECT_HAS(r.out, "irq-enable +0x20a +0x10 +16 +0x0000 +enabled=none");
  EXPECT_HAS(r.out, "word-14 +0x28a +0x14 +16 +0x0000");
  // A count of n lasts n + 1 ticks of 0.3 us, so count 0 is one tick and not zero time. The demo's
  // 1 ms agrees: count 3332 is 3333 ticks, or 999.9 us.
  EXPECT_HAS(r.out, "interval +0x31a +0x18 +32 +0x00000000 +count 0 = 0\\.3 us");
  EXPECT_HAS(r.out, "word-1c +0x38a +0x1c +16 +0x0000");
  EXPECT_HAS(r.out, "cfg-vendor +0x00e +0x00 +16 +0x10b5");
  EXPECT_HAS(r.out, "cfg-device +0x04e +0x02 +16 +0x9056");
  EXPECT_HAS(r.out, "cfg-subsys-vendor +0x58e +0x2c +16 +0x10b5");
  EXPECT_HAS(r.out, "cfg-subsys-id +0x5ce +0x2e +16 +0x3460");
}

// One successful command, shared by the settings and the register tests. The loops put --sim in
// front, so args leaves it out. They label failures with args[1] or args[2], so a row needs at
// least two words in the settings table and three in the register table.
struct setting_case {
  std::vector<std::string> args;
  std::string pattern;
};

TEST_F(Tool, GetAndSetShowTheSettingBeforeAndAfter) {
  // Each row is a separate run and starts from zeros again: word-0c is set to 0x1234 in one row,
  // yet the later Word_0C row shows 0x0000 as its old value. Rows can therefore be added or moved
  // freely. The output base belongs to the setting, not to the input: 0xffffff comes back as
  // 16777215, and 65535 as 0xffff. irq-enable prints five digits because it reaches bit 16, one
  // bit past the 16-bit register of that name.
  const std::vector<setting_case> cases{
      {{"get", "interval-ms"}, "^interval-ms: 0\n$"},
      {{"get", "input"}, "^input: 0x0000\n$"},
      {{"set", "interval-ms", "1000"}, "^interval-ms: 0 -> 1000\n$"},
      {{"set", "interval-us", "1"}, "^interval-us: 0 -> 1\n$"},
      {{"set", "interval-count", "0xffffff"}, "^interval-count: 0 -> 16777215\n$"},
      {{"set", "irq-enable", "0x10001"}, "^irq-enable: 0x00000 -> 0x10001\n$"},
      {{"set", "ctrl-bit7", "1"}, "^ctrl-bit7: 0 -> 1\n$"},
      {{"set", "word-0c", "0x1234"}, "^word-0c: 0x0000 -> 0x1234\n$"},
      {{"set", "word-14", "65535"}, "^word-14: 0x0000 -> 0xffff\n$"},
      {{"set", "word-1c", "0xbeef"}, "^word-1c: 0x0000 -> 0xbeef\n$"},
      // Names in any case; the output uses the table's.
      {{"get", "Interval-MS"}, "^interval-ms: 0\n$"},
      {{"set", "IRQ-ENABLE", "1"}, "^irq-enable: 0x00000 -> 0x00001\n$"},
      // One naming rule for settings and registers: '_' is taken for '-'.
      {{"get", "interval_ms"}, "^interval-ms: 0\n$"},
      {{"set", "Word_0C", "7"}, "^word-0c: 0x0000 -> 0x0007\n$"},
  };
  for (const setting_case &c : cases) {
    std::vector<std::string> args{"--sim"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    run_result r = run(args);
    // The checks do not stop the loop, so one bad row does not hide the rows after it. args[1] is
    // the setting's name.
    EXPECT_EQ(r.exit_code, 0) << c.args[1] << ": " << r.err;
    EXPECT_HAS(r.out, c.pattern);
  }
}

TEST_F(Tool, RegReadsWritesAndModifiesByNameOrId) {
  // A modify changes just the bits in the mask: for word-14, old 0x0000 with value 0x00ff under
  // mask 0x0f0f gives 0x00ff & 0x0f0f = 0x000f. The value of ctrl is not fixed here, so its rows
  // accept two hex digits. After bit 7 is set, the first digit must be 8 to f. An id may drop its
  // leading zeros: 0xe finds 0x00e.
  const std::vector<setting_case> cases{
      {{"reg", "read", "cfg-device"},
       "cfg-device \\(0x04e: region 6, offset 0x02, 16 bits\\) "
       "= 0x9056"},
      {{"reg", "read", "0x4e"}, "cfg-device \\(0x04e: .*\\) = 0x9056"},
      {{"reg", "read", "0xe"}, "cfg-vendor \\(0x00e: .*\\) = 0x10b5"},
      {{"reg", "read", "irq_status"},
       "irq-status \\(0x10a: region 2, offset 0x08, 16 bits\\) "
       "= 0x0000  pending=none"},
      {{"reg", "write", "word-1c", "0x55aa"},
       "word-1c \\(0x38a: .*\\): 0x0000 -> 0x55aa  "
       "\\(write 0x55aa\\)"},
      {{"reg", "write", "0x31a", "0x123456"},
       "interval \\(0x31a: .*\\): 0x00000000 -> "
       "0x00123456"},
      {{"reg", "mod", "word-14", "0x00ff", "0x0f0f"},
       "word-14 \\(0x28a: .*\\): 0x0000 -> "
       "0x000f  \\(mod 0x00ff mask 0x0f0f\\)"},
      {{"reg", "read", "IRQ_Status"}, "irq-status \\(0x10a: .*\\) = 0x0000"},
      {{"reg", "write", "CTRL", "0xff"}, "ctrl \\(0x002: .*\\): 0x[0-9a-f]{2} -> "},
      {{"reg", "mod", "ctrl", "0x80", "0x80"},
       "ctrl \\(0x002: .*\\): 0x[0-9a-f]{2} -> 0x[89a-f]"
       "[0-9a-f]"},
  };
  for (const setting_case &c : cases) {
    std::vector<std::string> args{"--sim"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    run_result r = run(args);
    // args[1] is the verb in this table, so the register in args[2] is the useful label.
    EXPECT_EQ(r.exit_code, 0) << c.args[2] << ": " << r.err;
    EXPECT_HAS(r.out, c.pattern);
  }
}

TEST_F(Tool, WaitReportsExpiryOrTheEventWithItsBitsAndTime) {
  // With no stimulus nothing raises an event, so the wait runs to its timeout. Expiry has its own
  // exit code, which lets a script tell it from success and from an error.
  run_result r = run({"--sim", "wait", "--timeout", "30"});
  EXPECT_EQ(r.exit_code, qbtool::EXIT_EXPIRED) << r.err;
  EXPECT_HAS(r.out, "EXPIRED: board 0x00000, irq 0x00, after [0-9.]+ ms \\(the library says "
                    "[0-9]+ ms\\)");

  // Bit 16 of the event mask is the ctrl event; the lower bits are the status events, bit n being
  // status n.
  r = run({"--sim", "wait", "--events", "0x10000", "--stimulus", "100"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_HAS(r.out, "OCCURRED: board 0x10000 \\(ctrl\\), irq 0x00, after [0-9.]+ ms\n");

  // An event mask of 0 leaves the stimulus nothing to raise, so the command is refused as a usage
  // error and never starts to wait.
  r = run({"--sim", "wait", "--irq", "0x08", "--events", "0", "--stimulus", "100"});
  EXPECT_EQ(r.exit_code, 2) << "a stimulus needs board events to raise";
  EXPECT_HAS(r.err, "--stimulus: raises board events: give --events");
  // Waiting on the local interrupt and a status bit: the board's service
  // resumes the wait first, so it reports the board bit alone.
  r = run({"--sim", "wait", "--irq", "0x08", "--events", "0x4", "--timeout", "5000", "--stimulus",
           "100"});
  // 0x4 is bit 2, hence "status 2". The irq field stays 0x00 although 0x08 was also waited for.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_HAS(r.out, "OCCURRED: board 0x00004 \\(status 2\\), irq 0x00");
}

TEST_F(Tool, MonitorPrintsOneLinePerEventAndASummary) {
  run_result r =
      run({"--sim", "monitor", "--events", "0x10003", "--count", "6", "--stimulus", "200"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_HAS(r.out, "^monitoring board 0: board 0x10003 \\(status 0-1, ctrl\\)");
  // One event line: time of day, sequence number, event mask with its name, irq bits, then two
  // decimal figures. The mask 0x10003 selects status 0, status 1 and ctrl, so a line carries one
  // of 0x00001, 0x00002 or 0x10000. A line that merged two events, such as 0x00003, would not
  // match.
  std::regex line(
      "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}  [1-6] +0x(0000[12] status [01]|10000 ctrl) "
      "+0x00 +[0-9.]+ +[0-9.]+\n");
  // Counts the matches that do not overlap. Each match includes its newline, so six matches mean
  // six complete event lines.
  auto lines =
      std::distance(std::sregex_iterator(r.out.begin(), r.out.end(), line), std::sregex_iterator());
  EXPECT_EQ(lines, 6) << r.out;
  EXPECT_HAS(r.out,
             "summary: 6 events in [0-9.]+ s \\([0-9.]+ per second\\)\n  ended at the count");
  EXPECT_HAS(r.out, "events raised 6, seen 6, missed 0");
  EXPECT_HAS(r.out, "wake, raise to return: median [0-9.]+ us, p99 [0-9.]+ us");
  // Standard output is a pipe here: no live counter line.
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  // ESC [ begins a terminal control sequence, which would litter piped output.
  EXPECT_EQ(r.out.find("\033["), std::string::npos);

  // With neither a count nor a stimulus, the time limit alone ends the run. Seeing no events is
  // still a success here, unlike an expired wait. The pattern uses (.|\n)* because a dot does not
  // match a line break.
  r = run({"--sim", "monitor", "--seconds", "0.2"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_HAS(r.out, "summary: 0 events in [0-9.]+ s (.|\n)*ended when the time was up");
}

TEST_F(Tool, DemoSeesEveryRaisedEventAndShowsTheLog) {
  // The demo is given no --sim, yet it must find a board.
  run_result r = run({"demo"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_HAS(r.out, "1\\. load: quillbeam_dil_init\\(\\) = 0");
  EXPECT_HAS(r.out, "version: 2\\.4\\.91\\.1");
  EXPECT_HAS(r.out, "3\\. open: board 0, handle 0xcf07");
  // 0x1000f enables status 0 to 3 and ctrl.
  EXPECT_HAS(r.out, "4\\. configure: interval-ms 1 \\(interval-count 3332\\), irq-enable 0x1000f");
  // The bar must be filled with # from end to end at 400 of 400; a partly filled bar does not
  // match.
  EXPECT_HAS(r.out, "\\[#+\\] 400/400 events");
  EXPECT_HAS(r.out, "summary: 400 events");
  EXPECT_HAS(r.out, "events raised 400, seen 400, missed 0");
  EXPECT_HAS(r.out, "wake, raise to return: median [0-9.]+ us, p99 [0-9.]+ us");
  EXPECT_HAS(r.out, "every raised event was seen: 400 of 400");
  EXPECT_HAS(r.out, "6\\. close: quillbeam_dil_close\\(\\) = 0");
  // The log chosen by the environment, complete: the library had unloaded.
  EXPECT_HAS(r.out, "7\\. log: " + re(join(log_dir, "quillbeam_dil_log_")) + "[0-9_.]+\\.txt");
  // This line is the sign that the log was read after the library had finished with it.
  EXPECT_HAS(r.out, "unloaded: +version 2\\.4\\.91\\.1");
}

// ---- --json, parsed back ------------------------------------------------

TEST_F(Tool, JsonPrintsOneDocumentPerCommand) {
  // A parse failure yields a discarded value, so each document is checked before its fields are
  // looked up. Numbers arrive as JSON numbers: the handle equals 0xCF07 and is not the text
  // "0xcf07".
  json j = parse(run({"--sim", "--json", "info"}).out);
  ASSERT_FALSE(j.is_discarded());
  EXPECT_EQ(j["info"]["version"], "2.4.91.1");
  EXPECT_EQ(j["info"]["boards"], 1);
  // The text output joins the models with commas; here they are an array, even for one board.
  EXPECT_EQ(j["info"]["models"], json::array({"QUILLBEAM"}));
  EXPECT_EQ(j["boards"][0]["handle"], 0xCF07);
  EXPECT_EQ(j["boards"][0]["query"]["count"], 2);
  EXPECT_EQ(j["boards"][0]["query"]["device_type"], 22);

  j = parse(run({"--sim", "--json", "regs"}).out);
  ASSERT_FALSE(j.is_discarded());
  // Stops the test if the count is wrong, since the lines below index into the array. The order is
  // that of the text listing: 0 is ctrl, 1 is input, 2 is irq-status.
  ASSERT_EQ(j["registers"].size(), 8u);
  EXPECT_EQ(j["registers"][2]["register"], "irq-status");
  EXPECT_EQ(j["registers"][2]["id"], 0x10A);
  EXPECT_EQ(j["registers"][2]["width"], 16);
  EXPECT_EQ(j["config"][1]["register"], "cfg-device");
  EXPECT_EQ(j["config"][1]["value"], 0x9056);

  j = parse(run({"--sim", "--json", "set", "interval-us", "2"}).out);
  ASSERT_FALSE(j.is_discarded());
  EXPECT_EQ(j["setting"], "interval-us");
  EXPECT_EQ(j["old"], 0);
  EXPECT_EQ(j["value"], 2);

  j = parse(run({"--sim", "--json", "get", "irq-enable"}).out);
  ASSERT_FALSE(j.is_discarded());
  EXPECT_EQ(j["value"], 0);

  j = parse(run({"--sim", "--json", "reg", "read", "cfg-vendor"}).out);
  ASSERT_FALSE(j.is_discarded());
  EXPECT_EQ(j["value"], 0x10B5);
  EXPECT_EQ(j["region"], 6);

  j = parse(run({"--sim", "--json", "wait", "--timeout", "20"}).out);
  ASSERT_FALSE(j.is_discarded());
  EXPECT_EQ(j["result"], "EXPIRED");
  EXPECT_EQ(j["flags"], 4);

  // monitor streams JSON Lines: one object per event, the summary last.
  std::vector<std::string> lines = lines_of(
      run({"--sim", "--json", "monitor", "--events", "0xf", "--count", "4", "--stimulus", "200"})
          .out);
  // Four events and the summary. The loop and lines[4] rely on this size.
  ASSERT_EQ(lines.size(), 5u);
  for (size_t i = 0; i < 4; ++i) {
    j = parse(lines[i]);
    ASSERT_FALSE(j.is_discarded()) << lines[i];
    EXPECT_EQ(j["seq"], i + 1);
    // The stimulus is expected to go through the bits of 0xf from the lowest up: for i = 2 the
    // line has seq 3 and board_events 4.
    EXPECT_EQ(j["board_events"], 1u << i);
  }
  j = parse(lines[4]);
  ASSERT_FALSE(j.is_discarded()) << lines[4];
  EXPECT_EQ(j["summary"]["raised"], 4);
  EXPECT_EQ(j["summary"]["seen"], 4);
  EXPECT_EQ(j["summary"]["ended_by"], "count");

  // For demo, --events is a number of events; for wait and monitor it is a bit mask.
  j = parse(run({"--json", "demo", "--events", "10"}).out);
  ASSERT_FALSE(j.is_discarded());
  EXPECT_EQ(j["all_seen"], true);
  EXPECT_EQ(j["summary"]["seen"], 10);
  EXPECT_EQ(j["exit_code"], 0);
  // Makes sure a log file was named before the test reads its last lines.
  ASSERT_TRUE(j["log"]["file"].is_string());
  EXPECT_TRUE(has(j["log"]["last_lines"].back().get<std::string>(), "unloaded"));
}

TEST_F(Tool, JsonFailureIsAnErrorDocument) {
  // Boards count from 0, so with one board on the bus 3 is past the end. The error document goes
  // to standard output, where a reader of --json already looks, and the exit code still reports
  // the failure.
  run_result r = run({"--sim", "--json", "--board", "3", "regs"});
  EXPECT_EQ(r.exit_code, 1);
  json j = parse(r.out);
  ASSERT_FALSE(j.is_discarded()) << r.out;
  EXPECT_EQ(j["error"]["result"], -19);
  EXPECT_EQ(j["error"]["name"], "ENODEV");
  EXPECT_EQ(j["error"]["meaning"], "there is no board 3 (the library found 1 board)");
}

// ---- bad input ----------------------------------------------------------

struct bad_case {
  // The whole command line, --sim included, because some rows test what happens without it.
  std::vector<std::string> args;
  int exit_code;
  std::string message; // pattern on standard error
};

TEST_F(Tool, BadInputIsRefusedWithItsMessageAndExitCode) {
  // Patterns that end with this expect the usage text right after the message. Unknown commands,
  // unknown settings and missing subcommands get it.
  const std::string usage = "usage: quillbeam \\[--sim\\[=LIST\\]\\]";
  // Exit code 2 means the command line itself was refused; 1 means the request was understood but
  // failed. So a malformed bus list gives 2, while a valid list with no board on it gives 1.
  // Likewise a setting out of its range gives 1, but a reg value too wide for its register gives
  // 2. A leading zero is rejected outright, so 010 is read neither as ten nor as octal eight.
  const std::vector<bad_case> cases{
      {{"--sim", "get", "foo"}, 2, "unknown setting 'foo': one of interval-count, .*\n" + usage},
      {{"--sim", "set", "input", "1"}, 2, "input is read only"},
      {{"--sim", "set", "interval-ms", "abc"}, 2, "'abc' is not a number"},
      {{"--sim", "set", "interval-ms", "010"}, 2, "'010' is not a number"},
      {{"--sim", "set", "interval-ms", "2001"},
       1,
       "set interval-ms 2001: -22 EINVAL: interval-ms takes 0 to 2000\n"},
      {{"--sim", "set", "irq-enable", "0x20000"}, 1, "-22 EINVAL: irq-enable takes 0 to 0x1ffff"},
      {{"--sim", "set", "ctrl-bit7", "2"}, 1, "-22 EINVAL: ctrl-bit7 takes 0 to 1"},
      {{"--sim", "set", "interval-ms", "0xffffffff"}, 1, "out of range: interval-ms takes 0 to"},
      {{"--sim", "--board", "3", "regs"},
       1,
       "open board 3: -19 ENODEV: there is no board 3 \\(the library found 1 board\\)"},
      {{"--sim", "--board", "40", "get", "input"}, 1, "open board 40: -19 ENODEV"},
      {{"--sim", "reg", "read", "nosuch"}, 2, "'nosuch' is neither a register name"},
      // Refused before anything is sent: read-only registers, values wider
      // than the register.
      {{"--sim", "reg", "write", "cfg-vendor", "1"},
       2,
       "reg write cfg-vendor: cfg-vendor is read only: the configuration space is only read"},
      {{"--sim", "reg", "write", "input", "1"}, 2, "input is read only: the board drives"},
      {{"--sim", "reg", "mod", "0x8a", "1", "1"}, 2, "input is read only"},
      {{"--sim", "reg", "write", "ctrl", "0x100"},
       2,
       "reg write ctrl: 0x100 is wider than the 8-bit register ctrl \\(0 to 0xff\\)"},
      {{"--sim", "reg", "write", "word-0c", "0x10000"},
       2,
       "wider than the 16-bit register word-0c"},
      {{"--sim", "reg", "mod", "irq-status", "1", "0x1ffff"},
       2,
       "mask 0x1ffff is wider than the 16-bit register irq-status"},
      {{"--sim", "reg", "read", "0x1f56"}, 1, "-22 EINVAL: register id 0x1f56 is refused"},
      {{"--sim", "reg", "write", "0x7", "1"}, 1, "-22 EINVAL: register id 0x007 is refused"},
      {{"--sim", "wait", "--irq", "0", "--events", "0"}, 2, "give --irq or --events"},
      {{"--sim=bogus", "info"}, 2, "the bus list 'bogus' is malformed"},
      {{"monitor", "--stimulus", "10"}, 2, "needs board 0 on the simulated bus"},
      {{"sim", "input", "1"}, 2, "sim input: needs board 0 on the simulated bus"},
      {{"info"},
       1,
       "quillbeam_dil_init: -19 ENODEV: no QUILLBEAM driver or board was found\n"
       ".*QUILLBEAM_PLX is unset.*--sim"},
      {{"--sim=pci:8086:100e", "info"}, 1, "-19 ENODEV: no QUILLBEAM driver or board was found"},
      {{}, 2, usage},
      {{"--sim", "frob"}, 2, "unknown command 'frob': info, list, regs, .*\n" + usage},
      {{"--sim", "reg"}, 2, "reg takes read, write or mod\n" + usage},
      {{"--sim", "watch"}, 2, "watch takes input\n" + usage},
      {{"--sim", "sim"}, 2, "sim takes input\n" + usage},
      {{"--sim", "sim", "input", "0x10000"},
       2,
       "'0x10000' is out of range: VALUE takes 0 to 0xffff"},
      {{"--sim", "--log", "x", "--no-log", "info"}, 2, "--log excludes --no-log"},
      {{"--board", "-1", "info"}, 2, usage},
  };
  for (const bad_case &c : cases) {
    run_result r = run(c.args);
    std::string what;
    // Joins the words as the label for a failure. Indexing args, as the other tables do, would run
    // past the end in the row with no arguments.
    for (const std::string &a : c.args)
      what += a + " ";
    EXPECT_EQ(r.exit_code, c.exit_code) << what << "\n" << r.err;
    EXPECT_TRUE(has(r.err, c.message)) << what << "\npattern: " << c.message << "\n" << r.err;
  }
}

// ---- the tool's naming of results ---------------------------------------

TEST(ToolResults, EveryFamilyIsNamedWithItsMeaning) {
  // The number tells the family. Windows errors are -(1000 + error): 6 becomes -1006 and 298
  // becomes -1298. WAIT_FAILED is 0xFFFFFFFF, or -1 when signed, and the same sum gives -999. PLX
  // statuses are simply negated, 513 becoming -513. A number in the Windows range without a name
  // of its own still shows its error, as -1234 does; one outside the families, such as -77, is
  // reported as unknown.
  const std::vector<std::pair<int, std::string>> cases{
      {-22, "-22 EINVAL: invalid argument"},
      {-19, "-19 ENODEV: no such device"},
      {-14, "-14 EFAULT: bad address"},
      {-16, "-16 EBUSY: device or resource busy"},
      {-12, "-12 ENOMEM: out of memory"},
      {-5, "-5 EIO: input/output error"},
      {-34, "-34 ERANGE: result out of range"},
      {-130, "-130 EOPNOTSUPP: operation not supported"},
      {-132, "-132 EOVERFLOW: value too large"},
      {-138, "-138 ETIMEDOUT: timed out"},
      {-1, "-1: the handle does not take this operation"},
      {-513, "-513 PLX_STATUS_FAILED: PLX status 513"},
      {-516, "-516 PLX_STATUS_NO_DRIVER: PLX status 516: the PLX driver is not loaded"},
      {-539, "-539 PLX_STATUS_RSVD_LAST_ERROR: PLX status 539"},
      {-1006, "-1006 ERROR_INVALID_HANDLE: Windows error 6: the handle is invalid"},
      {-1298, "-1298 ERROR_TOO_MANY_POSTS: Windows error 298"},
      {-1128, "-1128 WAIT_ABANDONED: Windows error 128"},
      {-999, "-999 WAIT_FAILED: Windows wait failed"},
      {-1234, "-1234 WINDOWS_ERROR: Windows error 234"},
      {-77, "-77 UNKNOWN: a result this tool does not know"},
  };
  // rfind with position 0 tests for a prefix: it returns 0 on a match at the start and npos
  // otherwise. The result may therefore carry more text after the expected part.
  for (const auto &[code, text] : cases)
    EXPECT_EQ(qbtool::result_text(code).rfind(text, 0), 0u)
        << code << ": " << qbtool::result_text(code);
  // A caller's own explanation replaces the general meaning, here "device or resource busy"; the
  // number and the name stay.
  EXPECT_EQ(qbtool::result_text(-16, "board 0 is open and was not opened for sharing"),
            "-16 EBUSY: board 0 is open and was not opened for sharing");
}

} // namespace
