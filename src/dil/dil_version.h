// The library's title and version, as its banners and its information text
// show them.
#pragma once

constexpr char DIL_TITLE[] = "Driver DLL (DIL)";
constexpr char DIL_VERSION[] = "2.4.91.1";
