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
# and the C++ runtime come from static archives, so the program maps none of
# their shared objects and the linker keeps only what it calls. libcurl is
# the static build of scripts/build-linux-deps.sh (HTTP and HTTPS only),
# linked with Debian's static OpenSSL and zlib: Debian's own static libcurl
# needs archives that Debian does not ship. Without that build libcurl,
# OpenSSL and zlib stay shared.
if(TAVRUNE_STATIC_DEPS AND NOT WIN32)
  set(TAVRUNE_LINUX_DEPS_PREFIX /var/cache/tavrune-agent/linux-deps/current
      CACHE PATH "The static libcurl of scripts/build-linux-deps.sh")
  find_library(TAVRUNE_STATIC_curl NAMES libcurl.a PATHS ${TAVRUNE_LINUX_DEPS_PREFIX}/lib
               NO_DEFAULT_PATH)
  if(TAVRUNE_STATIC_curl)
    foreach(lib ssl crypto z)
      find_library(TAVRUNE_STATIC_${lib} NAMES lib${lib}.a REQUIRED)
    endforeach()
    foreach(dep zlib crypto curl)
      set_target_properties(dep_${dep} PROPERTIES INTERFACE_LINK_LIBRARIES "")
    endforeach()
    target_link_libraries(dep_zlib INTERFACE ${TAVRUNE_STATIC_z})
    target_link_libraries(dep_crypto INTERFACE ${TAVRUNE_STATIC_crypto} Threads::Threads
                                               ${CMAKE_DL_LIBS})
    target_include_directories(dep_curl BEFORE INTERFACE ${TAVRUNE_LINUX_DEPS_PREFIX}/include)
    target_compile_definitions(dep_curl INTERFACE CURL_STATICLIB)
    target_link_libraries(dep_curl INTERFACE ${TAVRUNE_STATIC_curl} ${TAVRUNE_STATIC_ssl} dep_crypto
                                             dep_zlib)
  else()
    message(WARNING "no static libcurl in ${TAVRUNE_LINUX_DEPS_PREFIX} "
                    "(scripts/build-linux-deps.sh builds it): libcurl, OpenSSL and zlib stay shared")
  endif()
  set(yaml_target yaml-cpp)
  if(TARGET yaml-cpp::yaml-cpp)
    set(yaml_target yaml-cpp::yaml-cpp)
  endif()
  # dep name, archive, the shared library's target (for its headers).
  foreach(dep IN ITEMS "sqlite;sqlite3;SQLite::SQLite3" "yaml;yaml-cpp;${yaml_target}"
                       "re2;re2;re2::re2" "minizip;minizip;")
    list(GET dep 0 name)
    list(GET dep 1 lib)
    list(GET dep 2 shared)
    find_library(TAVRUNE_STATIC_${name} NAMES lib${lib}.a REQUIRED)
    set_target_properties(dep_${name} PROPERTIES INTERFACE_LINK_LIBRARIES "")
    if(shared)
      target_include_directories(dep_${name}
                                 INTERFACE $<TARGET_PROPERTY:${shared},INTERFACE_INCLUDE_DIRECTORIES>)
    endif()
    target_link_libraries(dep_${name} INTERFACE ${TAVRUNE_STATIC_${name}})
  endforeach()
  target_link_libraries(dep_sqlite INTERFACE Threads::Threads m ${CMAKE_DL_LIBS})
  target_link_libraries(dep_re2 INTERFACE Threads::Threads)
  target_link_libraries(dep_minizip INTERFACE dep_zlib)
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
