# One probe of tests/layers: compiles a file that includes HEADER from the
# include view VIEW, and checks that it EXPECT (builds, or is refused for
# want of the header).
file(WRITE ${OUT} "#include \"${HEADER}\"\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${CXX} -std=c++20 -fsyntax-only -DQUILLBEAM_BUILD -I${VIEW} -I${PUBLIC}
                        ${OUT}
                RESULT_VARIABLE result ERROR_VARIABLE errors OUTPUT_QUIET)
if(EXPECT STREQUAL "builds")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${HEADER} should build from ${VIEW}:\n${errors}")
  endif()
elseif(result EQUAL 0)
  message(FATAL_ERROR "${HEADER} built from ${VIEW}: the layer sees above itself")
elseif(NOT errors MATCHES "${HEADER}: No such file")
  message(FATAL_ERROR "${HEADER} failed from ${VIEW} for another reason:\n${errors}")
endif()
