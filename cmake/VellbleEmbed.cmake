# Writes a C++ source holding files as byte arrays, each reached as a
# std::string_view named after it: cmake -DOUTPUT=file.cpp -DNAMESPACE=ns
# -DASSETS="name=path|name=path" -P VellbleEmbed.cmake
# Run at build time, so the files are read then, and nothing is fetched.
string(REPLACE "|" ";" assets "${ASSETS}")
set(body "// Made at build time by cmake/VellbleEmbed.cmake: do not edit.\n#include <string_view>\n\nnamespace ${NAMESPACE} {\n")
foreach(asset ${assets})
  string(FIND "${asset}" "=" split)
  string(SUBSTRING "${asset}" 0 ${split} name)
  math(EXPR from "${split} + 1")
  string(SUBSTRING "${asset}" ${from} -1 path)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "VellbleEmbed: ${path} is missing")
  endif()
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){24})" "\\1\n" bytes "${bytes}")
  string(APPEND body "namespace {\nconst char ${name}Bytes[] = {\n${bytes}'\\0'};\n}  // namespace\n")
  string(APPEND body "extern const std::string_view ${name}(${name}Bytes, ${size});\n\n")
endforeach()
string(APPEND body "}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUTPUT}" "${body}")
