// The process's surroundings: current directory, environment, the
// executable's path, and the run-time lookup of IsWow64Process.
//
// Return values follow Windows. GetCurrentDirectoryA and
// GetEnvironmentVariableA give the length without the NUL when the text
// fits, otherwise the size needed including the NUL. GetModuleFileNameA
// cuts the path to size - 1 characters, returns size and sets
// ERROR_INSUFFICIENT_BUFFER when it does not fit.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>

#include "platform/win32/posix/win32_kernel.h"

namespace qbwin {

using namespace kernel;

namespace {

// Module handles are the addresses of these records.
struct module_rec {
  const char *name;
};
constinit module_rec executable_module{"(executable)"};
constinit module_rec kernel32_module{"kernel32.dll"};

struct export_rec {
  const char *name;
  FARPROC address;
};
const std::array<export_rec, 1> kernel32_exports{{
    {"IsWow64Process", reinterpret_cast<FARPROC>(&IsWow64Process)},
}};

DWORD copy_out(const char *text, std::size_t length, LPSTR buffer, DWORD size) {
  if (buffer != nullptr && size > length) {
    memcpy(buffer, text, length + 1);
    return static_cast<DWORD>(length);
  }
  return static_cast<DWORD>(length + 1);
}

// A 32-bit process on a kernel for a 64-bit machine runs under the 32-bit
// layer; a 64-bit process never does.
bool kernel_is_64bit() {
  utsname u{};
  if (uname(&u) != 0) return false;
  return strstr(u.machine, "64") != nullptr || strcmp(u.machine, "s390x") == 0;
}

} // namespace

DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer) {
  DWORD error;
  if (fault(hook::GetCurrentDirectoryA, &error)) {
    set_error(error);
    return 0;
  }
  char *path = getcwd(nullptr, 0);
  if (path == nullptr) {
    set_error(error_from_errno(errno));
    return 0;
  }
  const DWORD result = copy_out(path, strlen(path), buffer, size);
  free(path);
  return result;
}

DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size) {
  DWORD error;
  if (fault(hook::GetEnvironmentVariableA, &error)) {
    set_error(error);
    return 0;
  }
  if (name == nullptr) {
    set_error(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char *value = getenv(name);
  if (value == nullptr) {
    set_error(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  const std::size_t length = strlen(value);
  if (length == 0) {
    // Set but empty: 0 like an unset one, told apart by the last error.
    if (buffer != nullptr && size > 0) buffer[0] = '\0';
    set_error(ERROR_SUCCESS);
    return 0;
  }
  return copy_out(value, length, buffer, size);
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) {
  DWORD error;
  if (fault(hook::GetModuleFileNameA, &error)) {
    set_error(error);
    return 0;
  }
  if (module != nullptr && module != &executable_module) {
    set_error(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  if (buffer == nullptr && size != 0) {
    set_error(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Paths may outgrow PATH_MAX; grow until readlink leaves room.
  std::size_t capacity = 4096;
  char *path = nullptr;
  ssize_t length;
  for (;;) {
    path = static_cast<char *>(malloc(capacity));
    if (path == nullptr) {
      set_error(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    length = readlink("/proc/self/exe", path, capacity);
    if (length < 0) {
      const int e = errno;
      free(path);
      set_error(error_from_errno(e));
      return 0;
    }
    if (static_cast<std::size_t>(length) < capacity) break;
    free(path);
    capacity *= 2;
  }
  DWORD result;
  if (static_cast<std::size_t>(length) < size) {
    memcpy(buffer, path, static_cast<std::size_t>(length));
    buffer[length] = '\0';
    result = static_cast<DWORD>(length);
  } else {
    if (size > 0) {
      memcpy(buffer, path, size - 1);
      buffer[size - 1] = '\0';
    }
    set_error(ERROR_INSUFFICIENT_BUFFER);
    result = size;
  }
  free(path);
  return result;
}

HMODULE GetModuleHandleA(LPCSTR name) {
  DWORD error;
  if (fault(hook::GetModuleHandleA, &error)) {
    set_error(error);
    return nullptr;
  }
  if (name == nullptr) return &executable_module;
  // Windows matches module names without regard to case and adds ".dll"
  // to a name without an extension.
  if (strcasecmp(name, "kernel32.dll") == 0 || strcasecmp(name, "kernel32") == 0)
    return &kernel32_module;
  set_error(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  DWORD error;
  if (fault(hook::GetProcAddress, &error)) {
    set_error(error);
    return nullptr;
  }
  if (module != &kernel32_module && module != &executable_module) {
    set_error(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // Names below 0x10000 are ordinals; none are exported here.
  if (module == &kernel32_module && reinterpret_cast<std::uintptr_t>(name) >= 0x10000) {
    for (const export_rec &e : kernel32_exports)
      if (strcmp(e.name, name) == 0) return e.address;
  }
  set_error(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

BOOL IsWow64Process(HANDLE process, PBOOL wow64) {
  DWORD error;
  if (fault(hook::IsWow64Process, &error)) {
    set_error(error);
    return FALSE;
  }
  if (process != GetCurrentProcess()) {
    set_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (wow64 == nullptr) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *wow64 = sizeof(void *) == 4 && kernel_is_64bit() ? TRUE : FALSE;
  return TRUE;
}

} // namespace qbwin
