# An application author's first ten minutes, without root: build the tree
# as `make package` does (for the prefix /usr), install it into a temporary
# prefix, build the example programs there from a clean folder with
# pkg-config and with find_package, and run them on the simulated bus; run
# the installed tool; build the Debian package, check what it holds, unpack
# it and build an example against the unpacked files.
#
#   cmake -DSOURCE=<tree> -DWORK=<empty folder> -DJOBS=4 -P check_install.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/logs)
set(ENV{QUILLBEAM_DIL_LOG_DIR} ${WORK}/logs)
set(prefix ${WORK}/prefix)

include(${CMAKE_CURRENT_LIST_DIR}/steps.cmake)

# What each example prints on the simulated bus.
set(expect_event_loop "event 3: board 0x00001" "ended by time limit; close 0")
set(expect_two_waiters "wait on bit 0x2: OCCURRED" "wait on bit 0x1: OCCURRED")
set(args_event_loop --sim --interval-ms 20 --seconds 1)

function(run_example what program name)
  set(args --sim)
  if(DEFINED args_${name})
    set(args ${args_${name}})
  endif()
  step("${what}" 60 ${CMAKE_COMMAND} -E env ${ARGN} ${program} ${args})
  expect("${what}" "${step_output}" ${expect_${name}})
endfunction()

# ---- build and install --------------------------------------------------------
step("configure" 300 ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build -G Ninja
     -C ${SOURCE}/cmake/package-cache.cmake)
step("build" 900 ${CMAKE_COMMAND} --build ${WORK}/build -j ${JOBS})
step("install" 120 ${CMAKE_COMMAND} --install ${WORK}/build --prefix ${prefix})

file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${prefix} ${prefix}/*)
list(SORT installed)
string(REPLACE ";" "\n" installed "${installed}")
message(STATUS "installed:\n${installed}")
set(libdir_regex "lib(/[a-z0-9_]+-linux-gnu)?")
expect("the installed files" "${installed}"
       "(^|\n)include/quillbeam/dil.h\n" "(^|\n)include/quillbeam/sim.h\n"
       "\n${libdir_regex}/libquillbeam_dil.so\n" "\n${libdir_regex}/libquillbeam_dil.so.2\n"
       "\n${libdir_regex}/libquillbeam_dil.so.2.4.91.1\n"
       "\n${libdir_regex}/pkgconfig/quillbeam_dil.pc\n"
       "\n${libdir_regex}/cmake/quillbeam_dil/quillbeam_dilConfig.cmake\n"
       "\n${libdir_regex}/cmake/quillbeam_dil/quillbeam_dilConfigVersion.cmake\n"
       "\n${libdir_regex}/cmake/quillbeam_dil/quillbeam_dilTargets.cmake\n"
       "(^|\n)bin/quillbeam\n" "share/doc/quillbeam_dil/LICENSE"
       "\nshare/man/man1/quillbeam.1(\n|$)" "\nshare/bash-completion/completions/quillbeam(\n|$)")
file(GLOB library ${prefix}/lib/libquillbeam_dil.so.2.4.91.1
                  ${prefix}/lib/*/libquillbeam_dil.so.2.4.91.1)
get_filename_component(libdir ${library} DIRECTORY)
step("readelf" 30 readelf -d ${library})
expect("the soname" "${step_output}" "Library soname: \\[libquillbeam_dil.so.2\\]")
file(READ ${prefix}/include/quillbeam/dil.h header)
expect("the licence line" "${header}" "^/\\* SPDX-License-Identifier: MIT \\*/")

# ---- the installed tool finds the installed library -------------------------------
step("the installed tool" 60 ${prefix}/bin/quillbeam --sim info)
expect("the installed tool" "${step_output}" "version: 2.4.91.1"
       "board 0 \\(01:04\\.0\\): QUILLBEAM")

