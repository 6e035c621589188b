// The library's results by name and meaning. Three families share the
// negative numbers: errno values (the library's own numbering, the same on
// every platform), negated PLX statuses (-513 to -539) and Windows errors
// (-(1000 + code)); two results are a bare -1.
#include <array>
#include <cerrno>
#include <cstdio>
#include <iostream>

#include "tool.h"

namespace qbtool {
namespace {

struct code_name {
  int code;
  const char *name;
  const char *meaning;
};

constexpr std::array errno_names{
    code_name{QUILLBEAM_EIO, "EIO", "input/output error"},
    code_name{QUILLBEAM_ENOMEM, "ENOMEM", "out of memory"},
    code_name{QUILLBEAM_EFAULT, "EFAULT", "bad address (a null pointer was passed)"},
    code_name{QUILLBEAM_EBUSY, "EBUSY", "device or resource busy"},
    code_name{QUILLBEAM_ENODEV, "ENODEV", "no such device"},
    code_name{QUILLBEAM_EINVAL, "EINVAL", "invalid argument"},
    code_name{QUILLBEAM_ERANGE, "ERANGE", "result out of range"},
    code_name{QUILLBEAM_EOPNOTSUPP, "EOPNOTSUPP", "operation not supported"},
    code_name{QUILLBEAM_EOVERFLOW, "EOVERFLOW", "value too large for its buffer"},
    code_name{QUILLBEAM_ETIMEDOUT, "ETIMEDOUT", "timed out"},
};

// PLX SDK statuses 512 to 539, in order.
constexpr std::array plx_names{
    code_name{512, "PLX_STATUS_OK", "success"},
    code_name{513, "PLX_STATUS_FAILED", "the PLX driver reported a failure"},
    code_name{514, "PLX_STATUS_NULL_PARAM", "a required parameter was missing"},
    code_name{515, "PLX_STATUS_UNSUPPORTED", "not supported by the PLX driver"},
    code_name{516, "PLX_STATUS_NO_DRIVER", "the PLX driver is not loaded"},
    code_name{517, "PLX_STATUS_INVALID_OBJECT", "no such PLX device"},
    code_name{518, "PLX_STATUS_VER_MISMATCH", "the PLX SDK API version does not match"},
    code_name{519, "PLX_STATUS_INVALID_OFFSET", "invalid offset"},
    code_name{520, "PLX_STATUS_INVALID_DATA", "invalid data"},
    code_name{521, "PLX_STATUS_INVALID_SIZE", "invalid size"},
    code_name{522, "PLX_STATUS_INVALID_ADDR", "invalid address"},
    code_name{523, "PLX_STATUS_INVALID_ACCESS", "invalid access type"},
    code_name{524, "PLX_STATUS_INSUFFICIENT_RES", "insufficient resources"},
    code_name{525, "PLX_STATUS_TIMEOUT", "the PLX driver timed out"},
    code_name{526, "PLX_STATUS_CANCELED", "cancelled"},
    code_name{527, "PLX_STATUS_COMPLETE", "already complete"},
    code_name{528, "PLX_STATUS_PAUSED", "paused"},
    code_name{529, "PLX_STATUS_IN_PROGRESS", "still in progress"},
    code_name{530, "PLX_STATUS_PAGE_GET_ERROR", "memory pages could not be obtained"},
    code_name{531, "PLX_STATUS_PAGE_LOCK_ERROR", "memory pages could not be locked"},
    code_name{532, "PLX_STATUS_LOW_POWER", "the device is in a low-power state"},
    code_name{533, "PLX_STATUS_IN_USE", "in use"},
    code_name{534, "PLX_STATUS_DISABLED", "disabled"},
    code_name{535, "PLX_STATUS_PENDING", "pending"},
    code_name{536, "PLX_STATUS_NOT_FOUND", "not found"},
    code_name{537, "PLX_STATUS_INVALID_STATE", "invalid state"},
    code_name{538, "PLX_STATUS_BUFF_TOO_SMALL", "buffer too small"},
    code_name{539, "PLX_STATUS_RSVD_LAST_ERROR", "reserved status"},
};

// Windows error codes and wait results the library's OS layer can meet.
constexpr std::array windows_names{
    code_name{1, "ERROR_INVALID_FUNCTION", "incorrect function"},
    code_name{2, "ERROR_FILE_NOT_FOUND", "file not found"},
    code_name{5, "ERROR_ACCESS_DENIED", "access denied"},
    code_name{6, "ERROR_INVALID_HANDLE", "the handle is invalid"},
    code_name{8, "ERROR_NOT_ENOUGH_MEMORY", "not enough memory"},
    code_name{87, "ERROR_INVALID_PARAMETER", "the parameter is incorrect"},
    code_name{122, "ERROR_INSUFFICIENT_BUFFER", "the buffer is too small"},
    code_name{0x80, "WAIT_ABANDONED", "a lock was left by a thread that ended while holding it"},
    code_name{298, "ERROR_TOO_MANY_POSTS", "too many posts to a semaphore"},
    code_name{0x102, "WAIT_TIMEOUT", "a wait timed out"},
};

const code_name *find(const auto &table, int code) {
  for (const code_name &c : table)
    if (c.code == code) return &c;
  return nullptr;
}

// A Windows error c comes back as -(c + 1000) in 32-bit arithmetic, so a
// failed wait (0xFFFFFFFF) arrives as -999.
bool windows_code(int result, uint32_t *code) {
  if (result == -999) {
    *code = 0xFFFFFFFFu;
    return true;
  }
  if (result <= -1001) {
    *code = static_cast<uint32_t>(-static_cast<int64_t>(result) - 1000);
    return true;
  }
  return false;
}

} // namespace

const char *result_name(int result) {
  if (result == -1) return "-1";
  if (const code_name *c = find(errno_names, -result)) return c->name;
  if (const code_name *c = find(plx_names, -result)) return c->name;
  uint32_t code = 0;
  if (windows_code(result, &code)) {
    if (code == 0xFFFFFFFFu) return "WAIT_FAILED";
    if (const code_name *c = find(windows_names, static_cast<int>(code))) return c->name;
    return "WINDOWS_ERROR";
  }
  return result == 0 ? "OK" : "UNKNOWN";
}

std::string result_meaning(int result) {
  if (result == 0) return "success";
  if (result == -1)
    return "the handle does not take this operation (a command on the information device, "
           "or a read on a board)";
  if (const code_name *c = find(errno_names, -result)) return c->meaning;
  if (const code_name *c = find(plx_names, -result))
    return std::string("PLX status ") + std::to_string(-result) + ": " + c->meaning;
  uint32_t code = 0;
  if (windows_code(result, &code)) {
    if (code == 0xFFFFFFFFu) return "Windows wait failed (result 0xFFFFFFFF)";
    std::string text = "Windows error " + std::to_string(code);
    if (const code_name *c = find(windows_names, static_cast<int>(code)))
      text += std::string(": ") + c->meaning;
    return text;
  }
  return "a result this tool does not know";
}

std::string result_text(int result, const std::string &meaning) {
  std::string name = result_name(result);
  std::string text = std::to_string(result);
  if (name != "-1") text += " " + name;
  return text + ": " + (meaning.empty() ? result_meaning(result) : meaning);
}

std::string json_text(const json &doc, bool pretty) {
  return doc.dump(pretty ? 2 : -1, ' ', false, json::error_handler_t::replace);
}

void json_print(const options &opt, const json &doc) {
  std::cout << json_text(doc, !opt.json_lines) << std::endl;
}

std::string message_prefix(const options &opt) {
  return opt.line > 0 ? "line " + std::to_string(opt.line) + ": " : "";
}

namespace {

// The error document; a line of the shell is named in it.
void error_print(const options &opt, json error) {
  if (opt.line > 0) error["line"] = opt.line;
  json_print(opt, json{{"error", error}});
}

} // namespace

int fail(const options &opt, const std::string &what, int result, const std::string &meaning,
         const std::string &hint) {
  std::cerr << "quillbeam: " << message_prefix(opt) << what << ": " << result_text(result, meaning)
            << "\n";
  if (!hint.empty()) std::cerr << "quillbeam: " << hint << "\n";
  if (opt.json) {
    json error{{"what", what},
               {"result", result},
               {"name", result_name(result)},
               {"meaning", meaning.empty() ? result_meaning(result) : meaning}};
    if (!hint.empty()) error["hint"] = hint;
    error_print(opt, error);
  }
  return EXIT_FAILURE_RESULT;
}

int fail_plain(const options &opt, const std::string &what, const std::string &message,
               int exit_code) {
  std::cerr << "quillbeam: " << message_prefix(opt) << what << ": " << message << "\n";
  if (opt.json) error_print(opt, json{{"what", what}, {"message", message}});
  return exit_code;
}

} // namespace qbtool

namespace qbtool {

bool output_failed() {
  std::cout.flush();
  return !std::cout || std::ferror(stdout) != 0;
}

int output_finish(int rc) {
  std::cout.flush();
  bool failed = !std::cout || std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  if (!failed) return rc;
  std::cerr << "quillbeam: standard output: a write failed (a full disk or a closed pipe?)\n";
  return rc == EXIT_OK ? EXIT_FAILURE_RESULT : rc;
}

} // namespace qbtool
