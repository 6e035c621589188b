// The log: one printf-like routine whose output, between log start and stop,
// is cut into lines, stamped with the local time and written to a log file
// (or the console); and the mappings that turn PLX statuses and Windows
// error codes into results. The reports on top of it are os_report's.
//
// The library never writes to its application's standard output, which
// may carry the application's own data: the console is standard error, and
// outside the log's life (before the load starts it, after the unload stops
// it) a line goes nowhere.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "dil/dil_version.h"
#include "os/os.h"
#include "quillbeam/dil.h"

namespace {

// The host's path separator, for cutting the directory part of the log file
// variable and for joining a directory with a generated name.
#if defined(_WIN32)
constexpr char PATH_SEPARATOR[] = "\\";
#else
constexpr char PATH_SEPARATOR[] = "/";
#endif

constexpr std::size_t TEXT_SIZE = 2048;      // output buffer, joined lines, reports, paths
constexpr DWORD VALUE_SIZE = 1024;           // each value read for the log file choice
constexpr std::size_t VALUE_TOO_LONG = 1022; // from this length on a value is not used
constexpr char LOG_FILE_VARIABLE[] = "QUILLBEAM_DIL_LOG_FILE";
constexpr char LOG_DIR_VARIABLE[] = "QUILLBEAM_DIL_LOG_DIR";
// Set and not "0": the library's own diagnostic lines join the log.
constexpr char LOG_DIAG_VARIABLE[] = "QUILLBEAM_DIL_LOG_DIAG";
constexpr char DLL_NAME[] = "quillbeam_dil.dll";

struct log_state {
  char buffer[TEXT_SIZE] GUARDED_BY(sem); // one os_printf call's text
  int started;                            // while clear, os_printf writes nothing
  std::FILE *file;                        // the log file, or none (then the console)
  int period;                             // the 1 ms timer period was granted at start
  os_sem_t sem;                           // serialises os_printf
  int diag;                               // the diagnostic lines are asked for
};

log_state log_rec;

std::FILE *_log_out() {
  return log_rec.file ? log_rec.file : stderr;
}

// ---- the line writer -------------------------------------------------------

void _line_write(const char *line, std::size_t length) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  char joined[TEXT_SIZE];
  const int stamp = std::snprintf(joined, sizeof joined, "%2d:%02d:%02d.%03d: ", now.wHour,
                                  now.wMinute, now.wSecond, now.wMilliseconds);
  std::size_t used = stamp > 0 ? static_cast<std::size_t>(stamp) : 0;
  const std::size_t copied = length < sizeof joined - 1 - used ? length : sizeof joined - 1 - used;
  std::memcpy(joined + used, line, copied);
  used += copied;
  joined[used] = '\0';

  std::FILE *out = _log_out();
  const bool text_whole = std::fwrite(joined, 1, used, out) == used;
  const bool end_whole = std::fwrite("\n", 1, 1, out) == 1;
  // A line the file did not take goes to the console, unstamped.
  if ((!text_whole || !end_whole) && out != stderr)
    std::fprintf(stderr, "%.*s\n", static_cast<int>(copied), line);
}

// Lines end at "\n", "\r" or "\r\n"; empty lines are dropped. Returns the
// characters consumed, line ends included.
int _lines_write(const char *text) {
  const char *at = text;
  while (*at != '\0') {
    const std::size_t length = std::strcspn(at, "\r\n");
    if (length > 0) _line_write(at, length);
    at += length;
    if (*at == '\r') {
      ++at;
      if (*at == '\n') ++at;
    } else if (*at == '\n') {
      ++at;
    }
  }
  return static_cast<int>(at - text);
}

// ---- the log file choice and the header ------------------------------------

struct log_values {
  char current_dir[VALUE_SIZE];
  char log_dir[VALUE_SIZE];
  char log_file[VALUE_SIZE];
  char exe_file[VALUE_SIZE];
};

void _variable_read(const char *name, char *value) {
  const DWORD length = GetEnvironmentVariableA(name, value, VALUE_SIZE);
  if (length == 0 || length >= VALUE_SIZE) value[0] = '\0';
}

void _values_read(log_values *values) {
  const DWORD dir_length = GetCurrentDirectoryA(VALUE_SIZE, values->current_dir);
  if (dir_length == 0 || dir_length >= VALUE_SIZE) values->current_dir[0] = '\0';
  _variable_read(LOG_DIR_VARIABLE, values->log_dir);
  _variable_read(LOG_FILE_VARIABLE, values->log_file);
  const DWORD exe_length = GetModuleFileNameA(nullptr, values->exe_file, VALUE_SIZE);
  values->exe_file[exe_length < VALUE_SIZE ? exe_length : VALUE_SIZE - 1] = '\0';
}

bool _usable(const char *value) {
  const std::size_t length = std::strlen(value);
  return length >= 1 && length < VALUE_TOO_LONG;
}

