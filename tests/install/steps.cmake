# Helpers of the install checks (script mode).

# step(WHAT TIMEOUT COMMAND...): runs one command with a deadline of TIMEOUT
# seconds; stops the check with its output when it fails, else leaves that
# output in step_output.
function(step what timeout)
  execute_process(COMMAND ${ARGN} TIMEOUT ${timeout} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
  if(NOT rc STREQUAL "0")
    message(FATAL_ERROR "${what}: ${rc}\n${ARGN}\n${out}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

# expect(WHAT TEXT REGEX...): every regular expression must match TEXT.
function(expect what text)
  foreach(regex ${ARGN})
    if(NOT text MATCHES "${regex}")
      message(FATAL_ERROR "${what}: no match for '${regex}' in:\n${text}")
    endif()
  endforeach()
  message(STATUS "ok: ${what}")
endfunction()

# What read_settings prints on the simulated bus.
set(expect_read_settings "board 0: handle 0xCF07, device type 22" "input +0xA5C3")
