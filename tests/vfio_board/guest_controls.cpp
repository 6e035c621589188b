// The api suites in the guest: this library stands where the suites load
// the driver interface library. It hands the five exports and the library's
// own controls (fault plans, call counts) to the real library, loaded from
// /qb on the modelled board through vfio-pci, and plays the simulator's
// board controls through the host: an input word, a raised status bit, the
// control interrupt or a DMA done become requests on /dev/ttyS1, which the
// host turns into QMP property writes on the board; a peek (and the
// bridge's enables) is read by the host through the board's own decoding,
// configuration space from sysfs. The controls only the simulator has (its
// bus list, the abort source, its access record) answer -22: the cases
// that need them stay on the kernel model.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <dirent.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include "quillbeam/dil.h"
#include "quillbeam/sim.h"

namespace {

constexpr const char *REAL_LIBRARY = "/qb/libquillbeam_dil.so.2";
constexpr int NOT_HERE = -22;

void *library = nullptr;

void *real() {
  static void *loaded = [] {
    library = dlopen(REAL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!library) std::fprintf(stderr, "guest controls: %s\n", dlerror());
    return library;
  }();
  return loaded;
}

// A suite that unloads the library (each test does) unloads the real one
// with it, so that its process detach runs and the next load starts clean.
__attribute__((destructor)) void unload_the_real_library() {
  if (library) dlclose(library);
}

template <typename F> F real_symbol(const char *name) {
  void *l = real();
  return l ? reinterpret_cast<F>(dlsym(l, name)) : nullptr;
}

// One request to the host, its answer line in `answer`. The boards are qb0,
// qb1, ... on the host's side.
int ask_host_va(char *answer, std::size_t size, const char *format, va_list args) {
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  static int fd = open("/dev/ttyS1", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -5;
  char request[96];
  int n = std::vsnprintf(request, sizeof request - 1, format, args);
  request[n++] = '\n';
  if (write(fd, request, static_cast<std::size_t>(n)) != n) return -5;
  std::size_t used = 0;
  while (used + 1 < size) {
    if (read(fd, answer + used, 1) != 1) return -5;
    if (answer[used] == '\n') break;
    ++used;
  }
  answer[used] = 0;
  return std::strncmp(answer, "ok", 2) == 0 ? 0 : -5;
}

int ask_host_answer(char *answer, std::size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int result = ask_host_va(answer, size, format, args);
  va_end(args);
  return result;
}

int ask_host(const char *format, ...) {
  char answer[128];
  va_list args;
  va_start(args, format);
  int result = ask_host_va(answer, sizeof answer, format, args);
  va_end(args);
  return result;
}

// Board `dev`'s folder in sysfs: the boards in bus order, as the library
// numbers them.
std::string board_folder(int dev) {
  std::vector<std::string> boards;
  if (DIR *d = opendir("/sys/bus/pci/devices")) {
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string at = std::string("/sys/bus/pci/devices/") + e->d_name;
      char ids[32] = "";
      FILE *f = std::fopen((at + "/vendor").c_str(), "r");
      if (!f) continue;
      bool plx = std::fgets(ids, sizeof ids, f) && std::strncmp(ids, "0x10b5", 6) == 0;
      std::fclose(f);
      if (plx) boards.push_back(at);
    }
    closedir(d);
  }
  std::sort(boards.begin(), boards.end());
  if (dev < 0 || dev >= static_cast<int>(boards.size())) return {};
  return boards[static_cast<std::size_t>(dev)];
}

// The guest-physical start of the board's BAR.
bool bar_address(int dev, int bar, unsigned long long *start) {
  std::string folder = board_folder(dev);
  if (folder.empty()) return false;
  FILE *f = std::fopen((folder + "/resource").c_str(), "r");
  if (!f) return false;
  char line[128];
  bool found = false;
  for (int i = 0; i <= bar && std::fgets(line, sizeof line, f); ++i)
    if (i == bar) found = std::sscanf(line, "%llx", start) == 1;
  std::fclose(f);
  return found;
}

// The library is to use the board through vfio-pci, whatever the suite's
// fixture asks of QUILLBEAM_PLX.
__attribute__((constructor)) void use_the_board() {
  setenv("QUILLBEAM_PLX", "vfio", 1);
}

} // namespace