std::FILE *_generated_open(const char *dir) {
  // The date in UTC, the time of day local: both read once, here.
  SYSTEMTIME utc;
  SYSTEMTIME local;
  GetSystemTime(&utc);
  GetLocalTime(&local);
  const std::size_t length = std::strlen(dir);
  const char *separator = length > 0 && dir[length - 1] == PATH_SEPARATOR[0] ? "" : PATH_SEPARATOR;
  char path[TEXT_SIZE];
  const int written = std::snprintf(
      path, sizeof path, "%s%squillbeam_dil_log_%04ld%02ld%02ld_%02ld.%02ld.%02ld.%03ld.txt", dir,
      separator, static_cast<long>(utc.wYear), static_cast<long>(utc.wMonth),
      static_cast<long>(utc.wDay), static_cast<long>(local.wHour), static_cast<long>(local.wMinute),
      static_cast<long>(local.wSecond), static_cast<long>(local.wMilliseconds));
  if (written < 0 || static_cast<std::size_t>(written) >= sizeof path) return nullptr;
  return os_log_file_open(path);
}

// The first of: the log file variable itself, its directory part with a
// generated name, the log directory variable, the current directory, ".".
std::FILE *_log_file_open(const log_values *values) {
  std::FILE *file = nullptr;
  if (_usable(values->log_file)) {
    file = os_log_file_open(values->log_file);
    // Without a separator the directory part is empty: nothing to try here,
    // the current directory comes later anyway.
    const char *last = std::strrchr(values->log_file, PATH_SEPARATOR[0]);
    if (!file && last) {
      char dir[VALUE_SIZE];
      const std::size_t length = static_cast<std::size_t>(last - values->log_file) + 1;
      std::memcpy(dir, values->log_file, length);
      dir[length] = '\0';
      file = _generated_open(dir);
    }
  }
  if (!file && _usable(values->log_dir)) file = _generated_open(values->log_dir);
  if (!file && _usable(values->current_dir)) file = _generated_open(values->current_dir);
  if (!file) file = _generated_open(".");
  return file;
}

void _header_variable_write(std::FILE *out, const char *name, const char *value) {
  std::fprintf(out, "Env. Var.: %s: %s\n", name, value);
  const std::size_t length = std::strlen(value);
  if (length >= VALUE_TOO_LONG)
    std::fprintf(out, "Env Var: %s: Length is %d, which is too long. The limit is %d.\n", name,
                 static_cast<int>(length), static_cast<int>(VALUE_TOO_LONG));
}

void _header_write(std::FILE *file, const log_values *values) {
  if (file) std::fputs("\n\n\n\n", file);
  std::FILE *out = file ? file : stderr;
  std::fprintf(out, "QUILLBEAM Driver Interface Library\n");
  std::fprintf(out, "DLL: %s\n", DLL_NAME);
  std::fprintf(out, "DLL Version: %s\n", DIL_VERSION);
  std::fprintf(out, "Exe File: %s\n", values->exe_file);
  const std::size_t exe_length = std::strlen(values->exe_file);
  if (exe_length >= VALUE_TOO_LONG)
    std::fprintf(out, "Exe File: Length is %d, which is too long. The limit is %d.\n",
                 static_cast<int>(exe_length), static_cast<int>(VALUE_TOO_LONG));
  std::fprintf(out, "Current Dir.: %s\n", values->current_dir);
  const std::size_t dir_length = std::strlen(values->current_dir);
  if (dir_length >= VALUE_TOO_LONG)
    std::fprintf(out, "Current Dir.: Length is %d, which is too long. The limit is %d.\n",
                 static_cast<int>(dir_length), static_cast<int>(VALUE_TOO_LONG));
  _header_variable_write(out, LOG_FILE_VARIABLE, values->log_file);
  _header_variable_write(out, LOG_DIR_VARIABLE, values->log_dir);
  if (file)
    std::fputs("\n", file);
  else
    std::fputs("All log output going to the console.\n", stderr);
}

bool _same_time(const SYSTEMTIME &a, const SYSTEMTIME &b) {
  return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDayOfWeek == b.wDayOfWeek &&
         a.wDay == b.wDay && a.wHour == b.wHour && a.wMinute == b.wMinute &&
         a.wSecond == b.wSecond && a.wMilliseconds == b.wMilliseconds;
}

// Reads the local clock until it moves on (at most 1000 more readings), so
// that the stamps that follow start on a fresh tick of the finer clock.
void _clock_tick_wait() {
  SYSTEMTIME first;
  GetLocalTime(&first);
  for (int reading = 0; reading < 1000; ++reading) {
    SYSTEMTIME next;
    GetLocalTime(&next);
    if (!_same_time(first, next)) return;
  }
}

} // namespace

// The diagnostic setting, read at log start next to the two log variables.
int _diag_read() {
  char value[VALUE_SIZE];
  const DWORD length = GetEnvironmentVariableA(LOG_DIAG_VARIABLE, value, VALUE_SIZE);
  if (length == 0 || length >= VALUE_SIZE) return 0;
  return std::strcmp(value, "0") != 0 ? 1 : 0;
}

