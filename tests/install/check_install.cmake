# An application author's first ten minutes, without root: build the tree
# as `make package` does (for the prefix /usr), install it into a temporary
# prefix, build the example programs there from a clean folder with
# pkg-config and with find_package, and run them on the simulated bus; run
# the installed tool; build the Debian package, check what it holds, unpack
# them and build an example against the unpacked files; as root, install
# and purge them.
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
       "(^|\n)bin/quillbeam\n" "\nshare/doc/libquillbeam-dil2/copyright\n"
       "\nshare/doc/libquillbeam-dil2/real-boards.md\n" "\nshare/doc/libquillbeam-dil-dev/api.md\n"
       "\nshare/doc/libquillbeam-dil-dev/examples/event_loop.c\n"
       "\nshare/doc/quillbeam-tools/copyright\n" "\nlib/udev/rules.d/70-quillbeam-vfio.rules\n"
       "\nlibexec/quillbeam/vfio-group-has-board\n"
       "\nshare/man/man1/quillbeam.1.gz(\n|$)" "\nshare/bash-completion/completions/quillbeam(\n|$)")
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
# The README's other way for a prefix the loader does not search: an rpath.
step("cc read_settings.c with an rpath" 120 cc -o ${clean}/read_settings_rpath
     ${clean}/read_settings.c ${pc_flags} -Wl,-rpath,${libdir})
run_example("read_settings, built with an rpath" ${clean}/read_settings_rpath read_settings
            LD_LIBRARY_PATH=)

# ---- find_package ------------------------------------------------------------------
step("configure with find_package" 120 ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/consumer
     -B ${WORK}/find_package -G Ninja -DCMAKE_PREFIX_PATH=${prefix}
     -DEXAMPLES=${SOURCE}/examples)
step("build with find_package" 300 ${CMAKE_COMMAND} --build ${WORK}/find_package)
foreach(name read_settings event_loop two_waiters)
  run_example("${name}, built with find_package" ${WORK}/find_package/${name} ${name})
endforeach()

# ---- the Debian packages ------------------------------------------------------------
# Split as Debian splits a library: libquillbeam-dil2, libquillbeam-dil-dev,
# quillbeam-tools.
step("cpack" 300 ${CMAKE_COMMAND} -E chdir ${WORK}/build cpack -G DEB)
set(usr_lib "\\./usr/${libdir_regex}")
set(version_dep "libquillbeam-dil2 \\(= 2.4.91.1\\)")
set(fields_libquillbeam-dil2 "Section: libs" "Depends: [^\n]*libc6" "Depends: [^\n]*libstdc\\+\\+6")
set(files_libquillbeam-dil2 "${usr_lib}/libquillbeam_dil.so.2.4.91.1\n" "${usr_lib}/libquillbeam_dil.so.2 -> "
    "\\./usr/share/doc/libquillbeam-dil2/copyright\n" "\\./usr/share/doc/libquillbeam-dil2/real-boards.md\n")
set(fields_libquillbeam-dil-dev "Section: libdevel" "Depends: ${version_dep}")
set(files_libquillbeam-dil-dev "\\./usr/include/quillbeam/dil.h\n" "\\./usr/include/quillbeam/sim.h\n"
    "${usr_lib}/libquillbeam_dil.so -> " "${usr_lib}/pkgconfig/quillbeam_dil.pc\n"
    "${usr_lib}/cmake/quillbeam_dil/quillbeam_dilConfig.cmake\n"
    "\\./usr/share/doc/libquillbeam-dil-dev/api.md\n"
    "\\./usr/share/doc/libquillbeam-dil-dev/examples/two_waiters.c\n")
set(fields_quillbeam-tools "Section: utils" "Depends: [^\n]*${version_dep}" "Depends: [^\n]*passwd")
set(files_quillbeam-tools "\\./usr/bin/quillbeam\n" "\\./usr/share/man/man1/quillbeam.1.gz\n"
    "\\./usr/share/bash-completion/completions/quillbeam\n"
    "\\./usr/lib/udev/rules.d/70-quillbeam-vfio.rules\n"
    "\\./usr/libexec/quillbeam/vfio-group-has-board\n")
