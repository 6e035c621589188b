# Initial cache of a build for the Debian package (cmake -C): `make package`
# and the install test configure with it. The prefix /usr also picks the
# Debian library folder (lib/<multiarch>) for the library.
set(CMAKE_BUILD_TYPE Release CACHE STRING "")
set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "")
set(QB_BUILD_TESTS OFF CACHE BOOL "")
set(QB_BUILD_BENCH OFF CACHE BOOL "")
set(QB_BUILD_EXAMPLES OFF CACHE BOOL "")
