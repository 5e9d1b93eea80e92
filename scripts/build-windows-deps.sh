#!/usr/bin/env bash
# Cross-builds the third-party libraries of the Windows build (x86_64, MinGW-w64
# posix threads) from Debian's source packages and installs them as static
# archives into a cache prefix outside the checkout:
#
#   ${TAVRUNE_DEPS_CACHE:-/var/cache/tavrune-agent}/win-deps/<key>
#
# <key> is a hash of the Debian source versions of the libraries, the versions
# of the cross toolchain packages, this script and scripts/deps-lib.sh (what
# the libraries are built with, shared with scripts/build-linux-deps.sh). A
# complete build leaves the stamp file ".complete" in the prefix; when it is
# there the script only prints the prefix. The symlink win-deps/current points at the prefix last printed;
# cmake/toolchain-mingw64.cmake uses it when no prefix is passed.
#
# The last line printed on standard output is the prefix.
#
# Environment:
#   TAVRUNE_DEPS_CACHE    cache root (default /var/cache/tavrune-agent)
#   TAVRUNE_DEPS_SCRATCH  scratch folder for sources and builds
#                         (default /var/tmp/tavrune-win-deps)
#   TAVRUNE_DEPS_JOBS     parallel jobs (default: nproc)
set -euo pipefail

readonly HOST=x86_64-w64-mingw32
readonly MINGW_SYSROOT=/usr/${HOST}
readonly SOURCES=(openssl curl yaml-cpp sqlite3 re2 googletest minizip)
readonly TOOLCHAIN_PACKAGES=(gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix
  mingw-w64-x86-64-dev binutils-mingw-w64-x86-64 libz-mingw-w64-dev nlohmann-json3-dev)
readonly LOG_NAME=build-windows-deps
# shellcheck source=scripts/deps-lib.sh
source "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/deps-lib.sh"

BASE=${CACHE_ROOT}/win-deps
SCRATCH_ROOT=${TAVRUNE_DEPS_SCRATCH:-/var/tmp/tavrune-win-deps}
SELF=$(readlink -f "${BASH_SOURCE[0]}")

