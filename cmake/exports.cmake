# The library's exports as the public headers declare them: every function
# marked QUILLBEAM_API ... QUILLBEAM_CALL name(. Used by the build (the .def
# file) and by the check of the DLL's export table, in script mode too.
function(qb_header_exports out)
  set(names "")
  foreach(header ${ARGN})
    file(READ ${header} text)
    string(REGEX MATCHALL "QUILLBEAM_API[^;(]*QUILLBEAM_CALL[ \t\r\n]+[A-Za-z_0-9]+[ \t]*\\(" decls
                 "${text}")
    foreach(decl ${decls})
      string(REGEX REPLACE ".*QUILLBEAM_CALL[ \t\r\n]+([A-Za-z_0-9]+).*" "\\1" name "${decl}")
      list(APPEND names ${name})
    endforeach()
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()
