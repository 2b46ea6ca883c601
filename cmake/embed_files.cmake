# Writes OUTPUT, a C++ source that carries the files FILES ("|"-separated paths relative to BASE) as
# byte arrays for FUNCTION() (src/server/web_files.h; CoreWebFiles when not given). Run with cmake -P.
if(NOT FUNCTION)
  set(FUNCTION CoreWebFiles)
endif()
string(REPLACE "|" ";" FILES "${FILES}")
# 24 bytes a line (CMake's regular expressions have no counted repetition).
string(REPEAT "0x[0-9a-f][0-9a-f]," 24 line)
set(arrays "")
set(entries "")
set(index 0)
foreach(name IN LISTS FILES)
  file(READ "${BASE}/${name}" hex HEX)
  file(SIZE "${BASE}/${name}" size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
  # A trailing 0 keeps an empty file's array valid; it is not part of the content.
  string(APPEND arrays "const unsigned char file${index}[] = {\n    ${bytes}0};\n")
  string(APPEND entries "    {\"${name}\", {reinterpret_cast<const char*>(file${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated from ${BASE} by cmake/embed_files.cmake.
#include \"server/web_files.h\"

namespace tarnwick::server {
namespace {
${arrays}
const EmbeddedFile kFiles[] = {
${entries}};
}  // namespace

std::span<const EmbeddedFile> ${FUNCTION}() {
  return kFiles;
}

}  // namespace tarnwick::server
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
