// quillbeam doctor: a real board's set-up checked step by step, with what
// to do at each step that fails.
#pragma once

#include <string>
#include <vector>

#include "tool.h"

namespace qbtool {

enum class step_status { ok, warn, fail, skip };

struct doctor_step {
  std::string name;   // "bound driver"
  std::string device; // the board it is about, "" for the machine
  step_status status = step_status::ok;
  std::vector<std::string> found; // what was seen, one line each
  std::string todo;               // what to do, for warn and fail
};

// The host's steps (posix/doctor_sys.cpp: sysfs and /dev; win32/): the
// machine's devices, drivers, IOMMU, nodes and limits, under `root` ("" for
// the machine's own; a folder that holds sys/, dev/, etc/ and lib/ for tests).
void doctor_host_steps(const std::string &root, std::vector<doctor_step> *steps);

// The library loaded with its diagnostic lines: the PLX driver it chose and
// why ("vfio (2 boards bound to vfio-pci)"), "" when the log cannot tell.
std::string library_driver_choice(const options &opt, int *init_result);

int cmd_doctor(const options &opt, const std::string &root);

} // namespace qbtool
