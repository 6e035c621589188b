// Loading the library, opening a board, the command helpers, and the tables
// of settings and registers that the commands name.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>

#include "tool.h"

namespace qbtool {

// Takes the number after "boards: " (8 characters) in the library's info text; atoi stops at the
// first character that is no digit. An info text that is empty or lacks the label gives -1, which
// callers tell apart from 0 boards.
int info_board_count() {
  std::string text = info_text();
  size_t at = text.find("boards: ");
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 8);
}

namespace {

// The cast to unsigned char matters: tolower on a negative char is undefined, and arguments may
// hold bytes above 0x7F.
std::string lower(std::string text) {
  for (char &c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// 1 gives "1 board"; 0 and 2 give "0 boards" and "2 boards".
std::string plural(int n, const char *word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

} // namespace

// One record for the whole process, created at the first call. library_start keeps its `started`
// flag here, so every caller sees the same state.
session_rec &session() {
  static session_rec s;
  return s;
}

// Reads the library's own report through a handle opened on the info index instead of a board. A
// failed open and a failed or empty read both come back as an empty string.
std::string info_text() {
  int dummy = 0;
  int h = quillbeam_dil_open(QUILLBEAM_INFO_INDEX, 0, &dummy);
  if (h < 0) return "";
  char text[1024] = {};
  // One byte less than the buffer is read, so the zero-filled array keeps its terminator even when
  // the report fills it.
  int n = quillbeam_dil_read(h, text, sizeof text - 1);
  quillbeam_dil_close(h);
  return n > 0 ? std::string(text) : std::string();
}

// Sets up the bus and initialises the library once; later calls return at once, whatever their
// options say. A failure leaves `started` unset, so the next call goes through the whole start
// again.
int library_start(const options &opt) {
  if (session().started) return EXIT_OK;
  if (opt.sim) {
    // A null list asks the simulator for its default bus; sim_device_of has to assume the same
    // default, a single quillbeam.
    const char *list = opt.sim_list.empty() ? nullptr : opt.sim_list.c_str();
    // The bus must be configured before quillbeam_dil_init, which looks for boards on it.
    int r = quillbeam_sim_configure(list);
    // A malformed list is the user's mistake and ends with the usage exit code; other errors are
    // reported as a failed library call.
    if (r == -QUILLBEAM_EINVAL)
      return fail_plain(opt, "--sim",
                        "the bus list '" + opt.sim_list +
                            "' is malformed: give a comma-separated list of quillbeam, "
                            "pci:VVVV:DDDD and pci:VVVV:DDDD:SSSS:ssss",
                        EXIT_USAGE);
    if (r < 0) return fail(opt, "quillbeam_sim_configure", r);
  }
  int r = quillbeam_dil_init();
  if (r == 0) {
    session().started = true;
    return EXIT_OK;
  }
  std::string meaning, hint;
  // Just this error gets an explanation. The hint depends on where boards were looked for: --sim
  // is tested first, then whether QUILLBEAM_PLX is unset or empty, then its value is quoted.
  if (r == -QUILLBEAM_ENODEV) {
    meaning = "no QUILLBEAM driver or board was found";
    const char *plx = std::getenv("QUILLBEAM_PLX");
    if (opt.sim)
      hint = "the simulated bus holds no QUILLBEAM board";
    else if (!plx || !*plx)
      hint = "no PLX driver answered on this machine (QUILLBEAM_PLX is unset); "
             "--sim runs the tool on a simulated board";
    else
      hint = std::string("QUILLBEAM_PLX=") + plx +
             " found no board; the library's log says why; --sim runs on a simulated board";
  }
  return fail(opt, "quillbeam_dil_init", r, meaning, hint);
}

// On success stores the handle and returns EXIT_OK; the caller then owes a board_close. On failure
// `*handle` is left untouched and the return value is the exit code of the reported error.
int board_open(const options &opt, int *handle) {
  int dummy = 0; // the library wants a non-null pointer and never reads it
  // The second argument is the share flag: 1 lets others open the board too, 0 asks for it alone.
  int h = quillbeam_dil_open(opt.board, opt.exclusive ? 0 : 1, &dummy);
  if (h >= 0) {
    *handle = h;
    return EXIT_OK;
  }
  std::string meaning;
  std::string b = "board " + std::to_string(opt.board);
  if (h == -QUILLBEAM_EBUSY)
    meaning = opt.exclusive ? b + " is already open, and --exclusive asks for it alone"
                            : b + " is open and was not opened for sharing";
  else if (h == -QUILLBEAM_ENODEV) {
    // The count separates a board that does not exist from one that the library found but no
    // handle can name. If the count cannot be read it is -1, the range test fails, and the message
    // falls back to "there is no board" without a count.
    int n = info_board_count();
    if (opt.board >= QUILLBEAM_MAX_HANDLES && opt.board < n)
      meaning = "boards " + std::to_string(QUILLBEAM_MAX_HANDLES) + " to " +
                std::to_string(QUILLBEAM_MAX_BOARDS - 1) +
                " cannot be opened: a handle names boards 0 to " +
                std::to_string(QUILLBEAM_MAX_HANDLES - 1) + " only";
    else
      meaning = "there is no " + b;
    if (n >= 0) meaning += " (the library found " + plural(n, "board") + ")";
  } else if (h == -QUILLBEAM_EINVAL)
    meaning = "board index " + std::to_string(opt.board) + " is not valid";
  return fail(opt, "open " + b, h, meaning);
}

// Accepts an index or a PCI location and returns an empty string, or else the error text. An index
// is final here and clears `board_at`; a location is merely stored, and board_resolve must turn it
// into an index before `board` is used.
std::string board_choice(const std::string &text, options *opt) {
  uint64_t index = 0;
  // The index is tried first. No location can pass as a number, since its ':' is refused. The
  // upper limit keeps the cast to int within range.
  if (parse_number(text, &index) && index <= 1000000) {
    opt->board = static_cast<int>(index);
    opt->board_at.clear();
    return "";
  }
  // bus:slot.function, with or without the domain, as lspci writes it.
  static const std::regex location("(([0-9a-fA-F]{4}):)?([0-9a-fA-F]{2}:[0-9a-fA-F]{2}\\.[0-7])");
  std::smatch m;
  if (std::regex_match(text, m, location)) {
    std::string domain = lower(m[2].str());
    // Brings the text to the form pci_location produces, because board_resolve compares plain
    // strings: "0000:0A:00.0" becomes "0a:00.0", while "0001:0A:00.0" keeps its domain as
    // "0001:0a:00.0".
    opt->board_at = (domain.empty() || domain == "0000" ? "" : domain + ":") + lower(m[3].str());
    return "";
  }
  return "--board: '" + text +
         "' is neither a board index (0 to 1000000) nor a PCI location (03:00.0 or "
         "0000:03:00.0)";
}

// Starts the library if needed and looks for the board whose location equals `board_at`. After
// EXIT_OK `board_at` is empty and `board` holds the index, so a second call does nothing.
int board_resolve(options &opt) {
  if (opt.board_at.empty()) return EXIT_OK;
  int rc = library_start(opt);
  if (rc != EXIT_OK) return rc;
  // May be -1 when the info text cannot be read; the loop then runs zero times and the message
  // below reports 0 boards.
  int n = info_board_count();
  std::string found;
  for (int b = 0; b < n; ++b) {
    std::string loc = pci_location(opt, b, handle_of(b));
    if (loc == opt.board_at) {
      opt.board = b;
      opt.board_at.clear();
      return EXIT_OK;
    }
    // Collects the locations seen so far for the error message; a board whose location could not
    // be determined shows as "?".
    found += (found.empty() ? "" : ", ") + std::to_string(b) + " at " + (loc.empty() ? "?" : loc);
  }
  return fail_plain(opt, "--board " + opt.board_at,
                    "no board is at that PCI location (the library found " +
                        plural(std::max(n, 0), "board") + (found.empty() ? "" : ": " + found) + ")",
                    EXIT_FAILURE_RESULT);
}

// `opt` serves the error message; the handle alone decides what is closed.
int board_close(const options &opt, int handle) {
  int r = quillbeam_dil_close(handle);
  if (r < 0) return fail(opt, "close board " + std::to_string(opt.board), r);
  return EXIT_OK;
}

// Maps a board index to its position on the simulated bus, counting foreign devices too. Returns
// -1 when the bus is not simulated or the list has too few boards; pci_location takes -1 as the
// sign to ask the real hardware.
int sim_device_of(const options &opt, int board) {
  std::string list;
  if (opt.sim) {
    list = opt.sim_list.empty() ? "quillbeam" : opt.sim_list;
  } else {
    const char *plx = std::getenv("QUILLBEAM_PLX");
    // After the "sim" prefix the value must end or go on with ':' and a list; a longer word such
    // as "simple" is not the simulator.
    if (!plx || std::strncmp(plx, "sim", 3) != 0) return -1;
    if (plx[3] == 0)
      list = "quillbeam";
    else if (plx[3] == ':')
      list = plx + 4;
    else
      return -1;
  }
  // Boards are kept in the order the bus lists its devices, so the n-th
  // QUILLBEAM entry of the list is board n.
  std::stringstream in(list);
  std::string entry;
  int dev = 0, boards = 0;
  while (std::getline(in, entry, ',')) {
    // `boards` advances on quillbeam entries alone, `dev` on every entry passed over. With
    // "pci:8086:100E,quillbeam,quillbeam", board 0 is device 1 and board 1 is device 2.
    if (entry == "quillbeam" && boards++ == board) return dev;
    ++dev;
  }
  return -1;
}

int ioctl_value(int handle, uint32_t command, int32_t *value) {
  return quillbeam_dil_ioctl(handle, command, value);
}

// Returns the ioctl's result; `*value` is written only when that is 0, so callers must check it
// before using the value.
int reg_read(int handle, uint32_t id, uint32_t *value) {
  quillbeam_reg_rec rec{id, 0, 0};
  int r = quillbeam_dil_ioctl(handle, QUILLBEAM_IOCTL_REG_READ, &rec);
  if (r == 0) *value = rec.value;
  return r;
}

// Strict parser for decimal or 0x-prefixed hexadecimal: signs, blanks and trailing characters are
// refused. `*value` is written only on success.
bool parse_number(const std::string &text, uint64_t *value) {
  if (text.empty()) return false;
  int base = 10;
  size_t i = 0;
  // A bare "0x" is too short for this branch and is refused by the next one, while a single "0"
  // passes as decimal.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  } else if (text.size() > 1 && text[0] == '0') {
    return false; // no octal surprises: 010 is refused, not 8
  }
  // At most 16 digits after any prefix, leading zeros included. That spans all 64 bits in
  // hexadecimal, but ends decimal numbers at 9999999999999999.
  if (text.size() - i > 16) return false;
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
    // Tests before multiplying, since unsigned arithmetic would wrap silently and turn an
    // oversized number into a small one.
    if (v > (UINT64_MAX - d) / static_cast<unsigned>(base)) return false;
    v = v * static_cast<unsigned>(base) + d;
  }
  *value = v;
  return true;
}

// ---- tables -------------------------------------------------------------

const std::vector<setting_desc> &settings() {
  // Built at the first call and kept until the program ends, so the pointers that find_setting
  // hands out stay valid.
  static const std::vector<setting_desc> table{
      {"interval-count", QUILLBEAM_IOCTL_INTERVAL_COUNT, QUILLBEAM_INTERVAL_COUNT_MAX, false, false,
       0, "interval as a count c of 300 ns steps, time (c + 1) x 300 ns"},
      {"interval-ms", QUILLBEAM_IOCTL_INTERVAL_MS, QUILLBEAM_INTERVAL_MS_MAX, false, false, 0,
       "interval in milliseconds"},
      {"interval-us", QUILLBEAM_IOCTL_INTERVAL_US, QUILLBEAM_INTERVAL_US_MAX, false, false, 0,
       "interval in microseconds"},
      {"irq-enable", QUILLBEAM_IOCTL_IRQ_ENABLE, QUILLBEAM_IRQ_ENABLE_MAX, false, true, 5,
       "interrupt enables: bits 0-15 the status bits, bit 16 the control interrupt"},
      {"ctrl-bit7", QUILLBEAM_IOCTL_CTRL_BIT7, QUILLBEAM_CTRL_BIT7_MAX, false, false, 0,
       "bit 7 of ctrl, 0 or 1"},
      {"input", QUILLBEAM_IOCTL_INPUT_READ, 0, true, true, 4, "the 16 input lines (get only)"},
      {"word-0c", QUILLBEAM_IOCTL_WORD_0C, QUILLBEAM_WORD_0C_MAX, false, true, 4,
       "16-bit word at 0x0C"},
      {"word-14", QUILLBEAM_IOCTL_WORD_14, QUILLBEAM_WORD_14_MAX, false, true, 4,
       "16-bit word at 0x14"},
      {"word-1c", QUILLBEAM_IOCTL_WORD_1C, QUILLBEAM_WORD_1C_MAX, false, true, 4,
       "16-bit word at 0x1C"},
  };
  return table;
}

// Settings and registers are named by one rule: lower case, words joined
// by '-'; '_' is taken for '-', so that either spelling finds them.
const setting_desc *find_setting(const std::string &name) {
  // "WORD_0C" becomes "word-0c" and matches the table; a null result means no such setting.
  std::string wanted = lower(name);
  for (char &c : wanted)
    if (c == '_') c = '-';
  for (const setting_desc &s : settings())
    if (wanted == s.name) return &s;
  return nullptr;
}

const std::vector<register_desc> &board_registers() {
  static const std::vector<register_desc> table{
      {"ctrl", QUILLBEAM_REG_CTRL, "control and status byte"},
      {"input", QUILLBEAM_REG_INPUT, "input lines, read only"},
      {"irq-status", QUILLBEAM_REG_IRQ_STATUS, "interrupt pending bits, write 1 to clear"},
      {"word-0c", QUILLBEAM_REG_WORD_0C, "16-bit word"},
      {"irq-enable", QUILLBEAM_REG_IRQ_ENABLE, "interrupt enable bits"},
      {"word-14", QUILLBEAM_REG_WORD_14, "16-bit word"},
      {"interval", QUILLBEAM_REG_INTERVAL, "interval count in bits 0-23"},
      {"word-1c", QUILLBEAM_REG_WORD_1C, "16-bit word"},
  };
  return table;
}

const std::vector<register_desc> &config_registers() {
  // Ids without a constant of their own are composed from region, size in bytes and offset: the
  // class code is 3 bytes at 0x09.
  static const std::vector<register_desc> table{
      {"cfg-vendor", QUILLBEAM_REG_CFG_VENDOR, "vendor id"},
      {"cfg-device", QUILLBEAM_REG_CFG_DEVICE, "device id"},
      {"cfg-revision", QUILLBEAM_REG_ID(QUILLBEAM_REGION_CONFIG, 1, 0x08), "revision id"},
      {"cfg-class", QUILLBEAM_REG_ID(QUILLBEAM_REGION_CONFIG, 3, 0x09), "class code"},
      {"cfg-subsys-vendor", QUILLBEAM_REG_ID(QUILLBEAM_REGION_CONFIG, 2, 0x2C),
       "subsystem vendor id"},
      {"cfg-subsys-id", QUILLBEAM_REG_ID(QUILLBEAM_REGION_CONFIG, 2, 0x2E), "subsystem id"},
  };
  return table;
}

// Accepts a register's name or its numeric id. On failure both outputs are left untouched.
bool find_register(const std::string &text, uint32_t *id, std::string *name) {
  std::string wanted = lower(text);
  for (char &c : wanted)
    if (c == '_') c = '-';
  for (const auto *table : {&board_registers(), &config_registers()})
    for (const register_desc &r : *table)
      if (wanted == r.name) {
        *id = r.id;
        *name = r.name;
        return true;
      }
  // Any id of up to 32 bits is accepted, even one in neither table. `name` is then empty, so
  // callers must be ready to show the number instead.
  uint64_t v = 0;
  if (!parse_number(text, &v) || v > 0xFFFFFFFFu) return false;
  *id = static_cast<uint32_t>(v);
  name->clear();
  // A known id given as a number still gets its name, so both spellings lead to the same output.
  for (const auto *table : {&board_registers(), &config_registers()})
    for (const register_desc &r : *table)
      if (r.id == *id) *name = r.name;
  return true;
}

unsigned reg_region(uint32_t id) {
  return QUILLBEAM_REG_REGION_OF(id);
}
// The id carries the size in bytes; 2 gives 16 bits.
unsigned reg_width_bits(uint32_t id) {
  return QUILLBEAM_REG_SIZE_OF(id) * 8u;
}
unsigned reg_offset(uint32_t id) {
  return QUILLBEAM_REG_OFFSET_OF(id);
}

// Returns why a write must not be made, or an empty string when there is no objection. An unknown
// register also gives an empty string, so this is no check that the register exists.
std::string reg_write_refusal(const std::string &reg, uint64_t value, uint64_t mask, bool mod) {
  uint32_t id = 0;
  std::string name;
  if (!find_register(reg, &id, &name)) return "";
  std::string what = name.empty() ? "register " + hex(id, 3) : name;
  if (reg_region(id) == QUILLBEAM_REGION_CONFIG)
    return what + " is read only: the configuration space is only read (reg read)";
  if (id == QUILLBEAM_REG_INPUT)
    return what + " is read only: the board drives the input lines (get input reads them)";
  unsigned bits = reg_width_bits(id);
  // The largest value the register holds: 8 bits give 0xFF, 16 bits give 0xFFFF, so 0x10000 is
  // refused for word-0c. Values stop at 32 bits, the width of the register record's value.
  uint64_t max = bits >= 32 ? 0xFFFFFFFFu : (uint64_t{1} << bits) - 1;
  if (value > max)
    return hex(value) + " is wider than the " + std::to_string(bits) + "-bit register " + what +
           " (0 to " + hex(max) + ")";
  // The mask has a meaning for a modify alone, so a plain write ignores it.
  if (mod && mask > max)
    return "mask " + hex(mask) + " is wider than the " + std::to_string(bits) + "-bit register " +
           what + " (0 to " + hex(max) + ")";
  return "";
}

// Returns "bus:slot.function" in lower-case hexadecimal, or an empty string when a configuration
// read fails. The handle is not used for a simulated board.
std::string pci_location(const options &opt, int board, int handle) {
  int dev = sim_device_of(opt, board);
  char text[16];
  if (dev >= 0) {
    // The simulated bus places device i at bus 1 + i / 16, slot 4 + i % 16,
    // function 0, and keeps its devices in the order of its list.
    std::snprintf(text, sizeof text, "%02x:%02x.0", 1 + dev / 16, 4 + dev % 16);
    return text;
  }
  // A real bus: the configuration header names no location, but its base
  // addresses are the ones the system gave this device alone; the host's
  // list of devices with the same header tells where it sits.
  uint8_t header[64] = {};
  for (unsigned off = 0; off < sizeof header; off += 4) {
    uint32_t v = 0;
    if (reg_read(handle, QUILLBEAM_REG_ID(QUILLBEAM_REGION_CONFIG, 4, off), &v) != 0) return "";
    // Splits the value low byte first, the byte order of configuration space, whatever the host's
    // own order: 0x905610B5 becomes B5 10 56 90.
    for (unsigned i = 0; i < 4; ++i)
      header[off + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  return host_pci_match(header);
}

// `digits` is a minimum, padded with zeros, and never cuts a number short: 0xED with 5 digits is
// "0x000ed", and 0x12345 with 2 is "0x12345".
std::string hex(uint64_t value, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%0*llx", digits, static_cast<unsigned long long>(value));
  return text;
}

// Lists the set bits in ascending order with neighbours joined into runs: 0x8F gives "0-3,7", and
// 0 gives "none".
std::string bit_list(uint32_t bits) {
  std::string out;
  for (int b = 0; b < 32; ++b) {
    if (!(bits & (1u << b))) continue;
    int e = b;
    // The bound is tested before the shift, because shifting by 32 is undefined; without it a run
    // reaching bit 31 would do so.
    while (e + 1 < 32 && (bits & (1u << (e + 1))))
      ++e;
    char run[32];
    if (e > b)
      std::snprintf(run, sizeof run, "%s%d-%d", out.empty() ? "" : ",", b, e);
    else
      std::snprintf(run, sizeof run, "%s%d", out.empty() ? "" : ",", b);
    out += run;
    // Resumes after the run, so its bits are not listed again.
    b = e;
  }
  return out.empty() ? "none" : out;
}

// 0x5 gives "0x00005 (status 0,2)". Bits that are neither status nor control appear in the number
// alone.
std::string board_events_text(uint32_t bits) {
  std::string parts;
  if (bits & 0xFFFFu) parts = "status " + bit_list(bits & 0xFFFFu);
  if (bits & QUILLBEAM_WAIT_BOARD_CTRL) parts += std::string(parts.empty() ? "" : ", ") + "ctrl";
  return hex(bits, 5) + (parts.empty() ? "" : " (" + parts + ")");
}

// 0x06 gives "0x06 (dma0-done,dma1-done)". Bits above 6 have no name here and show in the number
// alone.
std::string irq_events_text(uint32_t bits) {
  static const char *const names[] = {"any",          "dma0-done",       "dma1-done", "local",
                                      "unidentified", "local-unclaimed", "bit6"};
  std::string parts;
  for (int b = 0; b < 7; ++b)
    if (bits & (1u << b)) parts += std::string(parts.empty() ? "" : ",") + names[b];
  return hex(bits, 2) + (parts.empty() ? "" : " (" + parts + ")");
}

// Splits a register value into named fields. A register without a case gives an empty object,
// which callers can take as nothing to decode.
json decode_register(uint32_t id, uint32_t value) {
  json bits = json::object();
  switch (id) {
  case QUILLBEAM_REG_CTRL:
    bits["bit7"] = (value >> 7) & 1u;
    bits["ctrl_irq_enable"] = (value >> 6) & 1u;
    bits["ctrl_irq_pending"] = (value >> 3) & 1u;
    // 0x37 covers bits 0-2, 4 and 5, the ones not reported by the three fields above.
    bits["other"] = value & 0x37u;
    break;
  case QUILLBEAM_REG_IRQ_STATUS:
    bits["pending"] = bit_list(value & 0xFFFFu);
    break;
  case QUILLBEAM_REG_IRQ_ENABLE:
    bits["enabled"] = bit_list(value & 0xFFFFu);
    break;
  case QUILLBEAM_REG_INPUT:
    bits["high"] = bit_list(value & 0xFFFFu);
    break;
  case QUILLBEAM_REG_INTERVAL:
    bits["count"] = value & 0xFFFFFFu;
    // Widened before multiplying: the largest count gives 16777216 x 300 = 5033164800 ns, which
    // does not fit in 32 bits. A count of 9 gives 3000 ns.
    bits["time_ns"] = (static_cast<uint64_t>(value & 0xFFFFFFu) + 1) * 300u;
    break;
  default:
    break;
  }
  return bits;
}

// The same fields on one line as key=value, with '_' shown as '-'. A ctrl value of 0xC8 has bit7,
// ctrl-irq-enable and ctrl-irq-pending at 1 and other=0x00; an undecoded register gives an empty
// string.
std::string decode_register_text(uint32_t id, uint32_t value) {
  json bits = decode_register(id, value);
  std::string out;
  if (id == QUILLBEAM_REG_INTERVAL) {
    char text[64];
    // The interval has its own wording instead of key=value; a count of 9 reads "count 9 = 3.0
    // us".
    std::snprintf(text, sizeof text, "count %u = %.1f us", value & 0xFFFFFFu,
                  ((value & 0xFFFFFFu) + 1) * 0.3);
    return text;
  }
  for (auto it = bits.begin(); it != bits.end(); ++it) {
    if (!out.empty()) out += " ";
    std::string key = it.key();
    for (char &c : key)
      if (c == '_') c = '-';
    out += key + "=" +
           (it->is_string() ? it->get<std::string>()
                            : (key == "other" ? hex(it->get<uint32_t>(), 2)
                                              : std::to_string(it->get<uint32_t>())));
  }
  return out;
}

} // namespace qbtool
