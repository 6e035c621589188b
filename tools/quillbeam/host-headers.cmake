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