// ---- log start and stop ------------------------------------------------------

namespace {
// Orders the log's start and stop with a fork's look at the log (another
// thread may be loading the library while one forks); os_printf does not
// take it.
std::mutex log_state_lock;
} // namespace

int os_log_start() {
  const std::lock_guard<std::mutex> hold(log_state_lock);
  if (log_rec.started) return 0;
  const int result = os_sem_create(&log_rec.sem);
  if (result != 0) return result;

  log_values values;
  _values_read(&values);
  log_rec.file = _log_file_open(&values);
  _header_write(log_rec.file, &values);
  log_rec.diag = _diag_read();
  log_rec.started = 1;

  const MMRESULT period = timeBeginPeriod(1);
  _clock_tick_wait();
  _clock_tick_wait();
  if (period == TIMERR_NOERROR) log_rec.period = 1;
  return 0;
}

int os_log_stop() {
  const std::lock_guard<std::mutex> hold(log_state_lock);
  int result = 0;
  if (log_rec.period) {
    if (timeEndPeriod(1) == TIMERR_NOERROR)
      log_rec.period = 0;
    else
      result = -QUILLBEAM_ERANGE;
  }
  if (log_rec.file) std::fclose(log_rec.file);
  log_rec.file = nullptr;
  log_rec.started = 0;
  os_sem_destroy(&log_rec.sem);
  std::memset(&log_rec, 0, sizeof log_rec);
  return result;
}

namespace {
bool fork_held = false; // the forking thread holds the output semaphore
} // namespace

// The log's state, then its output semaphore if the log runs: no line is
// half written, and the log neither starts nor stops, until the fork is
// over.
// Held from the fork's prepare handler to its parent and child handlers:
// across calls, which the analysis cannot follow.
bool os_log_fork_try_lock() NO_THREAD_SAFETY_ANALYSIS {
  if (!log_state_lock.try_lock()) return false;
  if (!log_rec.started || log_rec.sem.tag != &log_rec.sem) return true;
  if (os_sem_try_lock(&log_rec.sem)) {
    fork_held = true;
    return true;
  }
  log_state_lock.unlock();
  return false;
}

void os_log_fork_unlock() NO_THREAD_SAFETY_ANALYSIS {
  if (fork_held) {
    fork_held = false;
    os_sem_unlock(&log_rec.sem);
  }
  log_state_lock.unlock();
}

int os_log_started() {
  return log_rec.started;
}

int os_log_diag() {
  return log_rec.started && log_rec.diag;
}

void os_log_flush() {
  if (log_rec.file) std::fflush(log_rec.file);
}

void os_log_dump_info(const char *text) {
  if (log_rec.file && text) std::fprintf(log_rec.file, "\n%s\n", text);
}

int os_log_write_direct(const char *text) {
  if (!log_rec.started || !text) return 0;
  return _lines_write(text);
}

// ---- os_printf ---------------------------------------------------------------

int os_printf(const char *format, ...) {
  if (!format || !log_rec.started) return 0;
  std::va_list args;
  va_start(args, format);
  const int locked = os_sem_lock(&log_rec.sem);
  if (locked != 0) {
    // The lock's own report went to the log past the semaphore; so do this
    // call's lines, formatted here rather than in the shared buffer.
    os_line<os_site::log_lock_failure>(locked);
    char text[TEXT_SIZE];
    const int formatted = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (formatted < 0 || static_cast<std::size_t>(formatted) >= sizeof text)
      std::snprintf(text, sizeof text, "%s", os_site_of(os_site::log_format_failure).message);
    return os_log_write_direct(text);
  }
  const int formatted = std::vsnprintf(log_rec.buffer, sizeof log_rec.buffer, format, args);
  va_end(args);
  if (formatted < 0 || static_cast<std::size_t>(formatted) >= sizeof log_rec.buffer)
    std::snprintf(log_rec.buffer, sizeof log_rec.buffer, "%s",
                  os_site_of(os_site::log_format_failure).message);
  const int result = _lines_write(log_rec.buffer);
  os_sem_unlock(&log_rec.sem);
  return result;
}

// ---- results and reports -----------------------------------------------------

const char *os_plx_status_name(PLX_STATUS status) {
  const char *name = quillbeam_plx_status_name(status);
  return name ? name : "Unrecognized value.";
}

int os_result_from_plx(PLX_STATUS status) {
  // A driver's status of 0 or below has no negation that reads as a
  // failure: it must never come back as success (0) or a count.
  return status > 0 ? -status : -QUILLBEAM_EIO;
}

int os_result_from_win(DWORD code) {
  if (code == 0) return 0;
  const auto sum = static_cast<std::int32_t>(code + 1000u);
  if (sum > 0) return -sum;
  // One code wraps to a sum of 0; a failure must never read as success.
  return sum < 0 ? sum : -1000;
}
