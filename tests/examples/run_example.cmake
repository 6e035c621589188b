# Runs one program with a deadline and checks its exit code and output.
#
#   cmake -DPROGRAM=... "-DARGS=a;b" "-DEXPECT=regex;regex" [-DTIMEOUT=s] -P run_example.cmake
#
# Every regular expression of EXPECT must match the program's standard
# output; the exit code must be 0.
cmake_minimum_required(VERSION 3.25)
if(NOT TIMEOUT)
  set(TIMEOUT 30)
endif()
execute_process(COMMAND ${PROGRAM} ${ARGS} TIMEOUT ${TIMEOUT} RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT rc STREQUAL "0")
  message(FATAL_ERROR "${PROGRAM} ${ARGS}: exit ${rc}")
endif()
foreach(regex ${EXPECT})
  if(NOT out MATCHES "${regex}")
    message(FATAL_ERROR "${PROGRAM}: no line matches '${regex}'")
  endif()
endforeach()
