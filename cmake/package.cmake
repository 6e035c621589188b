# The Debian packages, built with CPack: `make package` (which configures
# build/package for the prefix /usr), or `cpack -G DEB` in any build folder:
# libquillbeam-dil2, libquillbeam-dil-dev and quillbeam-tools, each with the
# install components of its name. On Windows, a ZIP archive of the tree.

set(CPACK_PACKAGE_NAME quillbeam-dil)
set(CPACK_PACKAGE_VENDOR "QUILLBEAM")
set(CPACK_PACKAGE_CONTACT "QUILLBEAM developers <quillbeam@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "QUILLBEAM driver interface library for PCI digital I/O boards")
set(CPACK_PACKAGE_DESCRIPTION "The user-mode driver library of the QUILLBEAM board, a PCI digital I/O
board behind a PLX PCI 9056 bridge.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)

# The Windows build packs the same tree as a ZIP archive (cpack in
# build/windows): bin/quillbeam_dil.dll, lib/, include/, and with the 64-bit
# build taken in (QB_WINDOWS64_BUILD, cmake/install.cmake) bin64/ and lib64/.
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_PACKAGE_FILE_NAME quillbeam-dil-${PROJECT_VERSION}-win64)
  elseif(QB_WINDOWS64_BUILD)
    set(CPACK_PACKAGE_FILE_NAME quillbeam-dil-${PROJECT_VERSION}-windows)
  else()
    set(CPACK_PACKAGE_FILE_NAME quillbeam-dil-${PROJECT_VERSION}-win32)
  endif()
  include(CPack)
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Split as Debian splits a library: the run-time library under its soname's
# package name, the development files, and the tool. Binaries stripped.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
if(TARGET quillbeam)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
set(CPACK_STRIP_FILES ON)
set(qb_exact "libquillbeam-dil${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libquillbeam-dil${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "QUILLBEAM driver interface library for PCI digital I/O boards
The user-mode driver library of the QUILLBEAM board, a PCI digital I/O
board behind a PLX PCI 9056 bridge: libquillbeam_dil.so.2, and the set-up
of real boards on Linux (vfio-pci).")
# Its dependencies (libc6, libstdc++6, libgcc-s1) as dpkg-shlibdeps reads
# them from the binary, and its soname for the packages of applications.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libquillbeam-dil-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${qb_exact}")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "QUILLBEAM driver interface library: development files
The headers quillbeam/dil.h and quillbeam/sim.h, the libquillbeam_dil.so
link, quillbeam_dil.pc, the CMake package quillbeam_dil, the manual of the
exports (api.md) and example programs.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME quillbeam-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
# Its own needs from the binary, beyond the library of the same version;
# the maintainer scripts need groupadd and groupdel.
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CMAKE_BINARY_DIR}/_CPack_Packages/Linux/DEB/${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-Linux/runtime/usr/${CMAKE_INSTALL_LIBDIR})
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${qb_exact}, passwd")
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/quillbeam-tools/postinst
                                             ${CMAKE_CURRENT_LIST_DIR}/debian/quillbeam-tools/postrm)
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "QUILLBEAM board tool
The quillbeam command: the boards, their settings and registers, waits,
monitor and watch, a shell, and a demo on a simulated board; its manual
page, its bash completion, and a udev rule that gives the group quillbeam
(made by the package) the vfio group nodes of bound boards.")

include(CPack)
