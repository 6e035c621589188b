# A hang fails its suite within a few times the suite's normal run, not at
# ctest's default of ten minutes. Seconds per suite, from runs of the
# sanitizer build on a loaded machine, with room for a 2-core one (the
# CPU-bound suites, commands, tool, platform_plx, install and python, run
# three to five times longer on 2 cores kept busy by other work); suites not
# named get the default. Under Wine everything runs a few times slower.
set(QB_SUITE_TIMEOUT_DEFAULT 20)
set(QB_SUITE_TIMEOUTS
    api_interrupts=120
    commands=240
    api_load=45
    tool=120
    concurrency=45
    api_concurrency=120
    api_commands=30
    platform_plx=90
    api_sweep=120
    install=300
    subproject=90
    python=120
    panel=180)
if(WIN32)
  set(QB_SUITE_TIMEOUT_SCALE 3)
else()
  set(QB_SUITE_TIMEOUT_SCALE 1)
endif()

# A suite run again over another backend (NAME_sdk, NAME_vfio) gets NAME's
# limit.
function(qb_suite_timeout name)
  set(seconds ${QB_SUITE_TIMEOUT_DEFAULT})
  string(REGEX REPLACE "_(sdk|vfio)$" "" base ${name})
  foreach(entry ${QB_SUITE_TIMEOUTS})
    if(entry MATCHES "^${base}=([0-9]+)$")
      set(seconds ${CMAKE_MATCH_1})
    endif()
  endforeach()
  math(EXPR seconds "${seconds} * ${QB_SUITE_TIMEOUT_SCALE}")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${seconds})
endfunction()
