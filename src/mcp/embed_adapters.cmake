# Writes OUT, a C++ source that holds each script of INPUTS (a list of .py
# files) with CR LF line ends, as `std::string_view <stem>_py()` in
# didazur::mcp::embedded. Run as: cmake -DOUT=... -DINPUTS=... -P this file.
set(body "// Generated from the adapter scripts at build time; do not edit.\n")
string(APPEND body "#include <string_view>\n\nnamespace didazur::mcp::embedded {\n")
foreach(input IN LISTS INPUTS)
  get_filename_component(stem ${input} NAME_WE)
  file(READ ${input} hex HEX)
  # One byte per "0x..," entry; pairs are taken from the start, so they align.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REPLACE "0x0d," "" bytes "${bytes}")
  string(REPLACE "0x0a," "0x0d,0x0a," bytes "${bytes}")
  string(APPEND body "\nnamespace {\nconstexpr char ${stem}_bytes[] = {${bytes}};\n}  // namespace\n")
  string(APPEND body "std::string_view ${stem}_py() { return {${stem}_bytes, sizeof ${stem}_bytes}; }\n")
endforeach()
string(APPEND body "\n}  // namespace didazur::mcp::embedded\n")
file(WRITE ${OUT} "${body}")
