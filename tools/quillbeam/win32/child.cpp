// The demo's child process on Windows: the tool itself, run again with
// `demo --story`, in the same console and with the same environment (the
// log's variables included, so both name the same file).
#include <windows.h>

#include <cstdio>
#include <iostream>

#include "tool.h"

namespace qbtool {
namespace {

// Ctrl-C reaches every process of the console; the parent waits for the
// child, which stops its story and says so.
BOOL WINAPI wait_for_child(DWORD) {
  return TRUE;
}

std::string quoted(const std::string &arg) {
  return "\"" + arg + "\"";
}

} // namespace

int demo_child_run(const options &opt, const demo_options &d, std::string *child_json) {
  char exe[MAX_PATH + 1] = {};
  if (GetModuleFileNameA(nullptr, exe, MAX_PATH) == 0) return -1;
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.17g", d.rate);
  std::string line = quoted(exe) + (opt.json ? " --json" : "") + " --board " +
                     std::to_string(opt.board) +
                     (opt.sim_list.empty() ? "" : " " + quoted("--sim=" + opt.sim_list)) +
                     " demo --story --events " + std::to_string(d.events) + " --rate " + rate;

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (opt.json) {
    if (!CreatePipe(&read_end, &write_end, &sa, 0)) return -1;
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  }
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = opt.json ? write_end : GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  std::cout << std::flush;
  std::fflush(stdout);
  PROCESS_INFORMATION pi{};
  SetConsoleCtrlHandler(wait_for_child, TRUE);
  BOOL ok = CreateProcessA(exe, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  if (write_end) CloseHandle(write_end);
  if (!ok) {
    if (read_end) CloseHandle(read_end);
    return -1;
  }
  CloseHandle(pi.hThread);
  if (read_end) {
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(read_end, buf, sizeof buf, &got, nullptr) && got > 0)
      child_json->append(buf, got);
    CloseHandle(read_end);
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = EXIT_FAILURE_RESULT;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

} // namespace qbtool
