// Writing a row of the table of report sites (os_sites.h): the only way the
// library puts a line into its log after the header.
//
//   os_report<os_site::irq_enable>(status, &rec->key, rec->board_index);
//   os_line<os_site::load_no_devices>();
//
// The values fill the row's message; their types are checked against its
// conversions when the call is compiled (int for %d, unsigned for %X,
// long for %ld, unsigned long for %lX, a char pointer for %s).
#pragma once

#include <cstdint>
#include <type_traits>

#include "os/os_sites.h"
#include "platform/plx/plx.h"

namespace os_format {

template <typename T> constexpr char kind_of() {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, int>) return 'i';
  if constexpr (std::is_same_v<D, long>) return 'l';
  if constexpr (std::is_same_v<D, unsigned>) return 'u';
  if constexpr (std::is_same_v<D, unsigned long>) return 'm';
  if constexpr (std::is_same_v<D, const char *> || std::is_same_v<D, char *>) return 's';
  return '?';
}

constexpr bool digit(char c) {
  return c >= '0' && c <= '9';
}

// Whether `kinds` (one kind_of letter per value) is what `format` takes.
constexpr bool fits(const char *format, const char *kinds) {
  for (const char *f = format; *f; ++f) {
    if (*f != '%') continue;
    ++f;
    if (*f == '%') continue;
    while (*f == '-' || *f == '+' || *f == ' ' || *f == '#' || *f == '0')
      ++f;
    while (digit(*f))
      ++f;
    if (*f == '.') {
      ++f;
      if (*f == '*') {
        if (*kinds++ != 'i') return false;
        ++f;
      }
      while (digit(*f))
        ++f;
    }
    const bool wide = *f == 'l';
    if (wide) ++f;
    char wanted = '?';
    if (*f == 'd' || *f == 'i' || *f == 'c') wanted = wide ? 'l' : 'i';
    if (*f == 'u' || *f == 'x' || *f == 'X') wanted = wide ? 'm' : 'u';
    if (*f == 's' && !wide) wanted = 's';
    if (wanted == '?' || *kinds != wanted) return false;
    ++kinds;
  }
  return *kinds == '\0';
}

template <os_site S, typename... A> constexpr bool fits_site() {
  constexpr char kinds[] = {kind_of<A>()..., '\0'};
  return fits(os_site_of(S).message, kinds);
}

} // namespace os_format

// A run of failures of one report that a loop can repeat without end (the
// notification thread's, the load's walk over a driver that fails every
// device alike): the first OS_FLOOD_FULL identical reports of a run (same
// site, code and text) are written in full, later ones are counted and
// summed up as "<message> repeated N times." at most once a second, and
// once more when the run ends. Lives with the loop, cleared to start.
constexpr int OS_FLOOD_FULL = 10;
constexpr std::int32_t OS_FLOOD_SUMMARY_MS = 1000;
struct os_flood_t {
  int run;                 // identical reports since the run began
  int counted;             // reports not yet summed up
  std::int64_t summary_at; // tick stamp of the last full report or summary
  os_site site;
  std::int64_t code;
  char message[128];
};
// The run is over (the call succeeded, the loop ends): what is counted is
// summed up, and the next failure starts a new run.
void os_flood_end(os_flood_t *flood);

// What the reports of one thread did while a caller watched them: the load
// watches each device of its walk. Framed reports pass through `flood`.
struct os_report_watch_t {
  os_flood_t flood;
  int reports;   // framed reports since the caller last cleared it
  os_site first; // the first of them
  std::int64_t first_code;
};
// This thread's framed reports pass through `watch` from now on; null ends it.
void os_report_watch(os_report_watch_t *watch);

// Writes the row: a framed report with the code (a decimal error code, a PLX
// status or a Windows error code, by the row's form) and the device key for
// its PCI lines (PLX reports, or none), or a plain line. With `flood`, a
// repeat may be counted instead. Returns the report's result: the code for
// an error report, the PLX or Windows mapping for those, 0 for a line.
int os_report_site(os_flood_t *flood, os_site site, std::int64_t code, const plx_device_key *key,
                   ...);

template <os_site S, typename... A>
int os_report(std::int64_t code, const plx_device_key *key, A... values) {
  static_assert(os_format::fits_site<S, A...>(), "the values do not fit the row's message");
  return os_report_site(nullptr, S, code, key, values...);
}

template <os_site S, typename... A>
int os_report_flooded(os_flood_t *flood, std::int64_t code, const plx_device_key *key,
                      A... values) {
  static_assert(os_format::fits_site<S, A...>(), "the values do not fit the row's message");
  return os_report_site(flood, S, code, key, values...);
}

template <os_site S, typename... A> void os_line(A... values) {
  static_assert(os_site_of(S).form == os_form::line || os_site_of(S).form == os_form::line_direct);
  static_assert(os_format::fits_site<S, A...>(), "the values do not fit the row's message");
  os_report_site(nullptr, S, 0, nullptr, values...);
}
