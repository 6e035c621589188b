// Random input at the exports: each input is a bus and a sequence of calls
// (opens of any index, commands with valid, stale and garbage handles and
// random records, reads, closes, the simulator's raises and failures, waits
// capped at a few milliseconds). After every call the access record must
// show no register access outside a board's regions. Each input starts on a
// fresh bus and ends with the library unloaded.
//
// Input: byte 0 picks the bus; then one call per step, its first byte the
// call and the bytes after it its arguments (zeros past the end).
//
// The same fuzzer runs over each backend's layer beneath (fuzz_hardware.h):
// the simulated bus itself, the vfio-pci port over the kernel model, and the
// SDK binding over the stand-in for the SDK's library. Over the kernel model
// a step may also ask the model for an odd but legal answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <unistd.h>

#include "dil/dil.h"
#include "fuzz_hardware.h"
#include "quillbeam/dil.h"

namespace {

const fuzz_hardware *hw = nullptr;

struct reader {
  const std::uint8_t *data;
  std::size_t size;
  std::size_t at = 0;
  bool more() const { return at < size; }
  std::uint8_t u8() { return at < size ? data[at++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | u8() << 8); }
  std::uint32_t u32() {
    return static_cast<std::uint32_t>(u16() | static_cast<std::uint32_t>(u16()) << 16);
  }
  void bytes(void *out, std::size_t n) {
    auto *o = static_cast<std::uint8_t *>(out);
    for (std::size_t i = 0; i < n; ++i)
      o[i] = u8();
  }
};

const char *const BUSES[] = {"quillbeam", "quillbeam,quillbeam", "pci:10b5:9056,quillbeam", ""};
constexpr int BUS_COUNT = 4;

const std::uint32_t WORDS[] = {
    QUILLBEAM_IOCTL_REG_READ,    QUILLBEAM_IOCTL_REG_WRITE,   QUILLBEAM_IOCTL_REG_MOD,
    QUILLBEAM_IOCTL_QUERY,       QUILLBEAM_IOCTL_INITIALIZE,  QUILLBEAM_IOCTL_INTERVAL_COUNT,
    QUILLBEAM_IOCTL_WORD_14,     QUILLBEAM_IOCTL_INTERVAL_MS, QUILLBEAM_IOCTL_INTERVAL_US,
    QUILLBEAM_IOCTL_IRQ_ENABLE,  QUILLBEAM_IOCTL_CTRL_BIT7,   QUILLBEAM_IOCTL_INPUT_READ,
    QUILLBEAM_IOCTL_WORD_0C,     QUILLBEAM_IOCTL_WORD_1C,     QUILLBEAM_IOCTL_WAIT_EVENT,
    QUILLBEAM_IOCTL_WAIT_CANCEL, QUILLBEAM_IOCTL_WAIT_STATUS,
};
constexpr int WORD_COUNT = sizeof WORDS / sizeof WORDS[0];
static_assert(WORD_COUNT == QUILLBEAM_IOCTL_COUNT);

// PLX operations a step may make fail once. The notification's own
// operations are left out: their failures cost bounded waits of seconds.
const char *const FAILABLE[] = {
    "PlxPci_ApiVersion",      "PlxPci_DeviceFind",       "PlxPci_DeviceOpen",
    "PlxPci_DeviceClose",     "PlxPci_PciBarProperties", "PlxPci_PciBarMap",
    "PlxPci_PciBarUnmap",     "PlxPci_PciRegisterRead",  "PlxPci_PciRegisterWrite",
    "PlxPci_InterruptEnable", "PlxPci_InterruptDisable", "PlxPci_NotificationRegisterFor",
};
constexpr int FAILABLE_COUNT = sizeof FAILABLE / sizeof FAILABLE[0];

// The QUILLBEAM model's regions: BAR0 512 bytes (the bridge), BAR1 I/O 256,
// BAR2 256 (the board's registers); no others.
constexpr std::uint32_t REGION_SIZE[6] = {512, 256, 256, 0, 0, 0};
constexpr int MAX_DEVICES = 2;
constexpr int MAX_STEPS = 64;

[[noreturn]] void fault() {
  __builtin_trap();
}

// Every recorded register access lies inside a region of its device.
void check_accesses() {
  static quillbeam_sim_access seen[4096];
  for (int dev = 0; dev < MAX_DEVICES; ++dev) {
    int n;
    while ((n = hw->trace(dev, seen, 4096)) > 0) {
      for (int i = 0; i < n; ++i) {
        const quillbeam_sim_access &a = seen[i];
        if (a.bar < 0 || a.bar > 5) fault();
        if (a.width != 1 && a.width != 2 && a.width != 4) fault();
        if (a.offset + static_cast<unsigned>(a.width) > REGION_SIZE[a.bar]) fault();
      }
      if (n < 4096) break;
    }
  }
  if (hw->misused && hw->misused()) fault();
}

// Persistent runs keep the library loaded with both boards held open (a
// shared open each), so that an input's own opens and closes do not start
// and stop a notification thread every time; each input ends with the
// state put back: boards held once, waits cancelled, faults cleared,
// registers initialised. One input in eight runs on a fresh load instead,
// and reaches the first open and last close, the load and the unload.
bool persistent = false;
bool held_loaded = false;
int open_count[MAX_DEVICES];

int board_of(int handle) {
  for (int b = 0; b < MAX_DEVICES; ++b)
    if (handle == QUILLBEAM_BOARD_HANDLE(b)) return b;
  return -1;
}

int handle_of(reader &in) {
  const std::uint8_t pick = in.u8();
  switch (pick % 6) {
  case 0:
    return QUILLBEAM_BOARD_HANDLE(0);
  case 1:
    return QUILLBEAM_BOARD_HANDLE(1);
  case 2:
    return QUILLBEAM_INFO_HANDLE;
  case 3:
    return QUILLBEAM_BOARD_HANDLE(pick >> 4); // often a board not there
  case 4:
    return static_cast<int>(0xCF07u | (static_cast<std::uint32_t>(pick) << 12)); // near misses
  default:
    return static_cast<int>(in.u32());
  }
}

std::uint32_t word_of(reader &in) {
  const std::uint8_t pick = in.u8();
  if (pick < 0xC0) {
    std::uint32_t word = WORDS[pick % WORD_COUNT];
    // The copy bits are the caller's: flip them now and then.
    if (pick & 0x80) word ^= (static_cast<std::uint32_t>(pick & 0x3) << 25);
    return word;
  }
  return in.u32();
}

// A wait may block for a millisecond or two: the fuzzer runs millions.
void cap_wait(std::uint32_t word, unsigned char *record) {
  if (QUILLBEAM_IOCTL_NUMBER_OF(word) != 14) return;
  std::uint32_t limit;
  std::memcpy(&limit, record + 20, sizeof limit);
  limit = 1 + limit % 2;
  std::memcpy(record + 20, &limit, sizeof limit);
}

void step(reader &in) {
  static int token = 0;
  alignas(8) static unsigned char record[512];
  static char text[4096];
  // A build with quirks beneath has one kind of step more; the others keep
  // their numbers, and the seeds their meaning on the simulated bus.
  switch (in.u8() % (hw->quirk ? 11 : 10)) {
  case 0:
    quillbeam_dil_init();
    break;
  case 1: {
    const std::uint8_t pick = in.u8();
    const int index = pick & 0x80 ? static_cast<std::int8_t>(in.u8()) : (pick & 0x3) - 1;
    const int h = quillbeam_dil_open(index, pick >> 2 & 1, pick & 0x40 ? nullptr : &token);
    if (h > 0 && board_of(h) >= 0) ++open_count[board_of(h)];
    break;
  }
  case 2: {
    const int handle = handle_of(in);
    const std::uint32_t word = word_of(in);
    std::memset(record, 0, sizeof record);
    in.bytes(record, 32);
    cap_wait(word, record);
    quillbeam_dil_ioctl(handle, word, in.u8() == 0xFF ? nullptr : record);
    break;
  }
  case 3: {
    const int handle = handle_of(in);
    const std::uint32_t count = in.u16() % (sizeof text + 1);
    quillbeam_dil_read(handle, in.u8() == 0xFF ? nullptr : text, count);
    break;
  }
  case 4: {
    const int h = handle_of(in);
    if (quillbeam_dil_close(h) == 0 && board_of(h) >= 0 && open_count[board_of(h)] > 0)
      --open_count[board_of(h)];
    break;
  }
  case 5: {
    const int dev = in.u8() % MAX_DEVICES;
    hw->raise_status(dev, in.u16());
    break;
  }
  case 6: {
    const std::uint8_t pick = in.u8();
    const int dev = pick & 1;
    switch (pick >> 1 & 3) {
    case 0:
      hw->raise_ctrl(dev);
      break;
    case 1:
      hw->raise_abort(dev);
      break;
    case 2:
      hw->raise_dma(dev, static_cast<int>(pick >> 3 & 3) - 1);
      break;
    default:
      hw->set_input(dev, in.u16());
      break;
    }
    break;
  }
  case 7: {
    // A wait that an event raised before it may end, or that expires; one
    // time in four, for the millisecond it costs. Otherwise a status read
    // with the same masks.
    wait_rec w{};
    const std::uint8_t pick = in.u8();
    w.irq_events = pick & 0x3F;
    w.board_events = in.u16();
    w.timeout_ms = 1;
    quillbeam_dil_ioctl(QUILLBEAM_BOARD_HANDLE(pick >> 7),
                        pick & 0x40 ? QUILLBEAM_IOCTL_WAIT_STATUS : QUILLBEAM_IOCTL_WAIT_EVENT, &w);
    break;
  }
  case 8: {
    const std::uint8_t pick = in.u8();
    quillbeam_sim_fail(FAILABLE[pick % FAILABLE_COUNT], 1 + (pick >> 4 & 3), 1,
                       pick & 0x40 ? static_cast<int>(in.u16()) : 513);
    break;
  }
  case 10: {
    const std::uint8_t pick = in.u8();
    hw->quirk(pick, in.u16());
    break;
  }
  default: {
    wait_rec w{};
    w.irq_events = 0xFFFFFFFFu;
    w.board_events = 0xFFFFFFFFu;
    w.spare_events_1 = 0xFFFFFFFFu;
    w.spare_events_2 = 0xFFFFFFFFu;
    quillbeam_dil_ioctl(handle_of(in), QUILLBEAM_IOCTL_WAIT_CANCEL, &w);
    break;
  }
  }
}

// Threads of this process. A notification thread has signalled its end
// before it leaves for good; the leak check after an input must not find it
// half gone, with its own records reachable from nowhere else.
int thread_count() {
  int count = 0;
  if (DIR *tasks = opendir("/proc/self/task")) {
    while (const dirent *entry = readdir(tasks))
      if (entry->d_name[0] != '.') ++count;
    closedir(tasks);
  }
  return count;
}

void threads_settle(int expected) {
  for (int i = 0; i < 2000 && thread_count() > expected; ++i)
    usleep(100);
}

void faults_clear() {
  for (const char *op : FAILABLE)
    quillbeam_sim_fail(op, 1, 0, 512);
}

// Loads one board's bus and holds both boards open; false when it fails
// (a fault of the library: nothing is failed here).
bool hold_start() {
  if (hw->configure(BUSES[1]) != 0 || quillbeam_dil_init() != 0) return false;
  static int token = 0;
  for (int b = 0; b < MAX_DEVICES; ++b) {
    if (quillbeam_dil_open(b, 1, &token) != QUILLBEAM_BOARD_HANDLE(b)) return false;
    open_count[b] = 1;
  }
  held_loaded = true;
  return true;
}

// Back to the held state after a persistent input.
void hold_restore() {
  faults_clear();
  static int token = 0;
  for (int b = 0; b < MAX_DEVICES; ++b) {
    const int h = QUILLBEAM_BOARD_HANDLE(b);
    while (open_count[b] > 1 && quillbeam_dil_close(h) == 0)
      --open_count[b];
    if (open_count[b] == 0 && quillbeam_dil_open(b, 1, &token) == h) open_count[b] = 1;
    if (open_count[b] != 1) fault();
    wait_rec all{0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0};
    quillbeam_dil_ioctl(h, QUILLBEAM_IOCTL_WAIT_CANCEL, &all);
    quillbeam_dil_ioctl(h, QUILLBEAM_IOCTL_INITIALIZE, nullptr);
    hw->set_input(b, 0);
  }
}

void hold_end() {
  if (!held_loaded) return;
  dil_unload();
  held_loaded = false;
}

} // namespace

