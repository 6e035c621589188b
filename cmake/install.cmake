# cmake --install: the headers, the shared library (with its import library
# on Windows, and a .def for other toolchains' import libraries), the
# quillbeam tool, quillbeam_dil.pc and the CMake package quillbeam_dil with
# the imported target quillbeam::dil.
#
#   <prefix>/include/quillbeam/dil.h, sim.h
#   <prefix>/<libdir>/libquillbeam_dil.so.2.4.91.1, .so.2, .so      (Linux)
#   <prefix>/bin/quillbeam_dil.dll, <libdir>/libquillbeam_dil.dll.a,
#   <libdir>/quillbeam_dil.def                                       (Windows)
#   the same in bin64/ and lib64/ for the 64-bit DLL                 (Windows)
#   <prefix>/bin/quillbeam
#   <prefix>/<libdir>/pkgconfig/quillbeam_dil.pc
#   <prefix>/<libdir>/cmake/quillbeam_dil/quillbeam_dilConfig.cmake, ...
#
# The pkg-config file and the CMake package find everything relative to
# where they lie, so the installed tree may be moved as a whole (a package
# staged for /usr, an unpacked archive, a temporary prefix).

include(CMakePackageConfigHelpers)

set(QB_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quillbeam_dil)
set(QB_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${PROJECT_SOURCE_DIR}/include/quillbeam/dil.h
              ${PROJECT_SOURCE_DIR}/include/quillbeam/sim.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quillbeam
        COMPONENT development)

install(TARGETS quillbeam_dil EXPORT quillbeam_dil_targets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
                NAMELINK_COMPONENT development
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)

if(QB_DEF_FILE)
  install(FILES ${QB_DEF_FILE} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
endif()

# The 32-bit Windows build installs the 64-bit one's tree with its own, where
# QB_WINDOWS64_BUILD names that build's folder (the `windows` preset does):
# bin64/ and lib64/ beside bin/ and lib/, so that one install (and the ZIP
# that cpack makes of it) holds both DLLs.
set(QB_WINDOWS64_BUILD "" CACHE PATH "The 64-bit Windows build folder whose tree this install takes in")
if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 4 AND QB_WINDOWS64_BUILD)
  install(CODE "
    if(EXISTS \"${QB_WINDOWS64_BUILD}/cmake_install.cmake\")
      execute_process(COMMAND \"${CMAKE_COMMAND}\" --install \"${QB_WINDOWS64_BUILD}\"
                              --prefix \"\${CMAKE_INSTALL_PREFIX}\" RESULT_VARIABLE qb_rc)
      if(NOT qb_rc EQUAL 0)
        message(FATAL_ERROR \"the 64-bit build's install failed (\${qb_rc})\")
      endif()
    else()
      message(STATUS \"No 64-bit build in ${QB_WINDOWS64_BUILD}: the 32-bit DLL only\")
    endif()")
endif()

if(TARGET quillbeam)
  # Found next to the library wherever the prefix is.
  file(RELATIVE_PATH qb_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(quillbeam PROPERTIES INSTALL_RPATH "$ORIGIN/${qb_bin_to_lib}")
  install(TARGETS quillbeam RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()

# ---- pkg-config ----------------------------------------------------------------
file(RELATIVE_PATH QB_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" QB_PC_TO_PREFIX "${QB_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/quillbeam_dil.pc.in
               ${PROJECT_BINARY_DIR}/quillbeam_dil.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quillbeam_dil.pc DESTINATION ${QB_PKGCONFIG_DIR}
        COMPONENT development)

# ---- the CMake package -----------------------------------------------------------
install(EXPORT quillbeam_dil_targets NAMESPACE quillbeam:: FILE quillbeam_dilTargets.cmake
        DESTINATION ${QB_CMAKE_PACKAGE_DIR} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/quillbeam_dilConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/quillbeam_dilConfig.cmake
                              INSTALL_DESTINATION ${QB_CMAKE_PACKAGE_DIR})
# 2.x.y.z serves every application built against 2.anything: the major
# version is the soname's.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quillbeam_dilConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quillbeam_dilConfig.cmake
              ${PROJECT_BINARY_DIR}/quillbeam_dilConfigVersion.cmake
        DESTINATION ${QB_CMAKE_PACKAGE_DIR} COMPONENT development)

# ---- documents -------------------------------------------------------------------
# Each package's own folder under share/doc, as Debian lays them out: the
# license in each (as Debian's copyright file), the manual of the exports and
# the examples with the development files, the real-board set-up with the
# run-time library.
if(NOT WIN32)
  foreach(pair runtime:libquillbeam-dil${PROJECT_VERSION_MAJOR} development:libquillbeam-dil-dev
               tools:quillbeam-tools)
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 component)
    list(GET pair 1 package)
    set(QB_DOC_DIR_${component} ${CMAKE_INSTALL_DATADIR}/doc/${package})
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${QB_DOC_DIR_${component}}
            RENAME copyright COMPONENT ${component})
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/docs/real-boards.md DESTINATION ${QB_DOC_DIR_runtime}
          COMPONENT runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/api.md DESTINATION ${QB_DOC_DIR_development}
          COMPONENT development)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${QB_DOC_DIR_development}/examples
          COMPONENT development FILES_MATCHING PATTERN "*.c")
else()
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR}
          COMPONENT runtime)
endif()
