// The tool's list of commands against what meets the user: the help, the
// completion, the manual page. The rows are read from the tool's own list.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "command_list.h"
#include "support/deadline.h"
#include "tool_fixture.h"

namespace {

using namespace qbtool_test;

// Each check compares a different surface of the tool with the same rows: the help is read by
// running the tool once per command, the manual page is read from the source folder, and the
// completion script runs in bash. The rows expand from the tool's command list at compile time, so
// a command added there is checked here without an edit to these tests. Multi-word commands are
// split into arguments before they are run. The options looked up in the manual page are the ones
// the tool's help printed.
struct row {
  std::string words, summary, args;
  bool group, in_shell;
};

// The rows compare the list's WHERE column with these, so they have to be declared before the list
// is expanded.
enum { QB_ANYWHERE, QB_NOT_IN_SHELL, QB_GROUP };

// The trailing comma turns the expansion into an initializer list. QB_NOT_IN_SHELL gives group
// false and in_shell false; QB_GROUP gives true and true.
#define QB_TEST_ROW(ID, WORDS, SUMMARY, ARGS, WHERE)                                               \
  row{WORDS, SUMMARY, ARGS, (WHERE) == QB_GROUP, (WHERE) != QB_NOT_IN_SHELL},
const std::vector<row> rows{QB_COMMAND_LIST(QB_TEST_ROW)};
#undef QB_TEST_ROW

// A file that cannot be opened gives an empty string, so the caller's pattern check is what fails.
std::string file_text(const std::string &path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::vector<std::string> globals{"--sim",       "--board", "--json",
                                       "--exclusive", "--log",   "--no-log"};

std::vector<std::string> words_of(const std::string &text) {
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = text.find_first_not_of(' ', at)) != std::string::npos) {
    // For the last word `end` is npos: substr stops at the end of the text, and the next search
    // from npos ends the loop. "reg write" gives "reg" and "write".
    size_t end = text.find(' ', at);
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

// The options a command's help lists ("--count", ...), global ones included.
std::vector<std::string> help_options(const std::string &help) {
  std::vector<std::string> out;
  // The name must follow a line break and two spaces, so an option mentioned in running text is
  // not taken. "-h,--help" gives "--help", from the second group.
  std::regex option("\n  (-h,)?(--[a-z-]+)");
  for (auto it = std::sregex_iterator(help.begin(), help.end(), option);
       it != std::sregex_iterator(); ++it)
    out.push_back((*it)[2]);
  return out;
}

TEST_F(Tool, EveryCommandOfTheListHasItsHelpWithItsOwnAndTheGlobalOptions) {
  run_result top = run({"--help"});
  ASSERT_EQ(top.exit_code, 0);
  for (const row &r : rows) {
    // The top help is searched for one-word commands only; the others are reached through their
    // own --help.
    if (r.words.find(' ') == std::string::npos) {
      EXPECT_HAS(top.out, "\n  " + r.words + " +" + re(r.summary) + "\n");
    }
    std::vector<std::string> args = words_of(r.words);
    args.push_back("--help");
    run_result h = run(args);
    EXPECT_EQ(h.exit_code, 0) << r.words;
    EXPECT_HAS(h.out, "^" + re(r.summary) + "\n");
    EXPECT_HAS(h.out, "\nGlobal options, before or after the command:\n");
    std::vector<std::string> shown = help_options(h.out);
    for (const std::string &g : globals)
      EXPECT_NE(std::find(shown.begin(), shown.end(), g), shown.end()) << r.words << ": " << g;
  }
  // A command's own options, beside the global ones.
  run_result h = run({"monitor", "--help"});
  // The space after the name keeps a longer option with the same beginning from passing for this
  // one.
  for (const char *o : {"--irq", "--events", "--count", "--seconds", "--stimulus", "--no-enable"})
    EXPECT_HAS(h.out, "\n  " + std::string(o) + " ");
}

TEST_F(Tool, TheManualPageHasEveryCommandAndEveryOption) {
  std::string page = file_text(QB_TOOL_SOURCE_DIR "/quillbeam.1");
  EXPECT_HAS(page, "^\\.TH QUILLBEAM 1 ");
  for (const row &r : rows) {
    if (r.group) continue;
    // The name must end at a space, a quote or a line break, so "reg" is not satisfied by the
    // entry of "regs".
    EXPECT_HAS(page, "\n\\.TP\n\\.BI? \"?" + r.words + "[ \"\n]") << r.words;
    std::vector<std::string> args = words_of(r.words);
    args.push_back("--help");
    for (const std::string &o : help_options(run(args).out)) {
      // The page writes each hyphen as a backslash and a hyphen, and the pattern has to escape
      // that backslash. "--no-log" therefore looks for \-\-no\-log.
      std::string man = "\\\\-\\\\-" + std::regex_replace(o.substr(2), std::regex("-"), "\\\\-");
      EXPECT_HAS(page, man) << r.words << " " << o;
    }
  }
}

// The completion script, sourced into bash, run at the word the line ends
// in; its answers as bash gives them.
std::string complete(const std::vector<std::vector<std::string>> &lines) {
  // complete_at makes its last argument the word being completed: the tool, "set" and "" give
  // COMP_CWORD 2, the empty word. Each call prints one line, even with no answers.
  std::string script = "source " QB_TOOL_SOURCE_DIR "/quillbeam.bash-completion; "
                       "complete_at() { COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _quillbeam; "
                       "echo \"${COMPREPLY[*]}\"; }; ";
  for (const std::vector<std::string> &line : lines) {
    script += "complete_at " QB_TOOL_EXE;
    // The double quotes keep an empty word as a word of its own. The whole script sits in single
    // quotes for bash -c, so a word here must hold no quote of either kind.
    for (const std::string &w : line)
      script += " \"" + w + "\"";
    script += "; ";
  }
  std::string out;
  FILE *p = popen(("bash -c '" + script + "'").c_str(), "r");
  if (!p) return "popen failed";
  qbtest::deadline d("the completion script's answers", std::chrono::seconds(60));
  char buf[512];
  while (std::fgets(buf, sizeof buf, p))
    out += buf;
  pclose(p);
  return out;
}

TEST_F(Tool, TheCompletionOffersWhatTheListAndTheBusHold) {
  if (ON_WINDOWS) GTEST_SKIP() << "the completion runs in bash";
  std::string top;
  // The expected order is the list's own, joined by single spaces as bash joins the answers.
  for (const row &r : rows)
    if (r.words.find(' ') == std::string::npos) top += (top.empty() ? "" : " ") + r.words;
  std::string all_globals = "--sim --board --json --exclusive --log --no-log --version --help";
  std::vector<std::string> got = lines_of(complete({
      {""},
      {"re"},
      {"--board", "0", "get", "interval-"},
      {"set", ""},
      {"reg", "write", ""},
      {"reg", "read", "cfg-v"},
      {"reg", "write", "cfg-v"},
      {"watch", ""},
      {"--sim=quillbeam,quillbeam,pci:8086:100e,quillbeam", "--board", ""},
      {"--sim", "=", "quillbeam,quillbeam", "get", "--board", ""},
      {"--sim", "--board", ""},
      {"monitor", "--c"},
  }));
  // Twelve lines went in, so twelve must come back before any is indexed; the answer at an index
  // belongs to the line at that index.
  ASSERT_EQ(got.size(), 12u);
  EXPECT_EQ(got[0], top + " " + all_globals);
  EXPECT_EQ(got[1], "regs reg");
  EXPECT_EQ(got[2], "interval-count interval-ms interval-us");
  EXPECT_EQ(got[3], "interval-count interval-ms interval-us irq-enable ctrl-bit7 word-0c "
                    "word-14 word-1c " +
                        all_globals)
      << "input is read only";
  EXPECT_EQ(got[4], "ctrl irq-status word-0c irq-enable word-14 interval word-1c " + all_globals)
      << "only the registers a write can change";
  EXPECT_EQ(got[5], "cfg-vendor");
  EXPECT_EQ(got[6], "");
  EXPECT_EQ(got[7], "input " + all_globals);
  // The bus on the line has four devices, but pci:8086:100e takes no board index, so three remain.
  EXPECT_EQ(got[8], "0 1 2") << "the board indexes of the bus on the line";
  EXPECT_EQ(got[9], "0 1") << "bash cuts --sim=LIST at the '='";
  // Here --sim is followed by another option and has no list; the bus then holds one board.
  EXPECT_EQ(got[10], "0");
  EXPECT_EQ(got[11], "--count");

  // After --log, the files of the folder.
  std::ofstream(join(dir, "quillbeam-log.txt")) << "x";
  // The file must exist before bash runs, as the answer is its full path.
  EXPECT_EQ(complete({{"--log", join(dir, "quillbeam-l")}}), join(dir, "quillbeam-log.txt") + "\n");
}

} // namespace
