# The Windows build: quillbeam_dil.dll for 32-bit Windows, cross-built with
# mingw-w64 (cmake/toolchain-mingw-i686.cmake, preset `windows`), and the
# same for 64-bit Windows (toolchain-mingw-x86_64.cmake, preset `windows64`),
# their suites run under Wine's 32-bit and 64-bit loaders. Included by the top-level CMakeLists.txt after the library's
# targets and before the suites'; whatever only Windows needs lives here.

enable_language(RC)

# ---- the DLL ---------------------------------------------------------------
# quillbeam_dil.dll, not libquillbeam_dil.dll; applications link the import
# library libquillbeam_dil.dll.a. The exports are the functions the public
# headers mark QUILLBEAM_API (dllexport, cdecl, so plain names); the linker
# exports nothing on its own, even where a mark were missing.
set_target_properties(quillbeam_dil PROPERTIES PREFIX "")
# The version resource takes the project's version, as the four numbers
# of FILEVERSION and as text.
string(REPLACE "." ", " QB_RC_VERSION "${PROJECT_VERSION}")
configure_file(${PROJECT_SOURCE_DIR}/src/dil/quillbeam_dil.rc.in
               ${PROJECT_BINARY_DIR}/quillbeam_dil.rc @ONLY)
target_sources(quillbeam_dil PRIVATE ${PROJECT_BINARY_DIR}/quillbeam_dil.rc)
target_link_options(quillbeam_dil PRIVATE -Wl,--exclude-all-symbols)
# (timeBeginPeriod and timeEndPeriod come from winmm: the platform/win32
# layer links it, src/CMakeLists.txt.)
# <windows.h> without its min and max macros (they break std::min and
# std::max) and without the COM, RPC and shell headers, for everything
# defined after this point (GoogleTest, the suites), as for the library.
add_compile_definitions(NOMINMAX WIN32_LEAN_AND_MEAN)

# ---- Wine --------------------------------------------------------------------
# One prefix per build folder, created once by the build (a fresh prefix takes
# seconds to set up), used by every program that ctest runs.
if(NOT QB_WINDOWS_BITS)
  set(QB_WINDOWS_BITS 32)
  set(QB_WINE_NAMES wine)
endif()
find_program(QB_WINE NAMES ${QB_WINE_NAMES} PATHS ${QB_WINE_PATHS})
find_program(QB_WINESERVER wineserver)
set(QB_WINE_PREFIX ${PROJECT_BINARY_DIR}/wine)
# No Mono or Gecko: the suites are console programs.
set(QB_WINE_ENV WINEPREFIX=${QB_WINE_PREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=)
if(QB_WINE AND QB_WINESERVER)
  # (The wrapper keeps parallel starts from hanging on a cold Wine session.)
  set(CMAKE_CROSSCOMPILING_EMULATOR /bin/sh ${CMAKE_CURRENT_LIST_DIR}/windows/wine-run.sh
                                    ${QB_WINE_PREFIX} ${QB_WINE})
  add_custom_command(
    OUTPUT ${QB_WINE_PREFIX}/.initialised
    # (wineboot by the build's own loader: a 64-bit loader makes a 64-bit
    # prefix.)
    COMMAND ${CMAKE_COMMAND} -E env ${QB_WINE_ENV} ${QB_WINE} wineboot -i
    # The prefix is complete once its server has written it out and exited.
    COMMAND ${CMAKE_COMMAND} -E env ${QB_WINE_ENV} ${QB_WINESERVER} -w
    COMMAND ${CMAKE_COMMAND} -E touch ${QB_WINE_PREFIX}/.initialised
    COMMENT "Creating the Wine prefix ${QB_WINE_PREFIX}"
    VERBATIM)
  add_custom_target(qb_wine_prefix ALL DEPENDS ${QB_WINE_PREFIX}/.initialised)
elseif(QB_BUILD_TESTS)
  message(WARNING "Wine not found: the Windows suites build but cannot run here")
endif()

if(NOT QB_BUILD_TESTS)
  return()
endif()

# ---- GoogleTest --------------------------------------------------------------
# Built here from Debian's source package with this toolchain; it names its
# targets as FindGTest does on Linux (GTest::gtest, GTest::gtest_main, ...).
# It keeps its own flags: the library's warning and code-generation options
# are not its business.
set(QB_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for the Windows build")
if(NOT EXISTS ${QB_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in ${QB_GTEST_SOURCE_DIR} (Debian: googletest); "
                      "scripts/install-deps installs them")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "Install GoogleTest with the library")
get_directory_property(qb_compile_options COMPILE_OPTIONS)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
add_subdirectory(${QB_GTEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${qb_compile_options}")

# ---- the suites --------------------------------------------------------------
# The api* suites load the DLL by its path as Windows sees it: Wine maps / to
# Z:, whatever the current drive.
set(QB_DIL_SO_PATH "Z:$<TARGET_FILE:quillbeam_dil>")

# Suites that cannot run on Windows, by folder or by file
# ("dil/dil_setup_fault_test.cpp"): they drive the POSIX stand-in of the
# kernel services through its test hooks (qbwin::standin: fault plans, the
# count of the library's live objects) and have no Win32 counterpart. More
# with -DQB_WINDOWS_SKIP_TESTS=a;b/c.cpp
list(APPEND QB_WINDOWS_SKIP_TESTS concurrency/irq_lifecycle_test.cpp
                                  dil/dil_setup_fault_test.cpp)

# The DLL's shape: exports, imports, machine.
file(GLOB qb_public_headers ${PROJECT_SOURCE_DIR}/include/quillbeam/*.h)
string(REPLACE ";" "|" qb_public_headers "${qb_public_headers}")
add_test(NAME windows_dll_shape
         COMMAND ${CMAKE_COMMAND} -DDLL=$<TARGET_FILE:quillbeam_dil> -DOBJDUMP=${QB_MINGW_OBJDUMP}
                 -DBITS=${QB_WINDOWS_BITS}
                 -DHEADERS=${qb_public_headers} -DDEF=${QB_DEF_FILE}
                 -P ${CMAKE_CURRENT_LIST_DIR}/windows/check_dll.cmake)

# An application in C linked against the import library: version resource
# and information device as Windows programs see them.
add_executable(windows_dll_app ${CMAKE_CURRENT_LIST_DIR}/windows/dll_app.c)
target_include_directories(windows_dll_app PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(windows_dll_app PRIVATE quillbeam_dil version)
add_test(NAME windows_dll_app COMMAND windows_dll_app)
# Found on the search path, as an installed DLL would be.
set_tests_properties(windows_dll_app PROPERTIES ENVIRONMENT "WINEPATH=Z:$<TARGET_FILE_DIR:quillbeam_dil>")
set_tests_properties(windows_dll_shape windows_dll_app PROPERTIES LABELS unit)
qb_suite_timeout(windows_dll_shape)
qb_suite_timeout(windows_dll_app)
