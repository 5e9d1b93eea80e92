# Fails when portable code chooses by operating system with the preprocessor:
# every OS facility belongs to src/platform/<os>/. Tests may skip cases by OS.
#   cmake -DSOURCE_DIR=<repository> -P CheckPortableSources.cmake
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.h
     ${SOURCE_DIR}/cmd/*.cpp ${SOURCE_DIR}/cmd/*.h)
set(offenders)
foreach(src IN LISTS sources)
  if(src MATCHES "^src/platform/(windows|linux)/" OR src MATCHES "_test\\.cpp$")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${src} hits REGEX "^[ \t]*#[ \t]*(if|ifdef|ifndef|elif).*(_WIN32|__linux__|_MSC_VER|__MINGW)")
  if(hits)
    list(APPEND offenders "${src}: ${hits}")
  endif()
endforeach()
if(offenders)
  list(JOIN offenders "\n  " text)
  message(FATAL_ERROR "operating-system conditions outside src/platform/<os>:\n  ${text}")
endif()
