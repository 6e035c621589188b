// Loading the PLX SDK's API library at run time: the platform's loader and
// what the platform says about the SDK. One file per platform
// (plx_loader_posix.cpp, plx_loader_win32.cpp); the build takes the host's.
#pragma once

#include <cstddef>

// Loads the library `name` (a file name the loader searches for, or a path).
// Null on failure, with the loader's reason (one line) in `why`.
void *plx_loader_open(const char *name, char *why, std::size_t why_size);

// The address of the export `symbol`, or null.
void *plx_loader_symbol(void *library, const char *symbol);

// Lets go of a library that plx_loader_open gave.
void plx_loader_close(void *library);

// The names the SDK's library goes by here, tried in this order when the
// setting names none. Null-terminated.
extern const char *const plx_loader_default_names[];

// True where the SDK's library is how the platform reaches the PLX driver,
// so that it is tried first when the backend is not chosen by a setting.
extern const bool plx_loader_sdk_by_default;

// The size of the SDK's device object on this platform.
extern const std::size_t plx_loader_device_object_size;