#define FORWARD(name, type, call)                                                                  \
  static auto fn = real_symbol<type>(#name);                                                       \
  return fn ? call : -19

extern "C" {

QUILLBEAM_API int QUILLBEAM_CALL quillbeam_dil_init(void) {
  setenv("QUILLBEAM_PLX", "vfio", 1);
  FORWARD(quillbeam_dil_init, int (*)(), fn());
}
QUILLBEAM_API int QUILLBEAM_CALL quillbeam_dil_open(int index, int share, void *arg) {
  FORWARD(quillbeam_dil_open, int (*)(int, int, void *), fn(index, share, arg));
}
QUILLBEAM_API int QUILLBEAM_CALL quillbeam_dil_ioctl(int handle, uint32_t command, void *arg) {
  FORWARD(quillbeam_dil_ioctl, int (*)(int, uint32_t, void *), fn(handle, command, arg));
}
QUILLBEAM_API int QUILLBEAM_CALL quillbeam_dil_read(int handle, void *buffer, uint32_t count) {
  FORWARD(quillbeam_dil_read, int (*)(int, void *, uint32_t), fn(handle, buffer, count));
}
QUILLBEAM_API int QUILLBEAM_CALL quillbeam_dil_close(int handle) {
  FORWARD(quillbeam_dil_close, int (*)(int), fn(handle));
}
QUILLBEAM_API int QUILLBEAM_CALL quillbeam_sim_fail(const char *operation, int nth, int count,
                                                    int status) {
  FORWARD(quillbeam_sim_fail, int (*)(const char *, int, int, int),
          fn(operation, nth, count, status));
}
QUILLBEAM_API int QUILLBEAM_CALL quillbeam_sim_calls(const char *operation) {
  FORWARD(quillbeam_sim_calls, int (*)(const char *), fn(operation));
}

// The guest has one board unless the topology gives more: only the default
// bus (one QUILLBEAM board) is the board's.
QUILLBEAM_API int QUILLBEAM_CALL quillbeam_sim_configure(const char *list) {
  return !list || !*list || std::strcmp(list, "quillbeam") == 0 ? 0 : NOT_HERE;
}
QUILLBEAM_API void QUILLBEAM_CALL quillbeam_sim_set_api_version(int, int, int) {}
QUILLBEAM_API int QUILLBEAM_CALL quillbeam_sim_set_input(int dev, unsigned word) {
  return ask_host("input qb%d 0x%x", dev, word & 0xFFFF);
}
QUILLBEAM_API int QUILLBEAM_CALL quillbeam_sim_raise_status(int dev, unsigned bits) {
  return ask_host("raise qb%d 0x%x", dev, bits & 0xFFFF);
}
QUILLBEAM_API int QUILLBEAM_CALL quillbeam_sim_raise_ctrl(int dev) {
  return ask_host("ctrl-irq qb%d", dev);
}
QUILLBEAM_API int QUILLBEAM_CALL quillbeam_sim_raise_dma(int dev, int channel) {
  if (channel != 0 && channel != 1) return NOT_HERE;
  return ask_host("dma qb%d %d", dev, channel);
}
QUILLBEAM_API int QUILLBEAM_CALL quillbeam_sim_raise_abort(int) {
  return NOT_HERE;
}
// A register as the board holds it, read by the host through the guest's
// physical address of the BAR (sysfs gives it), past the library.
QUILLBEAM_API int QUILLBEAM_CALL quillbeam_sim_peek(int dev, int bar, unsigned offset, int width,
                                                    unsigned *value) {
  if (!value || bar < 0 || bar > 6 || (width != 1 && width != 2 && width != 4)) return NOT_HERE;
  if (bar == 6) {
    // Configuration space, as the kernel reads it.
    std::string folder = board_folder(dev);
    int fd = folder.empty() ? -1 : open((folder + "/config").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return NOT_HERE;
    unsigned read_value = 0;
    bool got = pread(fd, &read_value, static_cast<std::size_t>(width), offset) == width;
    close(fd);
    if (!got) return -5;
    *value = read_value;
    return 0;
  }
  unsigned long long start = 0;
  if (!bar_address(dev, bar, &start) || start == 0) return NOT_HERE;
  char answer[128];
  if (ask_host_answer(answer, sizeof answer, "peek 0x%llx %d", start + offset, width) != 0)
    return -5;
  *value = static_cast<unsigned>(std::strtoul(answer + 3, nullptr, 0));
  return 0;
}
// The bridge's enables, read from INTCSR as the board holds it, in the
// layout of the interrupt-source record's flag byte.
QUILLBEAM_API int QUILLBEAM_CALL quillbeam_sim_bridge_sources(int dev, unsigned *enabled) {
  unsigned intcsr = 0;
  if (!enabled) return NOT_HERE;
  int result = quillbeam_sim_peek(dev, 0, 0x68, 4, &intcsr);
  if (result != 0) return result;
  constexpr struct {
    unsigned intcsr, flag;
  } bits[] = {
      {1u << 8, 0x01}, {1u << 10, 0x02}, {1u << 11, 0x04}, {1u << 18, 0x10}, {1u << 19, 0x20}};
  *enabled = 0;
  for (const auto &b : bits)
    if (intcsr & b.intcsr) *enabled |= b.flag;
  return 0;
}
QUILLBEAM_API int QUILLBEAM_CALL quillbeam_sim_trace(int, quillbeam_sim_access *, int) {
  return NOT_HERE;
}
QUILLBEAM_API int QUILLBEAM_CALL quillbeam_sim_record(int, int) {
  return 0;
}

} // extern "C"