// The log goes nowhere unless asked for: millions of loads would fill a
// folder with log files.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  setenv("QUILLBEAM_DIL_LOG_FILE", "/dev/null", 0);
  hw = fuzz_hardware_start();
  // The held boards go before the process does, their threads with them,
  // before the leak check at exit looks.
  static int threads = thread_count();
  std::atexit([] {
    hold_end();
    threads_settle(threads);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  reader in{data, size};
  const std::uint8_t bus = in.u8();
  persistent = (bus & 0x70) != 0;
  if (persistent) {
    if (!held_loaded && !hold_start()) fault();
  } else {
    hold_end();
    for (int &count : open_count)
      count = 0;
    if (hw->configure(BUSES[bus % BUS_COUNT]) != 0) fault();
  }
  for (int b = 0; b < MAX_DEVICES; ++b)
    hw->record(b, 1);
  const int threads = thread_count();
  for (int steps = 0; in.more() && steps < MAX_STEPS; ++steps) {
    step(in);
    check_accesses();
  }
  const bool spoiled = hw->quirks_end && hw->quirks_end();
  if (persistent && !spoiled) {
    hold_restore();
  } else if (persistent) {
    // A quirk left the held boards unusable: the next input loads afresh.
    faults_clear();
    hold_end();
  } else {
    // Back to nothing loaded: the next input configures a fresh bus.
    dil_unload();
    faults_clear();
  }
  check_accesses();
  threads_settle(threads);
  return 0;
}
