# tavrune_package(NAME <name> [DEPS <targets...>] [TEST_SHARDS <n>])
#
# One package = one folder under src/: every *.cpp that is not a test or a
# benchmark goes into the static library tavrune_<name>; *_test.cpp files build
# the test executable <name>_test (registered with CTest, one process per
# binary so the Windows build under Wine starts one process per package);
# *_bench.cpp files build <name>_bench. A test program whose tests mostly wait
# in real time can run as TEST_SHARDS CTest entries, <name>-shard<i>, each a
# share of its tests (GoogleTest's sharding), so CTest runs them side by side.
function(tavrune_package)
  cmake_parse_arguments(PKG "" "NAME;TEST_SHARDS" "DEPS;TEST_DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB all_sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  file(GLOB platform_sources CONFIGURE_DEPENDS ${dir}/${TAVRUNE_PLATFORM}/*.cpp)
  set(lib_sources)
  set(test_sources)
  set(bench_sources)
  foreach(src IN LISTS all_sources platform_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(src MATCHES "_bench\\.cpp$")
      list(APPEND bench_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  set(target tavrune_${PKG_NAME})
  if(lib_sources)
    add_library(${target} STATIC ${lib_sources})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${PKG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${PKG_DEPS})
  endif()
  if(TAVRUNE_BUILD_TESTS AND test_sources)
    add_executable(${PKG_NAME}_test ${test_sources})
    target_link_libraries(${PKG_NAME}_test PRIVATE ${target} tavrune_testsupport ${PKG_TEST_DEPS}
                          dep_gtest_main)
    if(PKG_TEST_SHARDS GREATER 1)
      math(EXPR last "${PKG_TEST_SHARDS} - 1")
      foreach(i RANGE ${last})
        math(EXPR n "${i} + 1")
        add_test(NAME ${PKG_NAME}-shard${n} COMMAND ${PKG_NAME}_test --gtest_brief=1)
        set_tests_properties(
          ${PKG_NAME}-shard${n}
          PROPERTIES TIMEOUT 900
                     ENVIRONMENT
                     "TAVRUNE_TEST_BINARY_DIR=${CMAKE_BINARY_DIR};GTEST_TOTAL_SHARDS=${PKG_TEST_SHARDS};GTEST_SHARD_INDEX=${i}"
        )
      endforeach()
    else()
      add_test(NAME ${PKG_NAME} COMMAND ${PKG_NAME}_test --gtest_brief=1)
      set_tests_properties(${PKG_NAME} PROPERTIES TIMEOUT 900
                           ENVIRONMENT "TAVRUNE_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}")
    endif()
  endif()
  if(TAVRUNE_BUILD_BENCHMARKS AND bench_sources)
    add_executable(${PKG_NAME}_bench ${bench_sources})
    target_link_libraries(${PKG_NAME}_bench PRIVATE ${target} tavrune_testsupport dep_benchmark)
  endif()
endfunction()
