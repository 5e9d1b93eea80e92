# Third-party libraries. On Linux they come from Debian's -dev packages; the
# Windows build finds the same libraries, cross-built as static archives by
# scripts/build-windows-deps.sh, through CMAKE_FIND_ROOT_PATH (set by
# cmake/toolchain-mingw64.cmake). Every package links the dep_* interface
# targets below so the two builds differ only here.

if(WIN32)
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(ZLIB_USE_STATIC_LIBS ON)
endif()

find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto SSL)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(PkgConfig)
find_package(re2 CONFIG QUIET)
if(NOT TARGET re2::re2)
  pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
  add_library(re2::re2 ALIAS PkgConfig::RE2)
endif()

# minizip: Debian's libminizip-dev on Linux; on Windows the static archive
# that scripts/build-windows-deps.sh cross-builds from Debian's source.
find_path(MINIZIP_INCLUDE_DIR unzip.h PATH_SUFFIXES minizip REQUIRED)
find_library(MINIZIP_LIBRARY NAMES minizip REQUIRED)

add_library(dep_zlib INTERFACE)
target_link_libraries(dep_zlib INTERFACE ZLIB::ZLIB)

add_library(dep_minizip INTERFACE)
target_include_directories(dep_minizip INTERFACE ${MINIZIP_INCLUDE_DIR})
target_link_libraries(dep_minizip INTERFACE ${MINIZIP_LIBRARY} dep_zlib)

add_library(dep_crypto INTERFACE)
target_link_libraries(dep_crypto INTERFACE OpenSSL::Crypto)

add_library(dep_curl INTERFACE)
target_link_libraries(dep_curl INTERFACE CURL::libcurl OpenSSL::SSL OpenSSL::Crypto dep_zlib)

add_library(dep_sqlite INTERFACE)
target_link_libraries(dep_sqlite INTERFACE SQLite::SQLite3)

add_library(dep_yaml INTERFACE)
if(TARGET yaml-cpp::yaml-cpp)
  target_link_libraries(dep_yaml INTERFACE yaml-cpp::yaml-cpp)
else()
  target_link_libraries(dep_yaml INTERFACE yaml-cpp)
endif()

add_library(dep_json INTERFACE)
target_link_libraries(dep_json INTERFACE nlohmann_json::nlohmann_json)

add_library(dep_re2 INTERFACE)
target_link_libraries(dep_re2 INTERFACE re2::re2)

# Linux release programs (TAVRUNE_STATIC_DEPS): the third-party libraries
# and the C++ runtime come from static archives, so the program maps no
# shared object but the C library's and the linker keeps only what it calls.
# OpenSSL, libcurl, SQLite, RE2 and yaml-cpp are the archives that
# scripts/build-linux-deps.sh builds (small, a section per function, with
# their headers); zlib and minizip are Debian's.
if(TAVRUNE_STATIC_DEPS AND NOT WIN32)
  set(TAVRUNE_LINUX_DEPS_PREFIX /var/cache/tavrune-agent/linux-deps/current
      CACHE PATH "The static libraries of scripts/build-linux-deps.sh")
  set(deps_prefix ${TAVRUNE_LINUX_DEPS_PREFIX})
  if(NOT EXISTS ${deps_prefix}/.complete)
    message(FATAL_ERROR "No Linux release libraries at ${deps_prefix}: "
                        "run scripts/build-linux-deps.sh first")
  endif()
  foreach(lib curl ssl crypto sqlite3 re2 yaml-cpp)
    find_library(TAVRUNE_LINUX_DEP_${lib} NAMES lib${lib}.a PATHS ${deps_prefix}/lib
                 NO_DEFAULT_PATH REQUIRED)
  endforeach()
  foreach(lib z minizip)
    find_library(TAVRUNE_LINUX_DEP_${lib} NAMES lib${lib}.a REQUIRED)
  endforeach()
  foreach(dep zlib minizip crypto curl sqlite yaml re2)
    set_target_properties(dep_${dep} PROPERTIES INTERFACE_LINK_LIBRARIES "")
  endforeach()
  foreach(dep crypto curl sqlite yaml re2)
    target_include_directories(dep_${dep} BEFORE INTERFACE ${deps_prefix}/include)
  endforeach()
  target_link_libraries(dep_zlib INTERFACE ${TAVRUNE_LINUX_DEP_z})
  target_link_libraries(dep_minizip INTERFACE ${TAVRUNE_LINUX_DEP_minizip} dep_zlib)
  target_link_libraries(dep_crypto INTERFACE ${TAVRUNE_LINUX_DEP_crypto} Threads::Threads
                                             ${CMAKE_DL_LIBS})
  target_compile_definitions(dep_curl INTERFACE CURL_STATICLIB)
  target_link_libraries(dep_curl INTERFACE ${TAVRUNE_LINUX_DEP_curl} ${TAVRUNE_LINUX_DEP_ssl}
                                           dep_crypto dep_zlib)
  target_link_libraries(dep_sqlite INTERFACE ${TAVRUNE_LINUX_DEP_sqlite3} Threads::Threads m
                                             ${CMAKE_DL_LIBS})
  target_link_libraries(dep_yaml INTERFACE ${TAVRUNE_LINUX_DEP_yaml-cpp})
  target_link_libraries(dep_re2 INTERFACE ${TAVRUNE_LINUX_DEP_re2} Threads::Threads)
  add_link_options(-static-libstdc++ -static-libgcc)
endif()

if(WIN32)
  # Static archives: each library is followed by what it needs, in that order
  # (libcurl, then libssl, then libcrypto, then zlib and the system DLLs).
  target_compile_definitions(dep_curl INTERFACE CURL_STATICLIB)
  target_link_libraries(dep_curl INTERFACE ws2_32 crypt32 bcrypt advapi32 user32)
  target_link_libraries(dep_crypto INTERFACE ws2_32 crypt32 bcrypt advapi32 user32)
endif()

if(TAVRUNE_BUILD_TESTS)
  find_package(GTest REQUIRED)
  add_library(dep_gtest INTERFACE)
  target_link_libraries(dep_gtest INTERFACE GTest::gtest GTest::gmock Threads::Threads)
  add_library(dep_gtest_main INTERFACE)
  target_link_libraries(dep_gtest_main INTERFACE GTest::gtest_main dep_gtest)
endif()
if(TAVRUNE_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
  add_library(dep_benchmark INTERFACE)
  target_link_libraries(dep_benchmark INTERFACE benchmark::benchmark_main)
endif()
