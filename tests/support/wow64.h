// The information text's second line on the machine the tests run on: what
// IsWow64Process answers about this process ("Yes" under a 64-bit system's
// 32-bit layer, "Yes (Native)" otherwise), or "No (64-bit)" for a 64-bit
// Windows process.
#pragma once

#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <cstring>

#include <sys/utsname.h>
#endif

namespace qbtest {

inline bool under_32bit_layer() {
#if defined(_WIN32)
  using query_fn = BOOL(WINAPI *)(HANDLE, PBOOL);
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  const auto query = kernel ? reinterpret_cast<query_fn>(reinterpret_cast<void *>(
                                  GetProcAddress(kernel, "IsWow64Process")))
                            : nullptr;
  BOOL wow64 = FALSE;
  return query && query(GetCurrentProcess(), &wow64) && wow64;
#else
  // The POSIX stand-in answers for the machine: a 32-bit build on a 64-bit
  // kernel is under the 32-bit layer.
  utsname u{};
  return sizeof(void *) == 4 && uname(&u) == 0 &&
         (std::strstr(u.machine, "64") != nullptr || std::strcmp(u.machine, "s390x") == 0);
#endif
}

// A 64-bit Windows process says so instead.
inline std::string support_32bit() {
#if defined(_WIN64)
  return "No (64-bit)";
#else
  return under_32bit_layer() ? "Yes" : "Yes (Native)";
#endif
}

} // namespace qbtest
