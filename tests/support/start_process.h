// CreateProcessA for the suites' children, with Wine's one transient refusal
// taken again. Under load, Wine's loader can lose a new process before it has
// run a line of its own (its address space reservations collide), and
// CreateProcess then fails with ERROR_INTERNAL_ERROR: nothing ran, so starting
// it again is the same request, not a second run of anything. Every other
// failure is answered at once.
#pragma once

#if defined(_WIN32)
#include <windows.h>

namespace qbtest {

inline BOOL start_process(const char *exe, char *line, BOOL inherit, DWORD flags, void *env,
                          const char *cwd, STARTUPINFOA *si, PROCESS_INFORMATION *pi) {
  constexpr int ATTEMPTS = 5;
  for (int attempt = 1;; ++attempt) {
    if (CreateProcessA(exe, line, nullptr, nullptr, inherit, flags, env, cwd, si, pi)) return TRUE;
    const DWORD why = GetLastError();
    if (why != ERROR_INTERNAL_ERROR || attempt == ATTEMPTS) {
      SetLastError(why);
      return FALSE;
    }
    Sleep(50u * static_cast<DWORD>(attempt));
  }
}

} // namespace qbtest
#endif
