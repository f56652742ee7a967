# Turns logo.png into a C++ source holding its bytes (g++ 12 has no #embed).
# cmake -DIN=<png> -DOUT=<cpp> -P logo_embed.cmake
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT} "// Generated from logo.png by logo_embed.cmake.\n#include <cstddef>\n\nnamespace pelkaris::screens {\nextern const unsigned char kLogoPng[] = {\n${bytes}\n};\nextern const std::size_t kLogoPngSize = ${size};\n}  // namespace pelkaris::screens\n")
