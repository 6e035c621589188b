// quillbeam panel, asked over HTTP as a browser would (the page itself is
// driven in Chromium by tests/panel): what it serves, to whom, and how it
// ends. Runs on both hosts; the Windows tool under Wine too.
#include <httplib.h>

#include <string>
#include <vector>

#include "tool.h"
#include "tool_fixture.h"

namespace {

using namespace qbtool_test;

// Starts the panel as a child process and talks to it over HTTP from inside run_tool's output
// hook, so each request is made while the child still runs. find_url takes the address, the port
// and the token's path out of the printed line; client and post build their requests from these.
// check_panel makes its checks inside the hook, while the other tests only stop the child or keep
// an answer there. The exit code and the collected output are judged once run_tool has returned.
// The hook is called again with more output, so it guards itself with a flag or a filled value.
struct panel_url {
  std::string base; // http://127.0.0.1:PORT
  std::string root; // /TOKEN
  int port = 0;
};

bool find_url(const std::string &out, panel_url *u) {
  std::smatch m;
  if (!std::regex_search(out, m,
                         std::regex("panel: (http://127\\.0\\.0\\.1:([0-9]+))(/[0-9a-f]{32})/\n")))
    return false;
  u->base = m[1];
  u->port = std::stoi(m[2]);
  u->root = m[3];
  return true;
}

// The host may differ from the one in the URL, which check_panel uses to try a second loopback
// address on the same port. The timeouts are in seconds and keep a silent panel from blocking the
// hook.
httplib::Client client(const panel_url &u, const char *host = "127.0.0.1") {
  httplib::Client c(host, u.port);
  c.set_connection_timeout(30);
  c.set_read_timeout(30);
  return c;
}

// Gives a JSON null when there is no answer or the status is not 200. Indexing a null yields null
// again, so the caller's comparisons fail as ordinary test failures and nothing is thrown.
json post(const panel_url &u, const std::string &path, const json &body) {
  // The Origin is the panel's own base, as a page served by it would send; a foreign one gets 403
  // in the cases of check_panel.
  auto res = client(u).Post((u.root + path).c_str(), {{"Origin", u.base}}, body.dump(),
                            "application/json");
  if (!res || res->status != 200) return nullptr;
  return json::parse(res->body, nullptr, false);
}

// The checks made while the panel runs; `watch input --count 1` on its input
// keeps it running until the last of them changes the input word.
void check_panel(const panel_url &u) {
  httplib::Client c = client(u);
  auto page = c.Get((u.root + "/").c_str());
  // A failed ASSERT leaves check_panel before its last request. The input word then stays as it
  // is, and the watch runs on until the hang guard ends the child.
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_HAS(page->body, re("<title>QUILLBEAM panel</title>"));
  EXPECT_EQ(page->get_header_value("Referrer-Policy"), "no-referrer");
  auto chart = c.Get((u.root + "/uPlot.iife.min.js").c_str());
  ASSERT_TRUE(chart);
  EXPECT_EQ(chart->status, 200);
  EXPECT_HAS(chart->get_header_value("Content-Type"), "javascript");

  auto state = c.Get((u.root + "/api/state").c_str());
  ASSERT_TRUE(state);
  json s = json::parse(state->body, nullptr, false);
  EXPECT_EQ(s["board"], 0);
  EXPECT_EQ(s["simulated"], true);
  EXPECT_EQ(s["location"], "01:04.0");
  // Still 0 because the panel was started with --still; without it the simulated lines move by
  // themselves.
  EXPECT_EQ(s["live"]["input"], 0);

  struct refused_case {
    const char *what;
    std::string path;
    httplib::Headers headers;
    bool post;
    int status;
  };
  std::string wrong_token = "/" + std::string(32, 'a');
  // The first four cases fail by their path. From the foreign Host on, the path holds the right
  // token, so the refusal can only come from the header or the content type.
  std::vector<refused_case> cases{
      {"no token", "/api/state", {}, false, 403},
      {"the page without its token", "/", {}, false, 403},
      {"a token of the same length that is not the panel's",
       wrong_token + "/api/state",
       {},
       false,
       403},
      {"the token as a prefix of a longer word", u.root + "x/api/state", {}, false, 403},
      {"a foreign Host", u.root + "/api/state", {{"Host", "quillbeam.example.com"}}, false, 403},
      {"a rebound name with the panel's port",
       u.root + "/api/state",
       {{"Host", "attacker.example:" + std::to_string(u.port)}},
       false,
       403},
      {"a foreign Origin", u.root + "/api/state", {{"Origin", "http://evil.example"}}, false, 403},
      {"a change from a foreign Origin",
       u.root + "/api/set",
       {{"Origin", "http://127.0.0.1:1"}},
       true,
       403},
      {"a change that is not JSON", u.root + "/api/set", {{"Origin", u.base}}, true, 415},
  };
  for (const refused_case &k : cases) {
    SCOPED_TRACE(k.what);
    // The body would set word-1c to 7. The proper change after the loop reports an old value of 0,
    // which shows that no case here was carried out. An expected 415 also selects the text/plain
    // body.
    httplib::Result r =
        k.post ? c.Post(k.path.c_str(), k.headers, R"({"setting":"word-1c","value":7})",
                        k.status == 415 ? "text/plain" : "application/json")
               : c.Get(k.path.c_str(), k.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_HAS(r->body, "refused");
  }

  // A change through the library, and the library's result when it refuses.
  json refused = post(u, "/api/set", {{"setting", "interval-ms"}, {"value", "2001"}});
  // 2001 is one past the setting's range of 0 to 2000. The library's refusal travels in an
  // ordinary 200 answer, since post would have given null for another status.
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["result"], -22);
  EXPECT_EQ(refused["text"], "-22 EINVAL: invalid argument");
  // The value may come as text, as here, or as a number, as for word-1c; the answer holds a number
  // either way.
  json made = post(u, "/api/set", {{"setting", "interval-ms"}, {"value", "9"}});
  EXPECT_EQ(made["ok"], true);
  EXPECT_EQ(made["value"], 9);
  json word = post(u, "/api/set", {{"setting", "word-1c"}, {"value", 7}});
  EXPECT_EQ(word["value"], 7) << "refused requests changed nothing";
  EXPECT_EQ(word["old"], 0) << "refused requests changed nothing";

  // Only the loopback address 127.0.0.1 listens: another address of the
  // loopback range finds nobody.
  auto other = client(u, "127.0.0.2").Get((u.root + "/api/state").c_str());
  // No connection and a refusal both pass; only a served state fails.
  EXPECT_FALSE(other && other->status == 200);

  // Has to come after the change of interval-ms: it ends the watch, and the next typed line reads
  // that setting at once.
  json input = post(u, "/api/sim", {{"action", "input"}, {"value", 0x1234}});
  EXPECT_EQ(input["ok"], true);
}

TEST_F(Tool, PanelServesTheTokenHoldersOnTheLoopbackAndRunsTypedLines) {
  run_options how;
  how.input = "watch input --count 1\nget interval-ms\nexit\n";
  bool checked = false;
  run_result r = run_tool(
      {"--sim", "panel", "--still"}, env(),
      [&](const stopper &, const std::string &out, const std::string &) {
        panel_url u;
        // The watch has read the word once when it has printed it.
        if (checked || !find_url(out, &u) || out.find("  input 0x0000\n") == std::string::npos)
          return;
        // Set before the checks, so that later output cannot start them a second time.
        checked = true;
        check_panel(u);
      },
      how);
  EXPECT_TRUE(checked) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_HAS(r.out,
             re("panel: board 0 (01:04.0, QUILLBEAM) on the simulated bus, opened shared\n"));
  EXPECT_HAS(r.out, "input 0x1234");     // the watch on the panel's board saw the page's change
  EXPECT_HAS(r.out, "interval-ms: 9\n"); // and the get reads what the page set
  EXPECT_HAS(r.err, re("quillbeam: panel: ended; board 0 (01:04.0, QUILLBEAM) closed\n"));
}

TEST_F(Tool, PanelEndsByCtrlCOrTheTerminalsCloseAndClosesTheBoard) {
  if (!CAN_STOP) GTEST_SKIP() << "no console control events under Wine";
  struct stop_case {
    stop_kind kind;
    const char *name;
  };
  for (const stop_case &k :
       {stop_case{stop_kind::ctrl_c, "Ctrl-C"}, stop_case{stop_kind::terminate, "SIGTERM"},
        stop_case{stop_kind::hangup, "SIGHUP"}}) {
    SCOPED_TRACE(k.name);
    run_options how;
    // Standard input stays open, so the end is the signal's work and not that of the typed lines
    // running out.
    how.keep_input_open = true;
    bool stopped = false; // once: a second Ctrl-C ends the tool the hard way
    run_result r = run_tool(
        {"--sim=quillbeam,quillbeam", "panel", "--still", "--board", "01:05.0"}, env(),
        [&](const stopper &stop, const std::string &out, const std::string &) {
          panel_url u;
          if (!stopped && find_url(out, &u)) {
            stopped = true;
            stop(k.kind);
          }
        },
        how);
    // A stop is an ordinary end for the panel, unlike the plain shell, which exits with
    // EXIT_CANCELLED.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_HAS(r.out, re("panel: board 1 (01:05.0, QUILLBEAM)"));
    EXPECT_HAS(r.err, re(std::string("quillbeam: panel: stopped by ") + k.name +
                         "; board 1 (01:05.0, QUILLBEAM) closed\n"));
  }
}

TEST_F(Tool, PanelSetsTheSimulatedBoardInMotionUnlessStill) {
  run_options how;
  how.input = "watch input --count 2\nexit\n";
  // Null until the state has been fetched, which is also the hook's guard; a request without an
  // answer leaves it null, and the next output tries again.
  json live;
  run_result r = run_tool(
      {"--sim", "panel"}, env(),
      [&](const stopper &, const std::string &out, const std::string &) {
        panel_url u;
        // Two steps of the walk seen: the monitor has had time to count.
        if (!live.is_null() || !find_url(out, &u) || lines_of(out).size() < 8) return;
        auto res = client(u).Get((u.root + "/api/state").c_str());
        if (res) live = json::parse(res->body, nullptr, false)["live"];
      },
      how);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_HAS(r.out, re("The simulated board is in motion"));
  EXPECT_HAS(r.out, "watched 2 changes in"); // the walk moved the lines
  ASSERT_TRUE(live.is_object()) << r.out;
  EXPECT_EQ(live["walk"], 4);
  EXPECT_EQ(live["monitor"]["running"], true);
  EXPECT_EQ(live["monitor"]["stimulus"], 50);
  // 0x1FFFF has the low 17 bits set and is the highest mask that --events takes.
  EXPECT_EQ(live["monitor"]["events"], 0x1FFFF);
}

TEST_F(Tool, PanelRefusesABoardItCannotShow) {
  struct bad_case {
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  };
  std::vector<bad_case> cases{
      {{"--sim", "panel", "--board", "09:09.0"},
       2,
       "no board of the library's 1 is at PCI location 09:09.0"},
      {{"--sim", "panel", "--board", "3"}, 1, "there is no board 3"},
      {{"--sim", "panel", "--port", "70000"}, 2, "--port takes 0 to 65535"},
  };
  for (const bad_case &k : cases) {
    // The fourth argument is the value that differs: the location, the index or the port.
    SCOPED_TRACE(k.args[3]);
    run_result r = run(k.args);
    EXPECT_EQ(r.exit_code, k.exit_code) << r.err;
    EXPECT_HAS(r.err, re(k.message));
    EXPECT_EQ(r.out.find("http://"), std::string::npos) << "no URL for a panel that did not start";
  }
}

} // namespace
