// The log file on POSIX: opened for appending, and moved above descriptor 2
// when the application started with one of 0, 1 or 2 closed, so that what
// the application then writes to them never lands in the log.
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include "os/os.h"

namespace {

constexpr int LOWEST_OWN_DESCRIPTOR = 3;

} // namespace

std::FILE *os_log_file_open(const char *path) {
  std::FILE *file = std::fopen(path, "a+");
  if (!file || fileno(file) >= LOWEST_OWN_DESCRIPTOR) return file;
  const int moved = fcntl(fileno(file), F_DUPFD, LOWEST_OWN_DESCRIPTOR);
  // Closing the stream gives the low descriptor back: closed, as the
  // application left it.
  std::fclose(file);
  if (moved < 0) return nullptr;
  file = fdopen(moved, "a+");
  if (!file) close(moved);
  return file;
}
