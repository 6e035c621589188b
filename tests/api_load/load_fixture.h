// The library loaded fresh on a simulated bus, and what the load suites
// assert with: the log as (stamped or not, text) lines, the framed reports
// as they read in the log, the banners, and the information device's text.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/dil_harness.h"
#include "support/wow64.h"

namespace qbtest {

// ---- the log, line by line ----------------------------------------------------

// Builders for expected bodies: S(...) stamped lines, P(...) plain ones.
inline log_body S(std::initializer_list<std::string> lines) {
  log_body out;
  for (const std::string &l : lines)
    out.push_back({true, l});
  return out;
}
inline log_body P(std::initializer_list<std::string> lines) {
  log_body out;
  for (const std::string &l : lines)
    out.push_back({false, l});
  return out;
}
inline log_body cat(std::initializer_list<log_body> parts) {
  log_body out;
  for (const log_body &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// True when `part` appears in `body` as consecutive lines.
inline bool contains(const log_body &body, const log_body &part) {
  return std::search(body.begin(), body.end(), part.begin(), part.end()) != body.end();
}

// The header is the twelve plain lines before the first stamped one (four
// empty lines, seven header lines, one empty line); the body is the rest.
constexpr std::size_t HEADER_LINES = 12;

inline log_body body_of(const log_body &all) {
  if (all.size() < HEADER_LINES) return {};
  return log_body(all.begin() + HEADER_LINES, all.end());
}

// ---- texts of the library ---------------------------------------------------

inline const std::string RULE(40, '=');
inline const std::string TITLE = "Driver DLL (DIL)";
inline const std::string VERSION = "2.4.91.1";

inline log_body banner(const char *what) {
  // "loaded:" and "unloaded:" have two blanks after the colon.
  return S({TITLE + " " + what + " version " + VERSION});
}
// The PLX driver's choice is a diagnostic line: by default the loading
// banner stands alone, whichever driver the load finds.
inline log_body LOADING() {
  return banner("loading:");
}
inline log_body LOADED() {
  return banner("loaded: ");
}
inline log_body LOAD_FAILURE() {
  return banner("load failure:");
}
inline log_body UNLOADING() {
  return banner("unloading:");
}
inline log_body UNLOADED() {
  return banner("unloaded: ");
}
inline log_body NO_DEVICES() {
  return S({"No devices loaded."});
}
inline log_body DEVICE_LOADED() {
  return S({"Device loaded:  QUILLBEAM"});
}

inline const char *plx_status_name(int status) {
  static const char *const names[] = {
      "PLX_STATUS_OK",
      "PLX_STATUS_FAILED",
      "PLX_STATUS_NULL_PARAM",
      "PLX_STATUS_UNSUPPORTED",
      "PLX_STATUS_NO_DRIVER",
      "PLX_STATUS_INVALID_OBJECT",
      "PLX_STATUS_VER_MISMATCH",
      "PLX_STATUS_INVALID_OFFSET",
      "PLX_STATUS_INVALID_DATA",
      "PLX_STATUS_INVALID_SIZE",
      "PLX_STATUS_INVALID_ADDR",
      "PLX_STATUS_INVALID_ACCESS",
      "PLX_STATUS_INSUFFICIENT_RES",
      "PLX_STATUS_TIMEOUT",
      "PLX_STATUS_CANCELED",
      "PLX_STATUS_COMPLETE",
      "PLX_STATUS_PAUSED",
      "PLX_STATUS_IN_PROGRESS",
      "PLX_STATUS_PAGE_GET_ERROR",
      "PLX_STATUS_PAGE_LOCK_ERROR",
      "PLX_STATUS_LOW_POWER",
      "PLX_STATUS_IN_USE",
      "PLX_STATUS_DISABLED",
      "PLX_STATUS_PENDING",
      "PLX_STATUS_NOT_FOUND",
      "PLX_STATUS_INVALID_STATE",
      "PLX_STATUS_BUFF_TOO_SMALL",
      "PLX_STATUS_RSVD_LAST_ERROR",
  };
  return status >= 512 && status <= 539 ? names[status - 512] : "Unrecognized value.";
}

inline std::string hex_upper(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", value);
  return text;
}

// Where a simulated device sits: the three lines a report prints for a
// record's device key.
struct pci_location {
  int bus;
  int slot;
  int function;
};

// Device i of a simulated bus sits at bus 1 + i / 16, slot 4 + i % 16,
// function 0.
inline pci_location sim_location(int dev) {
  return {1 + dev / 16, 4 + dev % 16, 0};
}

// What a configuration read that the driver fails answers: all ones, as a
// master abort reads.
inline unsigned sim_failed_config_read_value() {
  return 0xFFFFFFFFu;
}

// A PLX report: rule, message, function, status, location, source, rule.
inline log_body plx_report(const std::string &message, const std::string &function, int status,
                           const pci_location *where, int line, const std::string &source) {
  log_body out = S({RULE, message, "Function: " + function + "()"});
  if (status > 0)
    out.push_back({true, "Error Code: " + std::to_string(status) + " (0x" +
                             hex_upper(static_cast<unsigned>(status)) + ", " +
                             plx_status_name(status) + ")"});
  if (where) {
    out.push_back({true, "PCI Bus: " + std::to_string(where->bus)});
    out.push_back({true, "PCI Slot: " + std::to_string(where->slot)});
    out.push_back({true, "PCI Function: " + std::to_string(where->function)});
  }
  out.push_back({true, "Source: line " + std::to_string(line) + " in " + source});
  out.push_back({true, RULE});
  return out;
}

// An error report: rule, message, [function, code,] source, rule.
inline log_body error_report(const std::string &message, const char *function, int code, int line,
                             const std::string &source) {
  log_body out = S({RULE, message});
  if (function) {
    out.push_back({true, std::string("Function: ") + function + "()"});
    out.push_back({true, "Error Code: " + std::to_string(code)});
  }
  out.push_back({true, "Source: line " + std::to_string(line) + " in " + source});
  out.push_back({true, RULE});
  return out;
}

// The information text as the log shows it: an empty line, the four lines,
// an empty line, none stamped.
inline std::string info_text(int boards) {
  std::string models;
  for (int i = 0; i < boards; ++i)
    models += (i ? "," : "") + std::string("QUILLBEAM");
  return "version: " + VERSION + "\n32-bit support: " + support_32bit() +
         "\nboards: " + std::to_string(boards) + "\nmodels: " + models + "\n";
}

inline log_body info_dump(int boards) {
  log_body out = P({""});
  std::istringstream in(info_text(boards));
  std::string line;
  while (std::getline(in, line))
    out.push_back({false, line});
  out.push_back({false, ""});
  return out;
}

// ---- the fixture ----------------------------------------------------------------

struct fault {
  const char *operation;
  int nth;
  int count;
  int status;
};

class load_fixture : public sim_fixture {
protected:
  // The header names both variables; only the file is set here.
  scoped_env no_log_dir{"QUILLBEAM_DIL_LOG_DIR", nullptr};

  // Configures the bus, then the fault plans (configure clears them), then
  // loads; returns init's result.
  int start_with(const char *list, const std::vector<fault> &faults,
                 std::array<int, 3> api = {7, 2, 5}) {
    EXPECT_EQ(lib.sim_configure(list), 0);
    lib.sim_set_api_version(api[0], api[1], api[2]);
    for (const fault &f : faults)
      EXPECT_EQ(lib.sim_fail(f.operation, f.nth, f.count, f.status), 0) << f.operation;
    return lib.init();
  }

  // The log's body once the library is gone (the file is complete only
  // after the unload has closed it).
  log_body body_after_unload() {
    lib.unload();
    return body_of(read_entries(log_path));
  }

  std::string read_info(std::uint32_t count = 2048) {
    std::vector<char> buffer(count + 1, '\x7F');
    const int n = lib.read(QUILLBEAM_INFO_HANDLE, buffer.data(), count);
    EXPECT_GT(n, 0);
    return std::string(buffer.data());
  }

  // The register accesses of simulated device `dev` since the last call.
  std::vector<quillbeam_sim_access> trace(int dev) {
    std::vector<quillbeam_sim_access> out(65536);
    const int n = lib.sim_trace(dev, out.data(), static_cast<int>(out.size()));
    EXPECT_GE(n, 0);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }

  // Opening a board starts its notification thread; this waits until the
  // thread sits in its first notification wait, so later counts are quiet.
  void wait_for_notification_waits(int count) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (lib.sim_calls("PlxPci_NotificationWait") < count) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "notification thread never waited";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  int token = 0; // the open's third argument: tested, never used
};

} // namespace qbtest
