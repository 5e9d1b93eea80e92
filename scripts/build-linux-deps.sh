#!/usr/bin/env bash
# Builds the third-party libraries of the Linux release program from
# Debian's source packages and installs them as static archives into a cache
# prefix outside the checkout:
#
#   ${TAVRUNE_DEPS_CACHE:-/var/cache/tavrune-agent}/linux-deps/<key>
#
# OpenSSL, libcurl, SQLite, RE2 and yaml-cpp, built as the Windows libraries
# are (scripts/deps-lib.sh): optimised for size, a section per function and
# datum, OpenSSL with only what the programs use, libcurl speaking HTTP and
# HTTPS only. Debian's own static libcurl cannot be linked (it needs static
# archives that Debian does not ship, Kerberos among them), and Debian's
# other static archives carry every feature and no sections, so the linker
# could drop only whole objects of them. As Debian's own libraries do,
# OpenSSL reads its configuration from /usr/lib/ssl and libcurl the
# distribution's CA bundle and folder. zlib and minizip stay Debian's.
#
# <key> is a hash of the Debian source versions, the compiler's and zlib's
# package versions, this script and scripts/deps-lib.sh. A complete build
# leaves ".complete" in the prefix; the symlink linux-deps/current points at
# the prefix last printed, and the release build (TAVRUNE_STATIC_DEPS) looks
# there. The last line printed on standard output is the prefix.
#
# Environment:
#   TAVRUNE_DEPS_CACHE    cache root (default /var/cache/tavrune-agent)
#   TAVRUNE_DEPS_SCRATCH  scratch folder for sources and builds
#                         (default /var/tmp/tavrune-linux-deps)
#   TAVRUNE_DEPS_JOBS     parallel jobs (default: nproc)
set -euo pipefail

readonly SOURCES=(openssl curl sqlite3 re2 yaml-cpp)
readonly COMPILER_PACKAGES=(gcc g++ libc6-dev zlib1g-dev)
readonly CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt
readonly CA_PATH=/etc/ssl/certs
readonly LOG_NAME=build-linux-deps
# shellcheck source=scripts/deps-lib.sh
source "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/deps-lib.sh"

BASE=${CACHE_ROOT}/linux-deps
SCRATCH_ROOT=${TAVRUNE_DEPS_SCRATCH:-/var/tmp/tavrune-linux-deps}
SELF=$(readlink -f "${BASH_SOURCE[0]}")
# The program is position independent: so are the archives linked into it.
readonly PIC_CFLAGS=("${LIB_CFLAGS[@]}" -fPIC)

build_openssl() {
  cd "$1"
  ./Configure linux-x86_64 "${OPENSSL_OPTIONS[@]}" "${PIC_CFLAGS[@]}" \
    --prefix="$PREFIX" --libdir=lib --openssldir=/usr/lib/ssl
  make -j "$JOBS" build_libs
  make install_dev
}

build_curl() {
  local src=$1
  # NTLM is left out as well: it needs DES and MD4, which this OpenSSL
  # leaves out (the programs never ask a proxy or server for NTLM).
  cmake_build "$src" "$src/_build" \
    "${CURL_OPTIONS[@]}" \
    -DCURL_DISABLE_NTLM=ON \
    -DCURL_CA_BUNDLE="$CA_BUNDLE" \
    -DCURL_CA_PATH="$CA_PATH" \
    -DOPENSSL_ROOT_DIR="$PREFIX"
}

build_sqlite3() {
  local src=$1 dir
  dir=$(sqlite_amalgamation "$src")
  cd "$dir"
  gcc "${PIC_CFLAGS[@]}" "${SQLITE_FLAGS[@]}" -c sqlite3.c -o sqlite3.o
  rm -f libsqlite3.a
  ar rcs libsqlite3.a sqlite3.o
  install_sqlite "$dir" "$src"
}

build_re2() {
  local src=$1
  generate_re2_tables "$src"
  cmake_build "$src" "$src/_build" "${RE2_OPTIONS[@]}"
}

build_yaml_cpp() {
  cmake_build "$1" "$1/_build" "${YAML_CPP_OPTIONS[@]}"
}

main() {
  [[ $(id -u) -eq 0 ]] || die "must run as root (it writes an apt source entry and the cache)"
  ensure_deb_src
  local key
  key=$(compute_key "$SELF" "${COMPILER_PACKAGES[@]}")
  cached_or_locked "$key" && return 0
  start_build "$key" "the Linux release libraries"
  CMAKE_PLATFORM_OPTIONS=(-DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_PREFIX_PATH="$PREFIX")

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
    build_one sqlite3 build_sqlite3
    build_one yaml-cpp build_yaml_cpp
    build_one re2 build_re2
  ) || rc=1
  wait "$chain" || rc=1
  ((rc == 0)) || die "the build failed; nothing was cached"

  finish_build
}

main "$@"