# ---- pkg-config, from a clean folder -----------------------------------------------
set(clean ${WORK}/pkgconfig)
file(COPY ${SOURCE}/examples/ DESTINATION ${clean} FILES_MATCHING PATTERN "*.c")
set(pc_env PKG_CONFIG_PATH=${libdir}/pkgconfig)
step("pkg-config" 30 ${CMAKE_COMMAND} -E env ${pc_env} pkg-config --modversion quillbeam_dil)
expect("pkg-config --modversion" "${step_output}" "^2.4.91.1")
step("pkg-config" 30 ${CMAKE_COMMAND} -E env ${pc_env} pkg-config --cflags --libs quillbeam_dil)
string(STRIP "${step_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
message(STATUS "pkg-config --cflags --libs quillbeam_dil: ${pc_flags}")
foreach(name read_settings event_loop two_waiters)
  step("cc ${name}.c with pkg-config" 120 cc -o ${clean}/${name} ${clean}/${name}.c ${pc_flags}
       -pthread)
  run_example("${name}, built with pkg-config" ${clean}/${name} ${name} LD_LIBRARY_PATH=${libdir})
endforeach()

# ---- find_package ------------------------------------------------------------------
step("configure with find_package" 120 ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/consumer
     -B ${WORK}/find_package -G Ninja -DCMAKE_PREFIX_PATH=${prefix}
     -DEXAMPLES=${SOURCE}/examples)
step("build with find_package" 300 ${CMAKE_COMMAND} --build ${WORK}/find_package)
foreach(name read_settings event_loop two_waiters)
  run_example("${name}, built with find_package" ${WORK}/find_package/${name} ${name})
endforeach()

# ---- the Debian package -------------------------------------------------------------
step("cpack" 300 ${CMAKE_COMMAND} -E chdir ${WORK}/build cpack -G DEB)
file(GLOB deb ${WORK}/build/quillbeam-dil_2.4.91.1_*.deb)
if(NOT deb)
  message(FATAL_ERROR "cpack made no quillbeam-dil_2.4.91.1_*.deb")
endif()
step("dpkg-deb" 30 dpkg-deb --field ${deb} Package Version Depends)
expect("the package's fields" "${step_output}" "Package: quillbeam-dil" "Version: 2.4.91.1"
       "Depends: [^\n]*libc6")
step("dpkg-deb" 30 dpkg-deb --contents ${deb})
set(usr_lib "\\./usr/${libdir_regex}")
expect("the package's files" "${step_output}" "\\./usr/include/quillbeam/dil.h\n"
       "\\./usr/include/quillbeam/sim.h\n" "\\./usr/bin/quillbeam\n"
       "${usr_lib}/libquillbeam_dil.so.2.4.91.1\n" "${usr_lib}/libquillbeam_dil.so.2 -> "
       "${usr_lib}/libquillbeam_dil.so -> " "${usr_lib}/pkgconfig/quillbeam_dil.pc\n"
       "${usr_lib}/cmake/quillbeam_dil/quillbeam_dilConfig.cmake\n")
step("dpkg-deb" 30 dpkg-deb --extract ${deb} ${WORK}/deb)
file(GLOB deb_pc ${WORK}/deb/usr/lib/pkgconfig/quillbeam_dil.pc
                 ${WORK}/deb/usr/lib/*/pkgconfig/quillbeam_dil.pc)
get_filename_component(deb_pcdir ${deb_pc} DIRECTORY)
get_filename_component(deb_libdir ${deb_pcdir} DIRECTORY)
step("pkg-config" 30 ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${deb_pcdir}
     pkg-config --cflags --libs quillbeam_dil)
string(STRIP "${step_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
step("cc read_settings.c against the package" 120 cc -o ${WORK}/deb_read_settings
     ${SOURCE}/examples/read_settings.c ${pc_flags})
run_example("read_settings, built against the package's files" ${WORK}/deb_read_settings
            read_settings LD_LIBRARY_PATH=${deb_libdir})
