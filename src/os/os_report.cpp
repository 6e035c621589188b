// The framed error reports, and the one way into the log for every line the
// library writes after the header: a row of the table of report sites
// (os_sites.h), formatted with the caller's values, written once per process
// where the row says so, and counted rather than written while a run of
// identical reports floods the log.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "os/os.h"
#include "quillbeam/dil.h"

namespace {

constexpr std::size_t TEXT_SIZE = 2048; // a report's text, as the log's own buffer
constexpr char RULE[] = "========================================\n";

struct report_text {
  char text[TEXT_SIZE];
  std::size_t used;
};

void _report_add(report_text *report, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

void _report_add(report_text *report, const char *format, ...) {
  const std::size_t room = sizeof report->text - report->used;
  if (room <= 1) return;
  std::va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(report->text + report->used, room, format, args);
  va_end(args);
  if (written < 0)
    report->text[report->used] = '\0';
  else
    report->used +=
        static_cast<std::size_t>(written) < room ? static_cast<std::size_t>(written) : room - 1;
}

// "..\os_event" prints as "os_event", on every platform.
const char *_source_name(const char *source) {
  if (!source) return "";
  const char *cut = std::strrchr(source, '\\');
  return cut ? cut + 1 : source;
}

// Set by the first report of a report-once row that reached the log, never
// cleared: such a step runs around every call. A report made while no log
// runs goes nowhere, and is not counted as made.
std::atomic<bool> once_done[static_cast<int>(os_site::count)];

thread_local os_report_watch_t *watching = nullptr;

// The Windows frame without a source line, past the log's semaphore.
int _report_win_direct(const char *message, const char *function, DWORD code) {
  report_text report{};
  _report_add(&report, "\n%s%s\nFunction: %s()\nError Code: 0x%lX\n%s", RULE,
              message ? message : "", function ? function : "", static_cast<unsigned long>(code),
              RULE);
  os_log_write_direct(report.text);
  return os_result_from_win(code);
}

int _report_row(const os_site_row &row, const char *message, std::int64_t code,
                const plx_device_key *key) {
  switch (row.form) {
  case os_form::line:
    os_printf("%s\n", message);
    return 0;
  case os_form::line_direct:
    os_log_write_direct(message);
    return 0;
  case os_form::error:
    return os_error_report(message, row.function, static_cast<std::int32_t>(code), row.line,
                           row.source);
  case os_form::plx:
    return os_error_report_plx(message, row.function, static_cast<PLX_STATUS>(code), key, row.line,
                               row.source);
  case os_form::win:
    return os_error_report_win(message, row.function, static_cast<DWORD>(code), row.line,
                               row.source);
  case os_form::win_direct:
    return _report_win_direct(message, row.function, static_cast<DWORD>(code));
  }
  return 0;
}

// The result a report of this row gives, written or not.
int _result_of(const os_site_row &row, std::int64_t code) {
  switch (row.form) {
  case os_form::error:
    return static_cast<std::int32_t>(code);
  case os_form::plx:
    return os_result_from_plx(static_cast<PLX_STATUS>(code));
  case os_form::win:
  case os_form::win_direct:
    return os_result_from_win(static_cast<DWORD>(code));
  default:
    return 0;
  }
}

bool _framed(const os_site_row &row) {
  return row.form != os_form::line && row.form != os_form::line_direct;
}

void _flood_sum_up(os_flood_t *flood) {
  if (flood->counted == 0) return;
  // "Notification wait failure on device 0." sums up as "Notification wait
  // failure on device 0 repeated 12 times."
  int length = static_cast<int>(std::strlen(flood->message));
  if (length > 0 && flood->message[length - 1] == '.') --length;
  os_line<os_site::log_repeated>(length, static_cast<const char *>(flood->message), flood->counted);
  flood->counted = 0;
}

// One more report of a run: true when it is to be written in full.
bool _flood_failure(os_flood_t *flood, os_site site, std::int64_t code, const char *message) {
  std::int64_t now = 0;
  os_time_now(&now);
  const bool same = flood->run > 0 && flood->site == site && flood->code == code &&
                    std::strncmp(flood->message, message, sizeof flood->message - 1) == 0;
  // Another report starts another run: what the old one counted is summed up.
  if (!same) {
    os_flood_end(flood);
    flood->site = site;
    flood->code = code;
    std::snprintf(flood->message, sizeof flood->message, "%s", message);
  }
  if (flood->run++ < OS_FLOOD_FULL) {
    flood->summary_at = now;
    return true;
  }
  ++flood->counted;
  if (os_time_elapsed_ms(&flood->summary_at, &now) >= OS_FLOOD_SUMMARY_MS) {
    _flood_sum_up(flood);
    flood->summary_at = now;
  }
  return false;
}

} // namespace

// ---- the table's rows ------------------------------------------------------------

int os_report_site(os_flood_t *flood, os_site site, std::int64_t code, const plx_device_key *key,
                   ...) {
  const os_site_row &row = os_site_of(site);
  if (row.diag && !os_log_diag()) return _result_of(row, code);
  if (row.once && (!os_log_started() ||
                   once_done[static_cast<int>(site)].exchange(true, std::memory_order_relaxed)))
    return _result_of(row, code);

  char message[TEXT_SIZE];
  std::va_list values;
  va_start(values, key);
  // The format is the row's, checked against the values where they are given.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif
  const int written = std::vsnprintf(message, sizeof message, row.message, values);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
  va_end(values);
  if (written < 0) message[0] = '\0';

  if (_framed(row) && watching) {
    if (watching->reports++ == 0) {
      watching->first = site;
      watching->first_code = code;
    }
    if (!flood) flood = &watching->flood;
  }
  if (flood && !_flood_failure(flood, site, code, message)) return _result_of(row, code);
  const int result = _report_row(row, message, code, key);
  if (row.once) {
    os_printf("%s\n", OS_ONCE_LINE);
    if (row.then) os_printf("%s\n", row.then);
  }
  return result;
}

void os_flood_end(os_flood_t *flood) {
  _flood_sum_up(flood);
  flood->run = 0;
}

void os_report_watch(os_report_watch_t *watch) {
  watching = watch;
}

// ---- the framed reports ------------------------------------------------------------

int os_error_report(const char *message, const char *function, std::int32_t code, int line,
                    const char *source) {
  report_text report{};
  _report_add(&report, "%s\n", message ? message : "");
  if (function)
    _report_add(&report, "Function: %s()\nError Code: %ld\n", function, static_cast<long>(code));
  _report_add(&report, "Source: line %d in %s\n", line, _source_name(source));
  os_printf("\n");
  os_printf("%s", RULE);
  os_printf("%s\n", report.text);
  os_printf("%s", RULE);
  return code;
}

int os_error_report_plx(const char *message, const char *function, PLX_STATUS status,
                        const plx_device_key *key, int line, const char *source) {
  report_text report{};
  _report_add(&report, "%s\n", message ? message : "");
  if (function) _report_add(&report, "Function: %s()\n", function);
  if (status > 0)
    _report_add(&report, "Error Code: %ld (0x%lX, %s)\n", static_cast<long>(status),
                static_cast<unsigned long>(status), os_plx_status_name(status));
  if (key)
    _report_add(&report, "PCI Bus: %ld\nPCI Slot: %ld\nPCI Function: %ld\n",
                static_cast<long>(key->bus), static_cast<long>(key->slot),
                static_cast<long>(key->function));
  _report_add(&report, "Source: line %d in %s\n", line, _source_name(source));
  os_printf("%s", RULE);
  os_printf("%s", report.text);
  os_printf("%s", RULE);
  return os_result_from_plx(status);
}

int os_error_report_win(const char *message, const char *function, DWORD code, int line,
                        const char *source) {
  report_text report{};
  _report_add(&report, "%s\nFunction: %s()\nError Code: 0x%lX\n", message ? message : "",
              function ? function : "", static_cast<unsigned long>(code));
  _report_add(&report, "Source: line %d in %s\n", line, _source_name(source));
  os_printf("\n");
  os_printf("%s", RULE);
  os_printf("%s\n", report.text);
  os_printf("%s", RULE);
  return os_result_from_win(code);
}
