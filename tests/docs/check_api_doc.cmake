# The manual covers the public headers: every command word of dil.h, every
# export, every record field and every other name the headers define is in
# docs/api.md; every command word and record field points at a section of
# it, and that section names it.
#
#   cmake -DSOURCE=<tree> -P check_api_doc.cmake
cmake_minimum_required(VERSION 3.25)
include(${SOURCE}/cmake/exports.cmake)

set(dil_h ${SOURCE}/include/quillbeam/dil.h)
set(sim_h ${SOURCE}/include/quillbeam/sim.h)
file(READ ${SOURCE}/docs/api.md doc)
file(READ ${dil_h} dil)
# (A ";" would split the lists below: fields end in "," here.)
string(REPLACE ";" "," dil "${dil}")
set(problems "")

# The text of section N of the manual ("## N. title" up to the next "## ").
function(doc_section number out)
  string(REGEX MATCH "\n## ${number}\\. [^\n]*\n" heading "${doc}")
  if(NOT heading)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  string(FIND "${doc}" "${heading}" at)
  string(SUBSTRING "${doc}" ${at} -1 rest)
  string(LENGTH "${heading}" skip)
  string(SUBSTRING "${rest}" ${skip} -1 body)
  string(FIND "${body}" "\n## " end)
  if(end GREATER -1)
    string(SUBSTRING "${body}" 0 ${end} body)
  endif()
  set(${out} "${heading}${body}" PARENT_SCOPE)
endfunction()

# A name's pointer "docs/api.md N" must lead to a section that names it.
function(check_pointer name where pointer)
  if(NOT pointer MATCHES "docs/api\\.md ([0-9]+)")
    set(problems ${problems} "${name}: ${where} does not point into docs/api.md" PARENT_SCOPE)
    return()
  endif()
  set(number ${CMAKE_MATCH_1})
  doc_section(${number} section)
  if(NOT section)
    set(problems ${problems} "${name}: docs/api.md has no section ${number}" PARENT_SCOPE)
  elseif(NOT section MATCHES "`${name}`")
    set(problems ${problems} "${name}: section ${number} of docs/api.md does not name it"
        PARENT_SCOPE)
  endif()
endfunction()

# ---- command words: each defined through QUILLBEAM_IOCTL_WORD, with a
# comment line above it.
string(REGEX MATCHALL "/\\*[^\n]*\\*/\n#define QUILLBEAM_IOCTL_[A-Z0-9_]+ QUILLBEAM_IOCTL_WORD\\("
       commented "${dil}")
string(REGEX MATCHALL "\n#define QUILLBEAM_IOCTL_[A-Z0-9_]+ QUILLBEAM_IOCTL_WORD\\(" words
       "${dil}")
list(LENGTH words n_words)
list(LENGTH commented n_commented)
if(n_words EQUAL 0)
  list(APPEND problems "no command words found in dil.h")
endif()
if(NOT n_commented EQUAL n_words)
  list(APPEND problems "${n_words} command words, ${n_commented} with a comment line above")
endif()
foreach(entry ${commented})
  string(REGEX MATCH "QUILLBEAM_IOCTL_[A-Z0-9_]+ QUILLBEAM_IOCTL_WORD" name "${entry}")
  string(REPLACE " QUILLBEAM_IOCTL_WORD" "" name "${name}")
  check_pointer(${name} "the comment above its definition" "${entry}")
endforeach()

# ---- record fields: each with its pointer in a trailing comment.
string(REGEX MATCHALL "typedef struct [a-z_]+ {[^}]*}" records "${dil}")
set(n_fields 0)
foreach(record ${records})
  string(REGEX MATCHALL "\n  [a-z0-9_]+ [a-z0-9_]+,[^\n]*" fields "${record}")
  foreach(field ${fields})
    string(REGEX REPLACE "\n  [a-z0-9_]+ ([a-z0-9_]+),.*" "\\1" name "${field}")
    check_pointer(${name} "its comment" "${field}")
    math(EXPR n_fields "${n_fields} + 1")
  endforeach()
endforeach()
if(n_fields EQUAL 0)
  list(APPEND problems "no record fields found in dil.h")
endif()

# ---- every export and every name the headers define.
qb_header_exports(exports ${dil_h} ${sim_h})
set(names ${exports})
foreach(header ${dil_h} ${sim_h})
  file(STRINGS ${header} defines REGEX "^#define QUILLBEAM_[A-Z0-9_]+")
  foreach(line ${defines})
    string(REGEX REPLACE "^#define (QUILLBEAM_[A-Z0-9_]+).*" "\\1" name "${line}")
    # The include guards are not the interface, nor the header's own helpers
    # (a name that ends in an underscore).
    if(NOT name MATCHES "_H$" AND NOT name MATCHES "_$")
      list(APPEND names ${name})
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES names)
foreach(name ${names})
  if(NOT doc MATCHES "`[^`\n]*${name}[^A-Za-z0-9_]")
    list(APPEND problems "${name} is not in docs/api.md")
  endif()
endforeach()

# ---- the settings' ranges: each row of section 8 gives the largest value
# of its command as dil.h defines it, and names that definition.
doc_section(8 settings)
string(REGEX MATCHALL "\n#define QUILLBEAM_[A-Z0-9_]+_MAX [0-9A-Fa-fx]+" maxima "${dil}")
set(n_ranges 0)
foreach(entry ${maxima})
  string(REGEX REPLACE "\n#define (QUILLBEAM_[A-Z0-9_]+_MAX) ([0-9A-Fa-fx]+)" "\\1;\\2" pair
         "${entry}")
  list(GET pair 0 name)
  list(GET pair 1 value)
  string(REGEX REPLACE "^QUILLBEAM_(.*)_MAX$" "\\1" command "${name}")
  # (Other maxima, such as a wait's time limit, are not a setting's.)
  if(NOT dil MATCHES "\n#define QUILLBEAM_IOCTL_${command} QUILLBEAM_IOCTL_WORD")
    continue()
  endif()
  string(REGEX MATCH "\n\\| `QUILLBEAM_IOCTL_${command}` \\([0-9]+\\) \\| 0 (to|or) ([0-9A-Fa-fx]+) \\(`${name}`\\) \\|"
         row "${settings}")
  if(NOT row)
    list(APPEND problems "${name}: no row of section 8 gives the range of QUILLBEAM_IOCTL_${command} with it")
    continue()
  endif()
  math(EXPR want "${value}")
  math(EXPR got "${CMAKE_MATCH_2}")
  if(NOT want EQUAL got)
    list(APPEND problems "${name}: dil.h says ${value}, section 8 says ${CMAKE_MATCH_2}")
  endif()
  math(EXPR n_ranges "${n_ranges} + 1")
endforeach()
if(n_ranges EQUAL 0)
  list(APPEND problems "no settings' maxima found in dil.h")
endif()

list(LENGTH names n_names)
message(STATUS "${n_words} command words, ${n_fields} record fields, ${n_ranges} ranges, "
               "${n_names} names checked")
if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "docs/api.md:\n  ${text}")
endif()