write_toolchain() {
  cat >"$1" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER ${HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${HOST}-windres)
set(CMAKE_AR ${HOST}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${HOST}-ranlib CACHE FILEPATH "")
set(CMAKE_FIND_ROOT_PATH ${PREFIX} ${MINGW_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
EOF
}

build_openssl() {
  local src=$1
  cd "$src"
  CC=${HOST}-gcc-posix CXX=${HOST}-g++-posix AR=${HOST}-ar RANLIB=${HOST}-ranlib \
    RC=${HOST}-windres \
    ./Configure mingw64 "${OPENSSL_OPTIONS[@]}" "${LIB_CFLAGS[@]}" \
    --prefix="$PREFIX" --libdir=lib
  # The library looks for openssl.cnf under OPENSSLDIR at run time: on
  # Windows that must be a folder only administrators can write, never the
  # build prefix (which would become C:\var\cache\...).
  local dirs=("OPENSSLDIR=C:/Program Files/Common Files/SSL"
    "ENGINESDIR=C:/Program Files/Common Files/SSL/engines-3"
    "MODULESDIR=C:/Program Files/Common Files/SSL/ossl-modules")
  make -j "$JOBS" "${dirs[@]}" build_libs
  make "${dirs[@]}" install_dev
}

build_curl() {
  local src=$1
  cmake_build "$src" "$src/_build" \
    "${CURL_OPTIONS[@]}" \
    -DCURL_USE_SCHANNEL=OFF \
    -DCURL_WINDOWS_SSPI=OFF \
    -DUSE_WIN32_IDN=OFF \
    -DENABLE_UNICODE=OFF \
    -DCURL_CA_BUNDLE=none \
    -DCURL_CA_PATH=none \
    -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON \
    -DOPENSSL_ROOT_DIR="$PREFIX" \
    -DZLIB_INCLUDE_DIR="$MINGW_SYSROOT/include" \
    -DZLIB_LIBRARY="$MINGW_SYSROOT/lib/libz.a"
  # The baked-in CA locations must stay empty: the client uses the Windows
  # store plus the configured extra authorities.
  if grep -Eq '^#define CURL_CA_(BUNDLE|PATH)' "$src/_build/lib/curl_config.h"; then
    echo "curl: a CA bundle or path was baked in" >&2
    return 1
  fi
}

build_yaml_cpp() {
  local src=$1
  cmake_build "$src" "$src/_build" "${YAML_CPP_OPTIONS[@]}"
}

build_sqlite3() {
  local src=$1 dir
  # The amalgamation is generated on the build machine, then compiled once
  # for Windows.
  dir=$(sqlite_amalgamation "$src")
  cd "$dir"
  ${HOST}-gcc-posix "${LIB_CFLAGS[@]}" "${SQLITE_FLAGS[@]}" -c sqlite3.c -o sqlite3.o
  rm -f libsqlite3.a
  ${HOST}-ar rcs libsqlite3.a sqlite3.o
  install_sqlite "$dir" "$src"
}

build_re2() {
  local src=$1
  generate_re2_tables "$src"
  cmake_build "$src" "$src/_build" "${RE2_OPTIONS[@]}"
}

build_googletest() {
  local src=$1
  cmake_build "$src" "$src/_build" \
    -DBUILD_GMOCK=ON \
    -DINSTALL_GTEST=ON \
    -Dgtest_build_tests=OFF \
    -Dgtest_build_samples=OFF \
    -Dgmock_build_tests=OFF
}

build_minizip() {
  local src=$1
  # Debian's minizip (zlib's contrib/minizip with Debian's fixes): the zip
  # reader and writer, compiled as one static archive against MinGW's zlib.
  # The Windows file functions (iowin32) are left out: the setup program
  # reads its archive from memory through its own callbacks.
  cd "$src"
  mkdir -p _build
  local f objs=()
  for f in ioapi unzip zip; do
    ${HOST}-gcc-posix "${LIB_CFLAGS[@]}" -DNDEBUG -I"$MINGW_SYSROOT/include" -c "$f.c" -o "_build/$f.o"
    objs+=("_build/$f.o")
  done
  rm -f _build/libminizip.a
  ${HOST}-ar rcs _build/libminizip.a "${objs[@]}"
  install -d "$PREFIX/lib" "$PREFIX/include/minizip"
  install -m 0644 _build/libminizip.a "$PREFIX/lib/"
  install -m 0644 ioapi.h unzip.h zip.h crypt.h "$PREFIX/include/minizip/"
}

install_nlohmann_json() {
  [[ -d /usr/include/nlohmann ]] || die "nlohmann-json3-dev is not installed"
  install -d "$PREFIX/include" "$PREFIX/share/cmake"
  cp -a /usr/include/nlohmann "$PREFIX/include/"
  cp -a /usr/share/cmake/nlohmann_json "$PREFIX/share/cmake/"
}

main() {
  [[ $(id -u) -eq 0 ]] || die "must run as root (it writes an apt source entry and the cache)"
  command -v ${HOST}-g++-posix >/dev/null || die "${HOST}-g++-posix is missing (run scripts/install-deps.sh)"
  ensure_deb_src
  local key
  key=$(compute_key "$SELF" "${TOOLCHAIN_PACKAGES[@]}")
  cached_or_locked "$key" && return 0
  start_build "$key" "the Windows libraries"
  chmod 755 "$SCRATCH_ROOT" "$SCRATCH" 2>/dev/null || true
  TOOLCHAIN=${SCRATCH}/toolchain.cmake
  write_toolchain "$TOOLCHAIN"
  CMAKE_PLATFORM_OPTIONS=(-DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_POSITION_INDEPENDENT_CODE=OFF)

  install_nlohmann_json
  fetch_all
  # Two chains side by side: curl needs OpenSSL; the rest need nothing but
  # keep the cores busy while curl's configure checks run one by one.
  (
    build_one openssl build_openssl
    build_one curl build_curl
  ) &
  local chain=$!
  local rc=0
  (
    build_one yaml-cpp build_yaml_cpp
    build_one sqlite3 build_sqlite3
    build_one re2 build_re2
    build_one googletest build_googletest
    build_one minizip build_minizip
  ) || rc=1
  wait "$chain" || rc=1
  ((rc == 0)) || die "the build failed; nothing was cached"

  finish_build
}

main "$@"
