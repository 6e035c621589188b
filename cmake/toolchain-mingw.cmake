# What the two Windows toolchains share (toolchain-mingw-i686.cmake,
# toolchain-mingw-x86_64.cmake), included by each once it has named the
# target: CMAKE_SYSTEM_PROCESSOR, QB_MINGW_TRIPLE, QB_WINDOWS_BITS, and the
# Wine loader that runs its programs (QB_WINE_NAMES, QB_WINE_PATHS).
#
# The posix thread model is the one whose libstdc++ has std::thread and
# std::mutex. Everything the compiler brings (libgcc, libstdc++, winpthread)
# is linked statically, so the DLL and the test programs need nothing beyond
# the system's own DLLs.
set(CMAKE_SYSTEM_NAME Windows)

find_program(CMAKE_C_COMPILER ${QB_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER ${QB_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER ${QB_MINGW_TRIPLE}-windres REQUIRED)
find_program(QB_MINGW_OBJDUMP ${QB_MINGW_TRIPLE}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${QB_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Programs built here run under Wine (ctest, try_run). The build adds its own
# prefix and settings to this (cmake/windows.cmake).
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(QB_WINE NAMES ${QB_WINE_NAMES} PATHS ${QB_WINE_PATHS})
  if(QB_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QB_WINE})
  endif()
endif()
