# Generates a C++ source holding every file below ROOT as an EmbeddedFile
# (path relative to ROOT, bytes), sorted by path.
#   cmake -DROOT=<folder> -DOUT=<file.cpp> -P embed_files.cmake
file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/*)
list(SORT files)
set(body "")
set(index "")
set(n 0)
foreach(rel IN LISTS files)
  file(READ ${ROOT}/${rel} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(APPEND index "    {\"${rel}\", std::string_view(\"${escaped}\", ${size})},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from ${ROOT}; do not edit.\n#include \"config/bootstrap.h\"\n\nnamespace pelkaris::config {\n\nnamespace {\nconstexpr EmbeddedFile kFiles[] = {\n${index}};\n}  // namespace\n\nstd::span<const EmbeddedFile> BuiltinSkillFiles() { return kFiles; }\n\n}  // namespace pelkaris::config\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
