// The summaries' statistics.
#include <algorithm>
#include <cmath>

#include "tool.h"

namespace qbtool {

// Nearest rank: the smallest value that at least p percent of the sample
// are at or below, so the rank rounds up.
double percentile(std::vector<double> sample, double p) {
  if (sample.empty()) return 0;
  std::sort(sample.begin(), sample.end());
  size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sample.size())));
  return sample[std::clamp<size_t>(rank, 1, sample.size()) - 1];
}

} // namespace qbtool
