# Cross build for 32-bit Windows with mingw-w64 (i686), run under Wine
# (Debian's `wine` runs the 32-bit loader).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(QB_MINGW_TRIPLE i686-w64-mingw32)
set(QB_WINDOWS_BITS 32)
set(QB_WINE_NAMES wine)
set(QB_WINE_PATHS "")
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw.cmake)
