# The Windows build as an application author gets it: cmake --install of
# the build folder into a temporary prefix, then the read_settings example
# built from a clean folder against the installed header and import
# library, and again against an import library made from the installed
# .def file alone (as MSVC's lib /def does), each run on the simulated bus.
#
# BINDIR and LIBDIR are the build's own folders (bin and lib, or bin64 and
# lib64 for the 64-bit build). Where BUILD64 names a 64-bit build that has
# been built, the install holds its DLL, import library and .def too.
#
#   cmake -DBUILD=<build folder> -DSOURCE=<tree> -DWORK=<folder> -DCC=<mingw gcc>
#         -DDLLTOOL=<mingw dlltool> "-DRUN=<emulator>" -DLOGS=<folder> -DBINDIR=bin -DLIBDIR=lib
#         [-DBUILD64=<folder>] -P check_install_windows.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/app)
set(prefix ${WORK}/prefix)
set(ENV{QUILLBEAM_DIL_LOG_DIR} ${LOGS})

include(${CMAKE_CURRENT_LIST_DIR}/steps.cmake)

step("install" 240 ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})

# Each DLL of the tree with its import library and .def, and the machine
# its image is built for, as the header's bytes read (4c01: i386, 6486:
# x86-64).
function(expect_dll bindir libdir format)
  foreach(file ${bindir}/quillbeam_dil.dll ${libdir}/libquillbeam_dil.dll.a
               ${libdir}/quillbeam_dil.def ${libdir}/pkgconfig/quillbeam_dil.pc
               ${libdir}/cmake/quillbeam_dil/quillbeam_dilConfig.cmake)
    if(NOT EXISTS ${prefix}/${file})
      message(FATAL_ERROR "not installed: ${file}")
    endif()
  endforeach()
  # The PE header's machine field (either objdump knows only its own).
  set(dll ${prefix}/${bindir}/quillbeam_dil.dll)
  file(READ ${dll} at OFFSET 60 LIMIT 4 HEX)
  string(REGEX REPLACE "^(..)(..)(..)(..)$" "\\4\\3\\2\\1" at "${at}")
  math(EXPR at "0x${at} + 4")
  file(READ ${dll} machine OFFSET ${at} LIMIT 2 HEX)
  if(NOT machine STREQUAL "${format}")
    message(FATAL_ERROR "${bindir}/quillbeam_dil.dll: machine ${machine}, not ${format}")
  endif()
endfunction()

foreach(file include/quillbeam/dil.h include/quillbeam/sim.h)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
if(BINDIR STREQUAL "bin64")
  expect_dll(bin64 lib64 6486)
else()
  expect_dll(bin lib 4c01)
  if(BUILD64 AND EXISTS ${BUILD64}/cmake_install.cmake)
    expect_dll(bin64 lib64 6486)
    message(STATUS "ok: the 64-bit build's tree is installed with it")
  endif()
endif()
message(STATUS "ok: the installed files")

configure_file(${SOURCE}/examples/read_settings.c ${WORK}/app/read_settings.c COPYONLY)
configure_file(${prefix}/${BINDIR}/quillbeam_dil.dll ${WORK}/app/quillbeam_dil.dll COPYONLY)
step("dlltool" 60 ${DLLTOOL} -d ${prefix}/${LIBDIR}/quillbeam_dil.def -l ${WORK}/app/from_def.lib)
foreach(import ${prefix}/${LIBDIR}/libquillbeam_dil.dll.a ${WORK}/app/from_def.lib)
  get_filename_component(how ${import} NAME)
  step("cc against ${how}" 120 ${CC} -o ${WORK}/app/read_settings.exe ${WORK}/app/read_settings.c
       -I${prefix}/include ${import})
  # The DLL beside the program, where Windows looks first.
  step("read_settings linked against ${how}" 60 ${RUN} ${WORK}/app/read_settings.exe --sim)
  expect("read_settings linked against ${how}" "${step_output}" ${expect_read_settings})
endforeach()
