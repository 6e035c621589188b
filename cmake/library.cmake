# What an application sees of the shared library, whichever way it comes to
# it: from this build tree (add_subdirectory, FetchContent) as
# quillbeam::dil, or installed (find_package(quillbeam_dil), pkg-config).
# Included by the top-level CMakeLists.txt after the library's targets.

include(GNUInstallDirs)

# libquillbeam_dil.so.2.4.91.1 with the soname libquillbeam_dil.so.2: the
# major version is the one an application's binary depends on, and it moves
# only when an export, a command word or a record stops meaning what it did.
set_target_properties(quillbeam_dil PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  EXPORT_NAME dil)

# The public headers are included as "quillbeam/dil.h" and "quillbeam/sim.h".
target_include_directories(quillbeam_dil PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

add_library(quillbeam::dil ALIAS quillbeam_dil)

# Windows: quillbeam_dil.def, the DLL's exports by name, for toolchains that
# make their own import library from it (MSVC: lib /def:quillbeam_dil.def
# /machine:x86 /out:quillbeam_dil.lib). The exports are cdecl, so the names
# carry no decoration. Written from the public headers' declarations.
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/exports.cmake)
  file(GLOB qb_public_headers ${PROJECT_SOURCE_DIR}/include/quillbeam/*.h)
  qb_header_exports(qb_exports ${qb_public_headers})
  list(SORT qb_exports)
  list(JOIN qb_exports "\n  " qb_exports)
  set(QB_DEF_FILE ${PROJECT_BINARY_DIR}/quillbeam_dil.def)
  file(CONFIGURE OUTPUT ${QB_DEF_FILE}
       CONTENT "LIBRARY quillbeam_dil.dll\nEXPORTS\n  ${qb_exports}\n")
endif()
