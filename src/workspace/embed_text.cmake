# Writes OUT, a C++ source whose function `std::string_view FUNCTION()` in
# didazur::workspace::embedded gives the bytes of INPUT unchanged, or with
# CR LF line ends when CRLF is set.
# Run as: cmake -DOUT=... -DINPUT=... -DFUNCTION=... [-DCRLF=ON] -P this file.
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
if(CRLF)
  string(REPLACE "0x0d," "" bytes "${bytes}")
  string(REPLACE "0x0a," "0x0d,0x0a," bytes "${bytes}")
endif()
file(WRITE ${OUT} "// Generated at build time; do not edit.\n#include <string_view>\n\n"
  "namespace didazur::workspace::embedded {\nnamespace {\nconstexpr unsigned char bytes[] = {${bytes}};\n}  // namespace\n"
  "std::string_view ${FUNCTION}();\nstd::string_view ${FUNCTION}() { return {reinterpret_cast<const char*>(bytes), sizeof bytes}; }\n}  // namespace didazur::workspace::embedded\n")
