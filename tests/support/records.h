// The public records as the suites build, compare and print them.
#pragma once

#include <cstdint>
#include <ostream>

#include "quillbeam/sim.h"

inline bool operator==(const quillbeam_sim_access &a, const quillbeam_sim_access &b) {
  return a.write == b.write && a.bar == b.bar && a.width == b.width && a.offset == b.offset &&
         a.value == b.value;
}

inline void PrintTo(const quillbeam_sim_access &a, std::ostream *os) {
  *os << (a.write ? "write" : "read") << " bar" << a.bar << "+0x" << std::hex << a.offset << " w"
      << std::dec << a.width << " = 0x" << std::hex << a.value << std::dec;
}

namespace qbtest {

// A wait on these sources, with a limit in milliseconds (0: none).
inline wait_rec make_wait(std::uint32_t irq, std::uint32_t board, std::uint32_t timeout_ms = 0) {
  wait_rec w{};
  w.irq_events = irq;
  w.board_events = board;
  w.timeout_ms = timeout_ms;
  return w;
}

} // namespace qbtest
