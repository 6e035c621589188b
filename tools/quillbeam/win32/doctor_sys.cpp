// The doctor's steps on Windows: the boards are reached through the PLX
// SDK's own driver, whose set-up the Device Manager shows; the library's
// choice of driver and the log's place follow as everywhere.
#include "doctor.h"

namespace qbtool {

void doctor_host_steps(const std::string &, std::vector<doctor_step> *steps) {
  doctor_step s;
  s.name = "PCI access";
  s.status = step_status::skip;
  s.found.push_back("on Windows the library uses the PLX SDK's driver and its PlxApi DLL: the "
                    "Device Manager shows the board and its driver");
  steps->push_back(s);
}

} // namespace qbtool
