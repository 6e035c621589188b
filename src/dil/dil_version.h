// The library's title and version, as its banners and its information text
// show them. The version is the project's (CMakeLists.txt), handed in by the
// build as QB_DIL_VERSION, so that it is written down once.
#pragma once

#ifndef QB_DIL_VERSION
#error "QB_DIL_VERSION is set by the build (src/CMakeLists.txt)"
#endif

constexpr char DIL_TITLE[] = "Driver DLL (DIL)";
constexpr char DIL_VERSION[] = QB_DIL_VERSION;
