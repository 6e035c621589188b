// quillbeam doctor: the host's steps, then the library's choice of driver
// and the log's place; as text or as one JSON document.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "doctor.h"

namespace qbtool {
namespace {

const char *status_word(step_status s) {
  switch (s) {
  case step_status::ok:
    return "ok";
  case step_status::warn:
    return "warn";
  case step_status::fail:
    return "FAIL";
  default:
    return "skipped";
  }
}

// The last "PLX driver: " line of a log file, without its stamp.
std::string driver_line(const std::string &file) {
  std::ifstream in(file);
  std::string found;
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find("PLX driver: ");
    if (at != std::string::npos) found = line.substr(at + 12);
  }
  return found;
}

// The newest file of a folder that the library made during this run.
std::string newest_log(const std::string &dir, std::filesystem::file_time_type since) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::string best;
  fs::file_time_type when = since;
  for (const auto &e : fs::directory_iterator(dir, ec)) {
    auto t = e.last_write_time(ec);
    if (!ec && t >= when && e.path().filename().string().rfind("quillbeam_dil_log_", 0) == 0) {
      when = t;
      best = e.path().string();
    }
  }
  return best;
}

} // namespace

std::string library_driver_choice(const options &opt, int *init_result) {
  if (session().started) {
    *init_result = 0;
    return ""; // loaded before: its log is the shell's
  }
  // The library writes its choice of driver into the log when asked to;
  // the user's own setting is kept. A discarded log is written to a file
  // of the tool's for this one load, read, and removed.
  if (!std::getenv("QUILLBEAM_DIL_LOG_DIAG")) set_env("QUILLBEAM_DIL_LOG_DIAG", "1");
  auto since = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(2);
  const log_place &lp = log_where();
  std::string scratch;
  if (lp.discarded) {
    // Only a file that can be made: the library's own fallback for one that
    // cannot is standard output.
    scratch = scratch_log_file();
    std::FILE *f = scratch.empty() ? nullptr : std::fopen(scratch.c_str(), "a");
    if (f) {
      std::fclose(f);
      set_env("QUILLBEAM_DIL_LOG_FILE", scratch.c_str());
    } else {
      scratch.clear();
    }
  }
  if (opt.sim) quillbeam_sim_configure(opt.sim_list.empty() ? nullptr : opt.sim_list.c_str());
  *init_result = quillbeam_dil_init();
  session().started = *init_result == 0;
  std::string file = !scratch.empty()   ? scratch
                     : !lp.file.empty() ? lp.file
                     : lp.dir.empty()   ? ""
                                        : newest_log(lp.dir, since);
  std::string said = file.empty() || lp.discarded != !scratch.empty() ? "" : driver_line(file);
  if (!scratch.empty()) {
    set_env("QUILLBEAM_DIL_LOG_FILE", lp.file.c_str());
    std::remove(scratch.c_str()); // the library may go on writing to it, unnamed
  }
  // A driver named by setting, the simulated bus above all, has nothing
  // more to say of itself.
  const char *plx = std::getenv("QUILLBEAM_PLX");
  bool log_read = !file.empty();
  if (said.empty() && opt.sim) {
    said = "sim (the simulated bus of --sim)";
  } else if (said.empty() && log_read && plx && *plx) {
    std::string name = plx;
    said = name.substr(0, name.find(':')) + " (QUILLBEAM_PLX=" + name + ")";
  }
  return said;
}

int cmd_doctor(const options &opt, const std::string &root) {
  std::vector<doctor_step> steps;
  doctor_host_steps(root, &steps);

  doctor_step lib;
  lib.name = "the library's driver choice";
  int init = 0;
  std::string choice = library_driver_choice(opt, &init);
  if (choice.empty()) {
    lib.status = step_status::warn;
    lib.found.push_back("not known: the log is discarded or says nothing of it");
    lib.todo = "run without --no-log: the library writes its choice into its log";
  } else {
    lib.found.push_back("PLX driver: " + choice);
    if (choice.rfind("none", 0) == 0) {
      lib.status = step_status::fail;
      lib.todo = "the reason above says what the library missed; QUILLBEAM_PLX=vfio or "
                 "QUILLBEAM_PLX=sdk names a driver, and the library's log says more";
    }
  }
  if (init != 0)
    lib.found.push_back("quillbeam_dil_init() = " + result_text(init) +
                        (init == -QUILLBEAM_ENODEV ? " (no board found)" : ""));
  steps.push_back(lib);

  doctor_step logstep;
  logstep.name = "the log";
  logstep.found.push_back(log_where_text());
  if (log_where().discarded && std::string(log_where().chosen_by) != "--no-log") {
    logstep.status = step_status::warn;
    logstep.todo = "no folder could be written: set QUILLBEAM_DIL_LOG_DIR to one, or --log FILE";
  }
  steps.push_back(logstep);

  bool failed = false;
  for (const doctor_step &s : steps)
    failed = failed || s.status == step_status::fail;
  if (opt.json) {
    json list = json::array();
    for (const doctor_step &s : steps) {
      json j{{"step", s.name},
             {"device", s.device.empty() ? json(nullptr) : json(s.device)},
             {"status", s.status == step_status::fail ? "fail" : status_word(s.status)},
             {"found", s.found}};
      if (!s.todo.empty()) j["do"] = s.todo;
      list.push_back(j);
    }
    json_print(opt, json{{"doctor", {{"steps", list}, {"result", failed ? "fail" : "ok"}}}});
  } else {
    int n = 0;
    for (const doctor_step &s : steps) {
      std::cout << ++n << ". " << s.name << (s.device.empty() ? "" : " (" + s.device + ")") << ": "
                << status_word(s.status) << "\n";
      for (const std::string &f : s.found)
        std::cout << "   " << f << "\n";
      if (!s.todo.empty()) std::cout << "   do: " << s.todo << "\n";
    }
    std::cout << (failed ? "doctor: a step failed; what to do is under it\n"
                         : "doctor: every step passed\n")
              << std::flush;
  }
  return failed ? EXIT_FAILURE_RESULT : EXIT_OK;
}

} // namespace qbtool
