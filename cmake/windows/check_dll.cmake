# Checks the shape of quillbeam_dil.dll from its PE headers (objdump -p):
# a 32-bit x86 image (BITS=64: an x86-64 one) whose export table holds exactly the functions that the
# public headers declare, by their plain (undecorated, cdecl) names, and whose
# import table names only DLLs that every Windows system has.
#
# With DEF, the .def file that the install ships must list the same exports
# for the same DLL name.
#
#   cmake -DDLL=... -DOBJDUMP=... -DHEADERS="dil.h|sim.h" [-DBITS=64] [-DDEF=...] -P check_dll.cmake

cmake_minimum_required(VERSION 3.25)

foreach(var DLL OBJDUMP HEADERS)
  if(NOT ${var})
    message(FATAL_ERROR "check_dll: ${var} is not set")
  endif()
endforeach()

execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "check_dll: ${OBJDUMP} -p ${DLL} failed (${rc})")
endif()

set(problems "")
string(REPLACE "|" ";" HEADERS "${HEADERS}")

if(BITS STREQUAL "64")
  if(NOT dump MATCHES "file format pei-x86-64")
    list(APPEND problems "not an x86-64 PE image")
  endif()
elseif(NOT dump MATCHES "file format pei-i386")
  list(APPEND problems "not a 32-bit x86 PE image")
endif()

# Expected exports: every QUILLBEAM_API function of the public headers.
include(${CMAKE_CURRENT_LIST_DIR}/../exports.cmake)
qb_header_exports(expected ${HEADERS})
foreach(name quillbeam_dil_init quillbeam_dil_open quillbeam_dil_ioctl quillbeam_dil_read
             quillbeam_dil_close)
  if(NOT name IN_LIST expected)
    list(APPEND problems "the headers do not declare ${name} as an export")
  endif()
endforeach()
list(SORT expected)

# Actual exports: the name pointer table, one "[ordinal] name" line each.
set(exported "")
string(FIND "${dump}" "[Ordinal/Name Pointer] Table" at)
if(at LESS 0)
  list(APPEND problems "no export name table")
else()
  string(SUBSTRING "${dump}" ${at} -1 table)
  string(REGEX REPLACE "\n[ \t]*\n.*" "" table "${table}")
  string(REGEX MATCHALL "\\[ *[0-9]+\\] [^ \t\r\n]+" entries "${table}")
  foreach(entry ${entries})
    string(REGEX REPLACE "^\\[ *[0-9]+\\] " "" name "${entry}")
    list(APPEND exported ${name})
  endforeach()
endif()
list(SORT exported)

set(extra ${exported})
set(absent ${expected})
if(expected AND extra)
  list(REMOVE_ITEM extra ${expected})
endif()
if(exported AND absent)
  list(REMOVE_ITEM absent ${exported})
endif()
if(extra)
  list(JOIN extra ", " extra)
  list(APPEND problems "exported but not declared: ${extra}")
endif()
if(absent)
  list(JOIN absent ", " absent)
  list(APPEND problems "declared but not exported: ${absent}")
endif()

# Imports: system DLLs only; the compiler's runtimes must be linked in.
set(system_dlls kernel32.dll msvcrt.dll winmm.dll user32.dll advapi32.dll ntdll.dll)
string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${dump}")
set(imported "")
foreach(entry ${imports})
  string(REGEX REPLACE "^DLL Name: " "" name "${entry}")
  string(STRIP "${name}" name)
  list(APPEND imported ${name})
  string(TOLOWER "${name}" lower)
  if(NOT lower IN_LIST system_dlls AND NOT lower MATCHES "^api-ms-win-")
    list(APPEND problems "imports ${name}, which is not a system DLL")
  endif()
endforeach()

if(DEF)
  file(STRINGS ${DEF} def_lines)
  set(def_names "")
  set(def_library "")
  set(in_exports FALSE)
  foreach(line ${def_lines})
    string(STRIP "${line}" line)
    if(line MATCHES "^LIBRARY[ \t]+\"?([^\" \t]+)")
      set(def_library ${CMAKE_MATCH_1})
    elseif(line STREQUAL "EXPORTS")
      set(in_exports TRUE)
    elseif(in_exports AND line MATCHES "^[A-Za-z_]")
      list(APPEND def_names ${line})
    endif()
  endforeach()
  list(SORT def_names)
  get_filename_component(dll_name ${DLL} NAME)
  if(NOT def_library STREQUAL dll_name)
    list(APPEND problems "${DEF} names the library '${def_library}', not ${dll_name}")
  endif()
  if(NOT def_names STREQUAL exported)
    list(APPEND problems "${DEF} lists '${def_names}', the DLL exports '${exported}'")
  endif()
endif()

list(LENGTH exported n_exported)
message(STATUS "exports (${n_exported}): ${exported}")
message(STATUS "imports: ${imported}")
if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "check_dll: ${DLL}:\n  ${text}")
endif()
