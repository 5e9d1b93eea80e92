# Cross-compiling for Windows x64 with MinGW-w64 (posix threads variant).
#
# The third-party libraries come from the prefix that
# scripts/build-windows-deps.sh builds. It is taken, in this order, from
# -DTAVRUNE_WIN_DEPS_PREFIX=..., the environment variable of the same name, or
# the symlink ${TAVRUNE_DEPS_CACHE:-/var/cache/tavrune-agent}/win-deps/current.
#
# Test programs run under Wine through scripts/wine-run.sh, so a plain `ctest`
# in the build folder works.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TAVRUNE_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TAVRUNE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAVRUNE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TAVRUNE_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${TAVRUNE_MINGW_TRIPLET}-ar CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${TAVRUNE_MINGW_TRIPLET}-ranlib CACHE FILEPATH "Archive indexer")

# The toolchain file is read again for every try_compile project; the prefix
# travels through the environment there.
if(NOT TAVRUNE_WIN_DEPS_PREFIX)
  if(DEFINED ENV{TAVRUNE_WIN_DEPS_PREFIX} AND NOT "$ENV{TAVRUNE_WIN_DEPS_PREFIX}" STREQUAL "")
    set(TAVRUNE_WIN_DEPS_PREFIX "$ENV{TAVRUNE_WIN_DEPS_PREFIX}")
  else()
    if(DEFINED ENV{TAVRUNE_DEPS_CACHE} AND NOT "$ENV{TAVRUNE_DEPS_CACHE}" STREQUAL "")
      set(_tavrune_cache "$ENV{TAVRUNE_DEPS_CACHE}")
    else()
      set(_tavrune_cache /var/cache/tavrune-agent)
    endif()
    set(TAVRUNE_WIN_DEPS_PREFIX "${_tavrune_cache}/win-deps/current")
  endif()
endif()
# Not resolved: through the "current" symlink the compile commands stay the
# same when the libraries are rebuilt under a new key, so ccache keeps hitting
# (it hashes the headers' contents, not only their paths).
get_filename_component(TAVRUNE_WIN_DEPS_PREFIX "${TAVRUNE_WIN_DEPS_PREFIX}" ABSOLUTE)
if(NOT EXISTS "${TAVRUNE_WIN_DEPS_PREFIX}/.complete")
  message(FATAL_ERROR "No Windows libraries at ${TAVRUNE_WIN_DEPS_PREFIX}: "
                      "run scripts/build-windows-deps.sh first")
endif()
# scripts/test.sh also passes the resolved prefix, so that libraries rebuilt
# under a new key mean a fresh configure.
if(TAVRUNE_WIN_DEPS_REAL AND NOT EXISTS "${TAVRUNE_WIN_DEPS_REAL}/.complete")
  message(FATAL_ERROR "No Windows libraries at ${TAVRUNE_WIN_DEPS_REAL}")
endif()
set(TAVRUNE_WIN_DEPS_PREFIX "${TAVRUNE_WIN_DEPS_PREFIX}" CACHE PATH
    "Prefix of the cross-built Windows libraries" FORCE)
set(ENV{TAVRUNE_WIN_DEPS_PREFIX} "${TAVRUNE_WIN_DEPS_PREFIX}")

# Only the deps prefix and the MinGW sysroot: never the build machine's
# /usr/include or /usr/lib.
set(CMAKE_FIND_ROOT_PATH "${TAVRUNE_WIN_DEPS_PREFIX}" /usr/${TAVRUNE_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static archives only (libz.a, not the import library libz.dll.a).
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(ZLIB_USE_STATIC_LIBS ON)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_LIBRARY /usr/${TAVRUNE_MINGW_TRIPLET}/lib/libz.a CACHE FILEPATH "zlib (static)")
set(ZLIB_INCLUDE_DIR /usr/${TAVRUNE_MINGW_TRIPLET}/include CACHE PATH "zlib headers")

# Large test objects exceed the PE/COFF section limit without big-obj.
set(CMAKE_C_FLAGS_INIT "-Wa,-mbig-obj")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-mbig-obj")

# One self-contained .exe per program: no libstdc++, libgcc or winpthread DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Google Benchmark is not cross-built; benchmarks run in the Linux build.
set(TAVRUNE_BUILD_BENCHMARKS OFF CACHE BOOL "Build the benchmarks" FORCE)

get_filename_component(_tavrune_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_tavrune_root}/scripts/wine-run.sh")
