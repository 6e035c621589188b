# The Windows build as an application author gets it: cmake --install of
# the build folder into a temporary prefix, then the read_settings example
# built from a clean folder against the installed header and import
# library, and again against an import library made from the installed
# .def file alone (as MSVC's lib /def does), each run on the simulated bus.
#
#   cmake -DBUILD=<build folder> -DSOURCE=<tree> -DWORK=<folder> -DCC=<mingw gcc>
#         -DDLLTOOL=<mingw dlltool> "-DRUN=<emulator>" -DLOGS=<folder> -P check_install_windows.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/app)
set(prefix ${WORK}/prefix)
set(ENV{QUILLBEAM_DIL_LOG_DIR} ${LOGS})

include(${CMAKE_CURRENT_LIST_DIR}/steps.cmake)

step("install" 120 ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
foreach(file include/quillbeam/dil.h include/quillbeam/sim.h bin/quillbeam_dil.dll
             lib/libquillbeam_dil.dll.a lib/quillbeam_dil.def lib/pkgconfig/quillbeam_dil.pc
             lib/cmake/quillbeam_dil/quillbeam_dilConfig.cmake)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
message(STATUS "ok: the installed files")

configure_file(${SOURCE}/examples/read_settings.c ${WORK}/app/read_settings.c COPYONLY)
configure_file(${prefix}/bin/quillbeam_dil.dll ${WORK}/app/quillbeam_dil.dll COPYONLY)
step("dlltool" 60 ${DLLTOOL} -d ${prefix}/lib/quillbeam_dil.def -l ${WORK}/app/from_def.lib)
foreach(import ${prefix}/lib/libquillbeam_dil.dll.a ${WORK}/app/from_def.lib)
  get_filename_component(how ${import} NAME)
  step("cc against ${how}" 120 ${CC} -o ${WORK}/app/read_settings.exe ${WORK}/app/read_settings.c
       -I${prefix}/include ${import})
  # The DLL beside the program, where Windows looks first.
  step("read_settings linked against ${how}" 60 ${RUN} ${WORK}/app/read_settings.exe --sim)
  expect("read_settings linked against ${how}" "${step_output}" ${expect_read_settings})
endforeach()
