# Writes a C++ table of the simple lower-case mappings of the Unicode
# character database (field 13 of UnicodeData.txt), sorted by code point.
#
#   cmake -DUNICODE_DATA=<UnicodeData.txt> -DOUTPUT=<file.cpp> -P GenerateUnicodeLower.cmake
file(READ "${UNICODE_DATA}" content)
# Fields are separated by ";", which is CMake's list separator: use "|".
string(REPLACE ";" "|" content "${content}")
string(REGEX MATCHALL "\n[0-9A-F]+\\|[^|\n]*\\|[^|\n]*\\|[^|\n]*\\|[^|\n]*\\|[^|\n]*\\|[^|\n]*\\|[^|\n]*\\|[^|\n]*\\|[^|\n]*\\|[^|\n]*\\|[^|\n]*\\|[^|\n]*\\|[0-9A-F]+\\|"
       lines "\n${content}")
set(body "")
set(count 0)
foreach(line IN LISTS lines)
  string(REGEX MATCH "^\n([0-9A-F]+)\\|.*\\|([0-9A-F]+)\\|$" _ "${line}")
  string(APPEND body "    {0x${CMAKE_MATCH_1}u, 0x${CMAKE_MATCH_2}u},\n")
  math(EXPR count "${count} + 1")
endforeach()
if(count LESS 1000)
  message(FATAL_ERROR "${UNICODE_DATA} gave only ${count} lower-case mappings")
endif()
file(WRITE "${OUTPUT}.new"
     "// Generated from the Unicode character database; do not edit.\n"
     "#include \"apm/unicode_case.h\"\n\n"
     "namespace tavrune::apm::internal {\n\n"
     "const CaseMapping kLowerMappings[] = {\n${body}};\n"
     "const size_t kLowerMappingCount = ${count};\n\n"
     "}  // namespace tavrune::apm::internal\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
