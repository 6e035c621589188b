# CLI11 and nlohmann-json are header-only. A cross build for Windows cannot
# find the host's packages, so it uses the host's headers through a folder
# that holds only them (never the host's whole include folder), as the
# targets the packages would give.
if(WIN32 AND CMAKE_CROSSCOMPILING AND NOT TARGET qb_host_headers)
  set(qb_host_headers ${PROJECT_BINARY_DIR}/host-headers)
  file(MAKE_DIRECTORY ${qb_host_headers})
  foreach(dir CLI nlohmann)
    if(NOT EXISTS ${qb_host_headers}/${dir})
      file(CREATE_LINK /usr/include/${dir} ${qb_host_headers}/${dir} SYMBOLIC)
    endif()
  endforeach()
  add_library(qb_host_headers INTERFACE)
  target_include_directories(qb_host_headers SYSTEM INTERFACE ${qb_host_headers})
  add_library(CLI11::CLI11 ALIAS qb_host_headers)
  add_library(nlohmann_json::nlohmann_json ALIAS qb_host_headers)
elseif(NOT WIN32 OR NOT CMAKE_CROSSCOMPILING)
  find_package(CLI11 REQUIRED)
  find_package(nlohmann_json REQUIRED)
endif()

# cpp-httplib, the panel's server. Debian's package splits it into a header
# of declarations and a shared library built with its own options, which
# compile and link through its pkg-config file. A cross build for Windows
# cannot use that library: it compiles the same version's header-only form,
# kept in the tree (tools/quillbeam/panel/vendor), with ws2_32.
if(NOT TARGET qb_httplib)
  add_library(qb_httplib INTERFACE)
  if(WIN32 AND CMAKE_CROSSCOMPILING)
    target_include_directories(qb_httplib SYSTEM INTERFACE
                               ${CMAKE_CURRENT_LIST_DIR}/panel/vendor/cpp-httplib-0.11.4)
    target_link_libraries(qb_httplib INTERFACE ws2_32)
  else()
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(QB_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
    target_link_libraries(qb_httplib INTERFACE PkgConfig::QB_HTTPLIB)
  endif()
endif()
