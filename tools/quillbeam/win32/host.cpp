// The host's services the tool needs, on Windows.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <io.h>

#include "tool.h"

namespace qbtool {

std::tm local_time(std::time_t secs) {
  std::tm local{};
  localtime_s(&local, &secs);
  return local;
}

long process_id() {
  return static_cast<long>(GetCurrentProcessId());
}

// The library reads the process's environment block; the C runtime keeps a
// copy of its own for getenv. Both are set.
void set_env(const char *name, const char *value) {
  SetEnvironmentVariableA(name, value);
  _putenv_s(name, value ? value : "");
}

std::string state_dir() {
  const char *local = std::getenv("LOCALAPPDATA");
  return local && *local ? std::string(local) + "\\quillbeam" : "";
}

std::string temp_dir() {
  char path[MAX_PATH + 1] = {};
  DWORD n = GetTempPathA(sizeof path, path);
  if (n == 0 || n > MAX_PATH) return "";
  std::string dir = path;
  if (dir.size() > 3 && dir.back() == '\\') dir.pop_back();
  return dir;
}

std::string null_device() {
  return "NUL";
}

std::string scratch_log_file() {
  return "";
}

bool stdout_is_terminal() {
  return _isatty(_fileno(stdout)) != 0;
}

bool stdin_is_terminal() {
  return _isatty(_fileno(stdin)) != 0;
}

void host_start() {
  // A descriptor of 0-2 without a handle is opened on the null device, so
  // that no file opened later takes its number.
  for (int fd = 0; fd <= 2; ++fd) {
    if (_get_osfhandle(fd) >= 0) continue;
    int n = _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
    if (n >= 0 && n != fd) {
      _dup2(n, fd);
      _close(n);
    }
  }
}

std::string host_pci_match(const uint8_t *) {
  return ""; // no list of the system's PCI devices is read on Windows
}

} // namespace qbtool
