# Cross build for 64-bit Windows with mingw-w64 (x86-64), run under Wine's
# 64-bit loader (Debian's wine64, which it keeps out of PATH: its `wine`
# runs the 32-bit loader where both are installed).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QB_MINGW_TRIPLE x86_64-w64-mingw32)
set(QB_WINDOWS_BITS 64)
set(QB_WINE_NAMES wine64)
set(QB_WINE_PATHS /usr/lib/wine /usr/lib64/wine)
# The 64-bit install folders sit beside the 32-bit build's, so that both
# DLLs install into one tree.
set(CMAKE_INSTALL_BINDIR bin64 CACHE PATH "The 64-bit DLL and tool")
set(CMAKE_INSTALL_LIBDIR lib64 CACHE PATH "The 64-bit import library, .def and packages")
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw.cmake)
