# Checks the setup program's delay-import lists (cmake -P):
#   -DNM=<x86_64-w64-mingw32-nm> -DARCHIVES_FILE=<file, one static library a line>
#   -DDLLS=<name,def file,system import library>[|...]
# For each DLL, every function of it that an object of those libraries calls
# is in its list, and the list names only functions that the system's import
# library of that DLL has. A function missing from the list fails the link of
# every build in which its caller's object is linked in (which objects are
# depends on the optimisation level and on link-time optimisation); one the
# DLL lacks fails only when it is first called. Objects compiled for
# link-time optimisation have no symbols of their own to read.

cmake_minimum_required(VERSION 3.25)

foreach(var NM ARCHIVES_FILE DLLS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "CheckDelayImports: ${var} is not set")
  endif()
endforeach()

# nm_symbols(<out> <archive> <nm options...>): the symbol names nm prints, one
# list entry each, without the import thunks' "__imp_" prefix. The format is
# named: probing each member for every format nm knows costs seconds.
function(nm_symbols out archive)
  execute_process(COMMAND "${NM}" --target=pe-x86-64 ${ARGN} "${archive}" OUTPUT_VARIABLE text
                  ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} ${ARGN} ${archive} failed: ${err}")
  endif()
  string(REGEX MATCHALL "[ \t][A-Za-z][ \t]+[^ \t\r\n]+" entries "${text}")
  set(names "")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "^[ \t][A-Za-z][ \t]+" "" name "${entry}")
    string(REGEX REPLACE "^__imp_" "" name "${name}")
    list(APPEND names "${name}")
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# The functions the libraries call, each as a variable "called:<name>".
file(STRINGS "${ARCHIVES_FILE}" archives)
foreach(archive IN LISTS archives)
  if(NOT EXISTS "${archive}")
    message(FATAL_ERROR "${archive} does not exist")
  endif()
  nm_symbols(names "${archive}" --undefined-only)
  foreach(name IN LISTS names)
    set("called:${name}" ON)
  endforeach()
endforeach()

set(failures "")
string(REPLACE "|" ";" DLLS "${DLLS}")
foreach(spec IN LISTS DLLS)
  string(REPLACE "," ";" parts "${spec}")
  list(GET parts 0 dll)
  list(GET parts 1 def)
  list(GET parts 2 system_lib)
  nm_symbols(exported "${system_lib}" --defined-only)
  file(STRINGS "${def}" def_lines)
  set(listed "")
  set(in_exports OFF)
  foreach(line IN LISTS def_lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^;")
      continue()
    elseif(line STREQUAL "EXPORTS")
      set(in_exports ON)
    elseif(in_exports)
      list(APPEND listed "${line}")
    endif()
  endforeach()
  foreach(name IN LISTS exported)
    if(DEFINED "called:${name}" AND NOT name IN_LIST listed)
      list(APPEND failures "${def} lacks ${name} (of ${dll}.dll), which the setup program's libraries call")
    endif()
  endforeach()
  foreach(name IN LISTS listed)
    if(NOT name IN_LIST exported)
      list(APPEND failures "${def} names ${name}, which ${dll}.dll does not export")
    endif()
  endforeach()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "delay-import lists:\n  ${text}")
endif()
message(STATUS "delay-import lists: complete")