foreach(package libquillbeam-dil2 libquillbeam-dil-dev quillbeam-tools)
  file(GLOB deb_${package} ${WORK}/build/${package}_2.4.91.1_*.deb)
  if(NOT deb_${package})
    message(FATAL_ERROR "cpack made no ${package}_2.4.91.1_*.deb")
  endif()
  step("dpkg-deb" 30 dpkg-deb --field ${deb_${package}} Package Version Section Depends)
  expect("${package}'s fields" "${step_output}" "Package: ${package}\n" "Version: 2.4.91.1"
         ${fields_${package}})
  step("dpkg-deb" 30 dpkg-deb --contents ${deb_${package}})
  expect("${package}'s files" "${step_output}" ${files_${package}})
  if(step_output MATCHES "\\./usr/bin/|\\.so\\.2\\.4\\.91\\.1\n")
    file(REMOVE_RECURSE ${WORK}/strip)
    step("dpkg-deb" 30 dpkg-deb --extract ${deb_${package}} ${WORK}/strip)
    file(GLOB_RECURSE binaries ${WORK}/strip/usr/bin/* ${WORK}/strip/usr/lib/*.so.2.4.91.1)
    foreach(binary ${binaries})
      step("readelf" 30 readelf -S ${binary})
      if(step_output MATCHES "\\.symtab|\\.debug_")
        message(FATAL_ERROR "${binary} of ${package} is not stripped:\n${step_output}")
      endif()
    endforeach()
  endif()
endforeach()
step("dpkg-deb" 30 dpkg-deb --info ${deb_quillbeam-tools} postinst)
expect("quillbeam-tools' postinst" "${step_output}" "groupadd --system quillbeam")

# The udev rule's helper, against sysfs trees of its own.
set(tree ${WORK}/sysfs/kernel/iommu_groups)
foreach(group_dev 5:board 6:other 7:unbound)
  string(REPLACE ":" ";" group_dev ${group_dev})
  list(GET group_dev 0 group)
  list(GET group_dev 1 kind)
  set(dev ${tree}/${group}/devices/0000:03:00.0)
  file(MAKE_DIRECTORY ${dev} ${WORK}/sysfs/bus/pci/drivers/vfio-pci ${WORK}/sysfs/bus/pci/drivers/other)
  set(ids vendor=0x10b5 device=0x9056 subsystem_vendor=0x10b5 subsystem_device=0x3460)
  if(kind STREQUAL "other")
    set(ids vendor=0x10b5 device=0x9056 subsystem_vendor=0x10b5 subsystem_device=0x9056)
  endif()
  foreach(id ${ids})
    string(REPLACE "=" ";" id ${id})
    list(GET id 0 name)
    list(GET id 1 value)
    file(WRITE ${dev}/${name} "${value}\n")
  endforeach()
  set(driver vfio-pci)
  if(kind STREQUAL "unbound")
    set(driver other)
  endif()
  file(CREATE_LINK ${WORK}/sysfs/bus/pci/drivers/${driver} ${dev}/driver SYMBOLIC)
endforeach()
set(helper ${SOURCE}/tools/quillbeam/udev/vfio-group-has-board)
foreach(case 5:0 6:1 7:1 8:1 x:1)
  string(REPLACE ":" ";" case ${case})
  list(GET case 0 group)
  list(GET case 1 want)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env QUILLBEAM_SYSFS=${WORK}/sysfs sh ${helper} ${group}
                  RESULT_VARIABLE rc TIMEOUT 30)
  if(NOT rc STREQUAL want)
    message(FATAL_ERROR "vfio-group-has-board ${group}: ${rc}, not ${want}")
  endif()
endforeach()
message(STATUS "ok: the udev rule's helper tells the groups of bound boards")

# As root: dpkg -i of the three, then dpkg -P leaves the machine as it was.
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(uid STREQUAL "0")
  step("dpkg -i, then dpkg -P" 900 sh ${CMAKE_CURRENT_LIST_DIR}/check_deb_roundtrip.sh ${WORK}/build
       ${SOURCE})
  message(STATUS "${step_output}")
  expect("dpkg -i, then dpkg -P" "${step_output}" "^ok: |\nok: |SKIP: ")
else()
  message(STATUS "dpkg -i and dpkg -P left out: not root")
endif()

set(deb ${deb_libquillbeam-dil2} ${deb_libquillbeam-dil-dev})
foreach(one ${deb})
  step("dpkg-deb" 30 dpkg-deb --extract ${one} ${WORK}/deb)
endforeach()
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
