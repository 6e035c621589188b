# Checks the shape of quillbeam_dil.dll from its PE headers (objdump -p):
# a 32-bit x86 image whose export table holds exactly the functions that the
# public headers declare, by their plain (undecorated, cdecl) names, and whose
# import table names only DLLs that every Windows system has.
#
#   cmake -DDLL=... -DOBJDUMP=... -DHEADERS="dil.h|sim.h" -P check_dll.cmake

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

if(NOT dump MATCHES "file format pei-i386")
  list(APPEND problems "not a 32-bit x86 PE image")
endif()

# Expected exports: every QUILLBEAM_API function of the public headers.
set(expected "")
foreach(header ${HEADERS})
  file(READ ${header} text)
  string(REGEX MATCHALL "QUILLBEAM_API[^;(]*QUILLBEAM_CALL[ \t\r\n]+[A-Za-z_0-9]+[ \t]*\\(" decls
               "${text}")
  foreach(decl ${decls})
    string(REGEX REPLACE ".*QUILLBEAM_CALL[ \t\r\n]+([A-Za-z_0-9]+).*" "\\1" name "${decl}")
    list(APPEND expected ${name})
  endforeach()
endforeach()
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

list(LENGTH exported n_exported)
message(STATUS "exports (${n_exported}): ${exported}")
message(STATUS "imports: ${imported}")
if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "check_dll: ${DLL}:\n  ${text}")
endif()
