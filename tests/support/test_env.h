// Environment variables for the static-core suites, on either platform.
#pragma once

#include <cstdlib>

namespace qbtest {

inline void set_env(const char *name, const char *value) {
#if defined(_WIN32)
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}

inline void clear_env(const char *name) {
#if defined(_WIN32)
  _putenv_s(name, "");
#else
  unsetenv(name);
#endif
}

// Where output goes to be dropped.
#if defined(_WIN32)
constexpr const char *NULL_DEVICE = "NUL";
#else
constexpr const char *NULL_DEVICE = "/dev/null";
#endif

} // namespace qbtest
