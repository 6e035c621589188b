# Builds an application that takes the library in with FetchContent from
# this tree, and runs it on the simulated bus.
#
#   cmake -DSOURCE=<tree> -DWORK=<empty folder> -DJOBS=4 -P check_subproject.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/steps.cmake)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/logs)
set(ENV{QUILLBEAM_DIL_LOG_DIR} ${WORK}/logs)

step("configure" 300 ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/subproject -B ${WORK}/build
     -G Ninja -DCMAKE_BUILD_TYPE=Release -DQB_SOURCE=${SOURCE})
step("build" 900 ${CMAKE_COMMAND} --build ${WORK}/build -j ${JOBS})
step("read_settings" 60 ${WORK}/build/read_settings --sim)
expect("read_settings, built with the library as a sub-project" "${step_output}"
       ${expect_read_settings})
