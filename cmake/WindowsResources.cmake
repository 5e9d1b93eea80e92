# tavrune_windows_resources(<target> NAME <program file name, without .exe>
#                           DESCRIPTION <text> [ASSEMBLY <manifest identity name>])
#
# Gives a Windows program its icon and version block and, with ASSEMBLY, its
# application manifest: cmake/program.rc.in and cmake/program.manifest.in,
# filled in at configure time with project(VERSION) (file and product version
# <major>,<minor>,<patch>,0 and "<major>.<minor>.<patch>", assembly version
# <major>.<minor>.<patch>.0). Programs of one NAME share the generated files.
# Nothing on other systems.
function(tavrune_windows_resources target)
  if(NOT WIN32)
    return()
  endif()
  cmake_parse_arguments(TAVRUNE_RC "" "NAME;DESCRIPTION;ASSEMBLY" "" ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/resources)
  set(rc ${dir}/${TAVRUNE_RC_NAME}.rc)
  set(TAVRUNE_RC_WHAT "")
  set(TAVRUNE_RC_MANIFEST "")
  if(TAVRUNE_RC_ASSEMBLY)
    set(manifest ${dir}/${TAVRUNE_RC_NAME}.manifest)
    configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/program.manifest.in ${manifest} @ONLY)
    set(TAVRUNE_RC_WHAT " and application manifest")
    set(TAVRUNE_RC_MANIFEST "CREATEPROCESS_MANIFEST_RESOURCE_ID RT_MANIFEST \"${manifest}\"")
    set_property(SOURCE ${rc} APPEND PROPERTY OBJECT_DEPENDS ${manifest})
  endif()
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/program.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
