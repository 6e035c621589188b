// The host's services the tool needs, on POSIX systems.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "tool.h"

namespace qbtool {

// Wraps the POSIX calls behind the tool's clock, environment, folders, terminal checks and PCI
// lookup. The functions share no state of their own; host_start changes the process itself and
// belongs before other files are opened, or one of them could land on a closed standard
// descriptor.
std::tm local_time(std::time_t secs) {
  std::tm local{};
  localtime_r(&secs, &local);
  return local;
}

long process_id() {
  return static_cast<long>(getpid());
}

// A null value removes the variable; any other value, the empty string included, replaces what was
// there.
void set_env(const char *name, const char *value) {
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

// A relative XDG_STATE_HOME is passed over in favour of HOME. With neither usable the result is
// empty, which shell_input_start turns into a shell without a history file.
std::string state_dir() {
  const char *state = std::getenv("XDG_STATE_HOME");
  if (state && *state == '/') return std::string(state) + "/quillbeam";
  const char *home = std::getenv("HOME");
  if (home && *home) return std::string(home) + "/.local/state/quillbeam";
  return "";
}

std::string temp_dir() {
  const char *tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

std::string null_device() {
  return "/dev/null";
}

std::string scratch_log_file() {
  return temp_dir() + "/quillbeam_choice_" + std::to_string(getpid()) + ".txt";
}

bool stdout_is_terminal() {
  return isatty(STDOUT_FILENO) == 1;
}

bool stdin_is_terminal() {
  return isatty(STDIN_FILENO) == 1;
}

void host_start() {
  // Opened in order, each on the lowest free number: the closed one.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
      if (open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) < 0) break;
  // With the signal ignored, a write to a closed pipe fails with EPIPE instead of killing the
  // process, so output_finish can report it.
  std::signal(SIGPIPE, SIG_IGN);
}

std::string host_pci_match(const uint8_t *header) {
  // Identity (0x00-0x03), base addresses (0x10-0x27) and subsystem
  // (0x2C-0x2F); command and status change under a running device.
  auto same = [&](const char *other) {
    return std::memcmp(header, other, 4) == 0 &&
           std::memcmp(header + 0x10, other + 0x10, 24) == 0 &&
           std::memcmp(header + 0x2C, other + 0x2C, 4) == 0;
  };
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator("/sys/bus/pci/devices", ec)) {
    std::ifstream in(entry.path() / "config", std::ios::binary);
    char other[64] = {};
    // A config file that yields fewer than 64 bytes cannot be compared up to 0x2F and is skipped.
    if (!in.read(other, sizeof other)) continue;
    if (!same(other)) continue;
    std::string name = entry.path().filename().string(); // 0000:01:04.0
    return name.rfind("0000:", 0) == 0 ? name.substr(5) : name;
  }
  return "";
}

} // namespace qbtool
