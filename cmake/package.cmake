# The Debian package, built with CPack: `make package` (which configures
# build/package for the prefix /usr), or `cpack -G DEB` in any build folder.
# One package holds what cmake --install installs, under /usr. On Windows,
# a ZIP archive of the same tree.

set(CPACK_PACKAGE_NAME quillbeam-dil)
set(CPACK_PACKAGE_VENDOR "QUILLBEAM")
set(CPACK_PACKAGE_CONTACT "QUILLBEAM developers <quillbeam@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "QUILLBEAM driver interface library for PCI digital I/O boards")
set(CPACK_PACKAGE_DESCRIPTION "The user-mode driver library of the QUILLBEAM board, a PCI digital I/O
board behind a PLX PCI 9056 bridge: libquillbeam_dil.so.2, the headers
quillbeam/dil.h and quillbeam/sim.h, quillbeam_dil.pc, the CMake package
quillbeam_dil and the quillbeam command-line tool.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)

# The Windows build packs the same tree as a ZIP archive (cpack in
# build/windows): bin/quillbeam_dil.dll, lib/, include/.
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME quillbeam-dil-${PROJECT_VERSION}-win32)
  include(CPack)
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# Its dependencies (libc6, libstdc++6, libgcc-s1) as dpkg-shlibdeps reads
# them from the binaries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The library's own soname, for the packages of applications built on it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)

include(CPack)
