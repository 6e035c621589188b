// The information device: a short text with the library version, whether
// the process runs under a 64-bit system's 32-bit layer, the boards found
// and their models. Built once at the end of each load; read by anyone.
#include <cstdio>
#include <cstring>

#include "dil/dil.h"
#include "dil/dil_version.h"

namespace {

constexpr std::size_t INFO_SIZE = 1024;

// Empty (a lone NUL) until the first load builds it.
char info_text[INFO_SIZE];

// Appends a piece unless an earlier append failed; only the first overflow
// is reported.
int _info_append(int result, const char *piece) {
  if (result != 0) return result;
  const std::size_t length = std::strlen(info_text);
  const std::size_t add = std::strlen(piece);
  if (length + add >= INFO_SIZE) {
    os_line<os_site::info_overflow>(static_cast<int>(length + add));
    return -QUILLBEAM_EOVERFLOW;
  }
  std::memcpy(info_text + length, piece, add + 1);
  return 0;
}

using is_wow64_fn = BOOL(WINAPI *)(HANDLE, PBOOL);

// True only when the system says so: a missing query or a failed call
// means a native process.
bool _info_under_32bit_layer() {
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  if (!kernel) return false;
  FARPROC proc = GetProcAddress(kernel, "IsWow64Process");
  if (!proc) return false;
  // Through the generic function pointer type, which converts to any other.
  const auto query = reinterpret_cast<is_wow64_fn>(reinterpret_cast<void (*)()>(proc));
  BOOL wow64 = FALSE;
  if (!query(GetCurrentProcess(), &wow64)) return false;
  return wow64 != FALSE;
}

// A 64-bit Windows process is neither a native 32-bit one nor one under the
// 32-bit layer (where IsWow64Process answers FALSE for it, "Yes (Native)"
// would claim a native 32-bit process): its line says what it is.
#if defined(_WIN64)
constexpr const char *SUPPORT_64BIT_PROCESS = "No (64-bit)";
#else
constexpr const char *SUPPORT_64BIT_PROCESS = nullptr;
#endif

const char *_info_32bit_support() {
  if (SUPPORT_64BIT_PROCESS) return SUPPORT_64BIT_PROCESS;
  return _info_under_32bit_layer() ? "Yes" : "Yes (Native)";
}

} // namespace

int dil_info_build() {
  info_text[0] = '\0';
  int result = 0;
  result = _info_append(result, "version: ");
  result = _info_append(result, DIL_VERSION);
  result = _info_append(result, "\n");
  result = _info_append(result, "32-bit support: ");
  result = _info_append(result, _info_32bit_support());
  result = _info_append(result, "\n");
  result = _info_append(result, "boards: ");
  char count[16];
  std::snprintf(count, sizeof count, "%d\n", device_table.count);
  result = _info_append(result, count);
  result = _info_append(result, "models: ");
  const char *separator = "";
  for (const device_rec *rec : device_table.slot) {
    if (!rec) continue;
    result = _info_append(result, separator);
    result = _info_append(result, rec->model ? rec->model : "");
    separator = ",";
  }
  return _info_append(result, "\n");
}

int dil_info_read(void *buffer, std::uint32_t count) {
  if (!buffer) return -QUILLBEAM_EFAULT;
  if (count == 0) return 0;
  char *out = static_cast<char *>(buffer);
  const std::size_t length = std::strlen(info_text);
  if (length == 0) {
    // Nothing built yet: still a string, and the count includes its NUL.
    out[0] = '\0';
    return 1;
  }
  // The text's last character gives way to the NUL, so a large buffer gets
  // the text without its final newline.
  const std::size_t placed = length < count ? length : count;
  std::memcpy(out, info_text, placed - 1);
  out[placed - 1] = '\0';
  return static_cast<int>(placed);
}

const char *dil_info_text() {
  return info_text;
}
