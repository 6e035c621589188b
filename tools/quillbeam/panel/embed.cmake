# Writes OUT, a C++ source that holds the panel's page and its scripts as
# byte arrays, so the tool serves them from memory and needs no files beside
# it. Run at build time: cmake -DOUT=file.cpp -DASSETS="name=path;..." -P embed.cmake
# Each name is the URL path under the panel's root that serves the file.
set(body "// Generated from tools/quillbeam/panel by embed.cmake: do not edit.\n")
string(APPEND body "#include \"panel.h\"\n\nnamespace qbtool {\nnamespace {\n\n")
set(table "")
set(n 0)
foreach(item IN LISTS ASSETS)
  string(FIND "${item}" "=" eq)
  string(SUBSTRING "${item}" 0 ${eq} name)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${item}" ${from} -1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Lines of 32 bytes keep the generated file readable in an editor.
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
  string(APPEND body "const unsigned char asset_${n}[] = {\n${bytes}0};\n\n")
  string(APPEND table "    {\"${name}\", asset_${n}, ${size}},\n")
  math(EXPR n "${n} + 1")
endforeach()
string(APPEND body "} // namespace\n\nconst std::vector<panel_asset> &panel_assets() {\n")
string(APPEND body "  static const std::vector<panel_asset> assets{\n${table}  };\n  return assets;\n}\n\n")
string(APPEND body "} // namespace qbtool\n")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
