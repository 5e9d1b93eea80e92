# Writes a C++ table of the code points that count as printable: the general
# categories L, M, N, P and S of the Unicode character database (the ASCII
# space is handled by the caller).
#
#   cmake -DUNICODE_DATA=<UnicodeData.txt> -DOUTPUT=<file.cpp> -P GenerateUnicodePrint.cmake
file(READ "${UNICODE_DATA}" content)
# Fields are separated by ";", which is CMake's list separator: use "|".
string(REPLACE ";" "|" content "${content}")
string(REPLACE "\n" ";" lines "${content}")
set(body "")
set(count 0)
set(start -1)
set(prev -1)
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^([0-9A-F]+)\\|([^|]*)\\|([A-Z][a-z])\\|")
    continue()
  endif()
  set(hex "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  set(category "${CMAKE_MATCH_3}")
  if(NOT category MATCHES "^[LMNPS]")
    continue()
  endif()
  math(EXPR cp "0x${hex}")
  math(EXPR next "${prev} + 1")
  if(name MATCHES ", Last>$" OR cp EQUAL next)
    set(prev ${cp})
  else()
    if(start GREATER_EQUAL 0)
      string(APPEND body "    {${start}u, ${prev}u},\n")
      math(EXPR count "${count} + 1")
    endif()
    set(start ${cp})
    set(prev ${cp})
  endif()
endforeach()
if(start GREATER_EQUAL 0)
  string(APPEND body "    {${start}u, ${prev}u},\n")
  math(EXPR count "${count} + 1")
endif()
if(count LESS 100)
  message(FATAL_ERROR "${UNICODE_DATA} gave only ${count} printable ranges")
endif()
file(WRITE "${OUTPUT}.new"
     "// Generated from the Unicode character database; do not edit.\n"
     "#include \"apm/unicode_print.h\"\n\n"
     "namespace tavrune::apm::internal {\n\n"
     "const CodePointRange kPrintableRanges[] = {\n${body}};\n"
     "const size_t kPrintableRangeCount = ${count};\n\n"
     "}  // namespace tavrune::apm::internal\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
