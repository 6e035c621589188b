// Runs quillbeam.exe as a child process on Windows (under Wine, too) and
// collects what it prints.
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "support/deadline.h"
#include "support/start_process.h"
#include "tool_fixture.h"
#include "tool_run.h"

namespace qbtool_test {
namespace {

// The build names the tool by its host path; Wine's Z: drive is the host's root.
std::string windows_path(std::string path) {
  // "/tmp/a" becomes "Z:\tmp\a", and a relative path only has its slashes turned. An empty path
  // stays empty, which run_tool relies on to mean no working directory of its own.
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  for (char &c : path)
    if (c == '/') c = '\\';
  return path;
}

// Drains one pipe on its own thread, so the tool can't stall on a full pipe. The thread keeps
// `this`, so a started reader must stay in place until it is joined; both readers share one lock.
struct reader {
  HANDLE pipe = nullptr;
  std::string *text = nullptr;
  std::mutex *lock = nullptr;
  std::thread thread;
  void start() {
    thread = std::thread([this] {
      char buf[4096];
      DWORD got = 0;
      // The loop ends when the last write end of the pipe is closed, as ReadFile then fails.
      while (ReadFile(pipe, buf, sizeof buf, &got, nullptr) && got > 0) {
        std::lock_guard<std::mutex> g(*lock);
        text->append(buf, got);
      }
    });
  }
};

bool name_given(const char *entry, const std::vector<std::string> &env) {
  for (const std::string &g : env) {
    // The compared length takes in the '=', so "PATH=x" matches "Path=y" but not "PATHEXT=z".
    size_t eq = g.find('=') + 1;
    if (_strnicmp(entry, g.c_str(), eq) == 0) return true;
  }
  return false;
}

// Text-mode output ends its lines with CR LF; the suite compares LF.
std::string unix_lines(std::string text) {
  std::string out;
  // "a\r\nb" gives "a\nb"; a CR with no LF after it is kept, even at the end of the text.
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

} // namespace

run_result run_tool(const std::vector<std::string> &args, const std::vector<std::string> &env,
                    const output_hook &hook, const run_options &how) {
  run_result res;
  std::string exe = windows_path(QB_TOOL_EXE);
  std::string line = "\"" + exe + "\"";
  for (const std::string &a : args)
    line += " \"" + a + "\"";

  // The child's environment is the parent's without the tool's own settings and without names that
  // env gives anew. Each entry ends in a NUL, and one more NUL closes the block.
  std::string block;
  char *strings = GetEnvironmentStringsA();
  for (char *e = strings; *e; e += std::strlen(e) + 1)
    if (_strnicmp(e, "QUILLBEAM_", 10) != 0 && _strnicmp(e, "XDG_STATE_HOME=", 15) != 0 &&
        !name_given(e, env))
      block += std::string(e) + '\0';
  FreeEnvironmentStringsA(strings);
  for (const std::string &e : env)
    block += e + '\0';
  block += '\0';

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out_r, out_w, err_r, err_w, in_r, in_w;
  if (!CreatePipe(&out_r, &out_w, &sa, 0) || !CreatePipe(&err_r, &err_w, &sa, 0) ||
      !CreatePipe(&in_r, &in_w, &sa, 0))
    return res;
  // The parent's ends must not be inherited: a child holding in_w would never see its own input
  // end.
  for (HANDLE h : {out_r, err_r, in_w})
    SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  // With no read end left, the tool's writes to stdout fail; the null handle also keeps the first
  // reader from starting.
  if (how.close_stdout) {
    CloseHandle(out_r);
    out_r = nullptr;
  }
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in_r;
  si.hStdOutput = out_w;
  si.hStdError = err_w;
  PROCESS_INFORMATION pi{};
  std::string cwd = windows_path(how.cwd);
  // A group of its own, so that a Ctrl-Break reaches the tool alone.
  BOOL ok = qbtest::start_process(exe.c_str(), line.data(), TRUE, CREATE_NEW_PROCESS_GROUP,
                                  block.data(), cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
  // The parent's copies of the child's ends have to go, or the readers would never see their pipes
  // end.
  CloseHandle(out_w);
  CloseHandle(err_w);
  CloseHandle(in_r);
  if (!ok) {
    res.err = "CreateProcess failed: " + std::to_string(GetLastError());
    if (out_r) CloseHandle(out_r);
    CloseHandle(err_r);
    CloseHandle(in_w);
    return res;
  }
  res.pid = static_cast<long>(pi.dwProcessId);
  CloseHandle(pi.hThread);
  DWORD put = 0;
  if (!how.input.empty())
    WriteFile(in_w, how.input.data(), static_cast<DWORD>(how.input.size()), &put, nullptr);
  if (!how.keep_input_open) CloseHandle(in_w);

  std::mutex lock;
  std::string out, err;
  reader readers[2];
  readers[0].pipe = out_r;
  readers[0].text = &out;
  readers[1].pipe = err_r;
  readers[1].text = &err;
  for (reader &r : readers) {
    r.lock = &lock;
    if (r.pipe) r.start();
  }
  DWORD group = pi.dwProcessId;
  // The new group's id is the process id. Ctrl-C is sent as Ctrl-Break because
  // CREATE_NEW_PROCESS_GROUP turns Ctrl-C off in that group.
  stopper stop = [group](stop_kind k) {
    GenerateConsoleCtrlEvent(k == stop_kind::ctrl_c ? CTRL_BREAK_EVENT : CTRL_CLOSE_EVENT, group);
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(how.guard_seconds);
  size_t seen = 0;
  for (;;) {
    DWORD w = WaitForSingleObject(pi.hProcess, 10);
    std::string o, e;
    {
      std::lock_guard<std::mutex> g(lock);
      o = out;
      e = err;
    }
    // The hook gets the whole text so far, not just the new part, and runs outside the lock so
    // that the readers go on meanwhile.
    if (hook && o.size() + e.size() != seen) {
      seen = o.size() + e.size();
      hook(stop, unix_lines(o), unix_lines(e));
    }
    if (w == WAIT_OBJECT_0) break;
    if (std::chrono::steady_clock::now() > deadline) {
      res.hung = true;
      TerminateProcess(pi.hProcess, 255);
      qbtest::within("the hung tool's process to end once terminated", std::chrono::seconds(10),
                     [&] { WaitForSingleObject(pi.hProcess, INFINITE); });
      break;
    }
  }
  // Once joined, the readers no longer touch out and err, so these are read below without the
  // lock.
  qbtest::within("the readers of the tool's output to end", std::chrono::seconds(10), [&] {
    for (reader &r : readers)
      if (r.thread.joinable()) r.thread.join();
  });
  if (out_r) CloseHandle(out_r);
  CloseHandle(err_r);
  if (how.keep_input_open) CloseHandle(in_w);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  res.exit_code = res.hung ? -1 : static_cast<int>(code);
  res.out = unix_lines(out);
  res.err = unix_lines(err);
  return res;
}

std::string Tool::make_temp_dir(std::string &pattern) {
  // pattern ends in XXXXXX: a name of the process id and a counter.
  static int n = 0;
  // The counter moves on after a failed try too, so a name already taken is not tried again. The
  // pattern changes only on success.
  for (int tries = 0; tries < 100; ++tries) {
    std::string name = pattern.substr(0, pattern.size() - 6) +
                       std::to_string(GetCurrentProcessId()) + "_" + std::to_string(n++);
    if (CreateDirectoryA(name.c_str(), nullptr)) {
      pattern = name;
      return name;
    }
  }
  return "";
}

} // namespace qbtool_test
