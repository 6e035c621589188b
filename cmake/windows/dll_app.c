/* An application's view of quillbeam_dil.dll. This C program is linked
 * against the DLL's import library (so the exports must be undecorated cdecl
 * names), reads the version resource as Windows reports it, and reads the
 * information device's text on a simulated board, whose second line must
 * follow what IsWow64Process says about this process. Exit code 0 when every
 * check holds. */
#include <windows.h>
#include <winver.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quillbeam/dil.h"
#include "quillbeam/sim.h"

static int checks;
static int failures;

static void check(int ok, const char *what, const char *detail) {
  ++checks;
  if (!ok) {
    ++failures;
    printf("FAILED: %s (%s)\n", what, detail ? detail : "");
  }
}

static const char *query_string(void *info, const char *name) {
  char key[128];
  void *value = NULL;
  UINT length = 0;
  snprintf(key, sizeof key, "\\StringFileInfo\\040904b0\\%s", name);
  if (!VerQueryValueA(info, key, &value, &length) || !value) return "";
  return (const char *)value;
}

static void check_version_resource(void) {
  static char info[16384];
  char path[MAX_PATH];
  DWORD handle = 0;
  DWORD size;
  VS_FIXEDFILEINFO *fixed = NULL;
  UINT length = 0;
  HMODULE dll = GetModuleHandleA("quillbeam_dil.dll");

  check(dll != NULL, "the DLL is loaded by its import library", NULL);
  if (!dll) return;
  GetModuleFileNameA(dll, path, sizeof path);
  size = GetFileVersionInfoSizeA(path, &handle);
  check(size > 0 && size <= sizeof info, "the DLL has a version resource", path);
  if (size == 0 || size > sizeof info || !GetFileVersionInfoA(path, 0, size, info)) return;
  check(VerQueryValueA(info, "\\", (void **)&fixed, &length) && fixed &&
            fixed->dwFileVersionMS == 0x00020004u && fixed->dwFileVersionLS == 0x005B0001u,
        "binary file version 2.4.91.1", NULL);
  check(strcmp(query_string(info, "FileVersion"), "2.4.91.1") == 0, "FileVersion",
        query_string(info, "FileVersion"));
  check(strcmp(query_string(info, "FileDescription"), "Driver DLL (DIL)") == 0, "FileDescription",
        query_string(info, "FileDescription"));
}

static int under_wow64(void) {
  typedef BOOL(WINAPI * is_wow64_fn)(HANDLE, PBOOL);
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  is_wow64_fn fn = kernel ? (is_wow64_fn)(void *)GetProcAddress(kernel, "IsWow64Process") : NULL;
  BOOL flag = FALSE;
  return fn && fn(GetCurrentProcess(), &flag) && flag;
}

static void check_information_device(void) {
  char expected[256];
  char text[1024];
  char detail[32];
  int handle;
  int count;

  snprintf(expected, sizeof expected,
           "version: 2.4.91.1\n32-bit support: %s\nboards: 1\nmodels: QUILLBEAM\n",
           sizeof(void *) == 8 ? "No (64-bit)"
           : under_wow64()     ? "Yes"
                               : "Yes (Native)");
  check(quillbeam_sim_configure(NULL) == 0, "quillbeam_sim_configure", NULL);
  check(quillbeam_dil_init() == 0, "quillbeam_dil_init", NULL);
  /* The third argument must not be null; the library never reads it. */
  handle = quillbeam_dil_open(-1, 0, &count);
  snprintf(detail, sizeof detail, "%d", handle);
  check(handle == 0x8FA7, "open of the information device", detail);
  memset(text, 0, sizeof text);
  count = quillbeam_dil_read(handle, text, sizeof text);
  /* A large buffer gets the text without its final newline, and the count
   * of the whole text (the NUL took the newline's place). */
  check(count == (int)strlen(expected) && strncmp(text, expected, strlen(expected) - 1) == 0 &&
            text[strlen(expected) - 1] == '\0',
        "information text", text);
  count = quillbeam_dil_close(handle);
  snprintf(detail, sizeof detail, "%d", count);
  check(count == 0, "close of the information device", detail);
}

int main(void) {
  char log[MAX_PATH + 64];
  char dir[MAX_PATH];

  GetTempPathA(sizeof dir, dir);
  snprintf(log, sizeof log, "QUILLBEAM_DIL_LOG_FILE=%sqb_dll_app_%lu.log", dir,
           (unsigned long)GetCurrentProcessId());
  _putenv(log);

  check_version_resource();
  check_information_device();
  printf("%d checks, %d failed\n", checks, failures);
  if (failures) printf("log: %s\n", strchr(log, '=') + 1);
  return failures == 0 ? 0 : 1;
}
