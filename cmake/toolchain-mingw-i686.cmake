# Cross build for 32-bit Windows with mingw-w64 (i686), run under Wine.
#
# The posix thread model is the one whose libstdc++ has std::thread and
# std::mutex. Everything the compiler brings (libgcc, libstdc++, winpthread)
# is linked statically, so the DLL and the test programs need nothing beyond
# the system's own DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(QB_MINGW_TRIPLE i686-w64-mingw32)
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
  find_program(QB_WINE wine)
  if(QB_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QB_WINE})
  endif()
endif()
