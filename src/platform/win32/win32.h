// The Windows kernel services the OS layer is written against.
//
// On Windows these are the real API. Elsewhere a small stand-in implements
// exactly this subset with Windows semantics (posix/), in its own namespace so
// nothing of it leaks out of the library.
#pragma once

#if defined(_WIN32)
// <windows.h> first: the other two need its types.
#include <windows.h>

#include <mmsystem.h>
#include <process.h>
#else
#include "posix/win32_posix.h"
#endif
