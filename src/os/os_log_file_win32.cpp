// The log file on Windows: opened for appending, and moved above C runtime
// descriptor 2 when the application started with one of 0, 1 or 2 closed,
// so that what the application then writes to them never lands in the log.
#include <cstdio>

#include <io.h>

#include "os/os.h"

namespace {

constexpr int LOWEST_OWN_DESCRIPTOR = 3;

// A duplicate of `fd` at LOWEST_OWN_DESCRIPTOR or above: the runtime hands
// out the lowest free descriptor, so the low ones still free are held while
// the duplicates climb past them, then given back. -1 on failure.
int _descriptor_above_2(int fd) {
  int held[LOWEST_OWN_DESCRIPTOR];
  int holding = 0;
  int moved = _dup(fd);
  while (moved >= 0 && moved < LOWEST_OWN_DESCRIPTOR && holding < LOWEST_OWN_DESCRIPTOR) {
    held[holding++] = moved;
    moved = _dup(fd);
  }
  for (int i = 0; i < holding; ++i)
    _close(held[i]);
  if (moved >= 0 && moved < LOWEST_OWN_DESCRIPTOR) {
    _close(moved);
    return -1;
  }
  return moved;
}

} // namespace

std::FILE *os_log_file_open(const char *path) {
  std::FILE *file = std::fopen(path, "a+");
  if (!file || _fileno(file) >= LOWEST_OWN_DESCRIPTOR) return file;
  const int moved = _descriptor_above_2(_fileno(file));
  std::fclose(file);
  if (moved < 0) return nullptr;
  file = _fdopen(moved, "a+");
  if (!file) _close(moved);
  return file;
}
