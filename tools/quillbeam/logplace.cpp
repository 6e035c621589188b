// Where the library's log goes when the tool runs it. The library falls
// back to the current directory and then to standard output; the tool owns
// its environment, so it picks a file it has checked it can open, in a
// per-user state folder, and never lets the log reach standard output,
// where it would break --json for scripts.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <regex>

#include "tool.h"

namespace qbtool {
namespace {

namespace fs = std::filesystem;

constexpr const char *LOG_FILE_VAR = "QUILLBEAM_DIL_LOG_FILE";
constexpr const char *LOG_DIR_VAR = "QUILLBEAM_DIL_LOG_DIR";

log_place place;

std::string env_text(const char *name) {
  const char *v = std::getenv(name);
  return v ? v : "";
}

// The library's generated name with the process id added, so that parallel
// runs never share a file.
std::string own_file_name() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local = local_time(secs);
  char text[96];
  std::snprintf(text, sizeof text, "quillbeam_dil_log_%04d%02d%02d_%02d.%02d.%02d.%03d_%ld.txt",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<int>(ms), static_cast<long>(process_id()));
  return text;
}

// Opens (and creates) the file the way the library will, to know it can.
bool can_append(const std::string &path, std::string *why) {
  std::FILE *f = std::fopen(path.c_str(), "a+");
  if (!f) {
    *why = std::strerror(errno);
    return false;
  }
  std::fclose(f);
  return true;
}

// A folder the library can create a generated name in.
bool can_create_in(const std::string &dir, std::string *why) {
  std::string probe =
      (fs::path(dir) / ("quillbeam_probe_" + std::to_string(process_id()))).string();
  std::FILE *f = std::fopen(probe.c_str(), "w");
  if (!f) {
    *why = std::strerror(errno);
    return false;
  }
  std::fclose(f);
  std::remove(probe.c_str());
  return true;
}

// Keeps the newest LOG_KEEP of the tool's own files in `dir`.
void prune(const std::string &dir) {
  static const std::regex own(R"(quillbeam_dil_log_[0-9]{8}_[0-9.]{12}_[0-9]+\.txt)");
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(dir, ec)) {
    if (!std::regex_match(entry.path().filename().string(), own)) continue;
    auto when = entry.last_write_time(ec);
    if (!ec) files.emplace_back(when, entry.path());
  }
  if (files.size() <= LOG_KEEP) return;
  std::sort(files.begin(), files.end(), [](const auto &a, const auto &b) { return a > b; });
  for (size_t i = LOG_KEEP; i < files.size(); ++i)
    fs::remove(files[i].second, ec); // a file still open elsewhere may stay
}

void point_at(const std::string &file) {
  set_env(LOG_FILE_VAR, file.c_str());
  set_env(LOG_DIR_VAR, nullptr);
}

// The tool's own choice: the state folder, else the temporary folder, else
// the null device. True when the first choice held.
bool own_place(std::string *first_why) {
  std::vector<std::string> dirs{state_dir(), temp_dir()};
  for (size_t i = 0; i < dirs.size(); ++i) {
    const std::string &dir = dirs[i];
    std::string why = "no folder is known";
    if (!dir.empty()) {
      std::error_code ec;
      fs::create_directories(dir, ec);
      std::string file = (fs::path(dir) / own_file_name()).string();
      if (can_append(file, &why)) {
        place.file = file;
        place.dir = dir;
        point_at(file);
        prune(dir);
        return i == 0;
      }
    }
    if (i == 0) {
      *first_why = dir.empty() ? std::string() : dir + ": ";
      *first_why += why;
    }
  }
  place.file = null_device();
  place.discarded = true;
  point_at(place.file);
  return false;
}

void tell(const std::string &what) {
  std::string where = place.discarded ? "the log is discarded (" + place.file + ")"
                                      : "the log goes to " + place.file;
  std::cerr << "quillbeam: " << what << "; " << where << "\n";
}

} // namespace

const log_place &log_where() {
  return place;
}

void log_prepare(const options &opt) {
  place = log_place{};
  std::string why;
  if (opt.no_log) {
    place.file = null_device();
    place.discarded = true;
    place.chosen_by = "--no-log";
    point_at(place.file);
    return;
  }
  if (!opt.log_file.empty()) {
    place.chosen_by = "--log";
    if (can_append(opt.log_file, &why)) {
      place.file = opt.log_file;
      point_at(place.file);
      return;
    }
    own_place(&why);
    tell("--log " + opt.log_file + " cannot be opened (" + why + ")");
    return;
  }
  std::string file = env_text(LOG_FILE_VAR), dir = env_text(LOG_DIR_VAR);
  if (!file.empty() || !dir.empty()) {
    // The user's own setting, as the library tries it: the file, a new file
    // beside it, then the folder.
    place.chosen_by = file.empty() ? LOG_DIR_VAR : LOG_FILE_VAR;
    if (!file.empty() && can_append(file, &why)) {
      place.file = file;
      return;
    }
    std::string beside = file.empty() ? "" : fs::path(file).parent_path().string();
    for (const std::string &d : {beside, dir}) {
      if (!d.empty() && can_create_in(d, &why)) {
        place.dir = d;
        return;
      }
    }
    own_place(&why);
    tell(std::string(place.chosen_by) + " names no place the log can be written (" + why + ")");
    place.chosen_by = "";
    return;
  }
  if (!own_place(&why)) tell("no log folder is usable (" + why + ")");
}

std::string log_where_text() {
  if (place.discarded) return "discarded (" + place.file + ")";
  if (!place.file.empty()) return place.file;
  return "a new file in " + place.dir;
}

} // namespace qbtool
