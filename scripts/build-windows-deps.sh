#!/usr/bin/env bash
# Cross-builds the third-party libraries of the Windows build (x86_64, MinGW-w64
# posix threads) from Debian's source packages and installs them as static
# archives into a cache prefix outside the checkout:
#
#   ${TAVRUNE_DEPS_CACHE:-/var/cache/tavrune-agent}/win-deps/<key>
#
# <key> is a hash of the Debian source versions of the libraries, the versions
# of the cross toolchain packages and this script. A complete build leaves the
# stamp file ".complete" in the prefix; when it is there the script only prints
# the prefix. The symlink win-deps/current points at the prefix last printed;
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
# Host tools the builds need (apt-get source, OpenSSL's Configure, the SQLite
# amalgamation, the RE2 tables).
readonly BUILD_TOOLS=(dpkg-dev make perl tcl gcc python3 python3-six unicode-data cmake ninja-build
  xz-utils)
readonly DEB_SRC_LIST=/etc/apt/sources.list.d/tavrune-deb-src.sources

CACHE_ROOT=${TAVRUNE_DEPS_CACHE:-/var/cache/tavrune-agent}
BASE=${CACHE_ROOT}/win-deps
SCRATCH_ROOT=${TAVRUNE_DEPS_SCRATCH:-/var/tmp/tavrune-win-deps}
JOBS=${TAVRUNE_DEPS_JOBS:-$(nproc)}
SELF=$(readlink -f "${BASH_SOURCE[0]}")
# Every library is optimised for size and puts each function and datum in a
# section of its own, so that the programs' linker (--gc-sections) keeps only
# the code they reach.
readonly SECTION_FLAGS=(-ffunction-sections -fdata-sections)
readonly LIB_CFLAGS=(-Os "${SECTION_FLAGS[@]}")

log() { echo "build-windows-deps: $*" >&2; }
die() {
  log "error: $*"
  exit 1
}

# --- Debian source entries -------------------------------------------------

# Prints deb-src stanzas mirroring the Debian "deb" entries of the system.
deb_src_entries() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -e $f && $f != "$DEB_SRC_LIST" ]] || continue
    # Only Debian's own archives (the ones signed by the Debian keyring).
    grep -qi 'debian' "$f" || continue
    awk '
      function flush() {
        if (stanza != "" && has_deb && !has_src) {
          printf "%s\n", stanza
        }
        stanza = ""; has_deb = 0; has_src = 0
      }
      /^[[:space:]]*$/ { flush(); next }
      /^#/ { next }
      /^Types:/ {
        if ($0 ~ /deb-src/) has_src = 1
        for (i = 2; i <= NF; i++) if ($i == "deb") has_deb = 1
        stanza = stanza "Types: deb-src\n"
        next
      }
      { stanza = stanza $0 "\n" }
      END { flush() }
    ' "$f"
  done
  # One-line entries of the old sources.list become deb822 stanzas.
  if [[ -f /etc/apt/sources.list ]]; then
    awk '
      $1 == "deb" && $0 ~ /debian/ {
        line = $0; sub(/^deb[[:space:]]+/, "", line)
        signed = ""
        if (line ~ /^\[/) {
          opts = substr(line, 2, index(line, "]") - 2)
          line = substr(line, index(line, "]") + 1)
          if (match(opts, /signed-by=[^[:space:]]+/)) signed = substr(opts, RSTART + 10, RLENGTH - 10)
        }
        n = split(line, w, /[[:space:]]+/)
        k = 1; while (k <= n && w[k] == "") k++
        comps = ""
        for (j = k + 2; j <= n; j++) if (w[j] != "") comps = comps (comps == "" ? "" : " ") w[j]
        printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n", w[k], w[k + 1], comps
        if (signed != "") printf "Signed-By: %s\n", signed
        printf "\n"
      }
    ' /etc/apt/sources.list
  fi
}

# Prints "package version" for every version of every wanted source package
# that the Sources indexes know; nothing when the machine has no source index
# yet (apt-cache then exits 100: "You must put some 'deb-src' URIs in your
# sources.list"), which ensure_deb_src answers by refreshing the indexes.
source_versions() {
  { apt-cache showsrc --only-source "${SOURCES[@]}" 2>/dev/null || true; } |
    awk '/^Package:/ { p = $2 } /^Version:/ { print p, $2 }' | sort -u
}

ensure_deb_src() {
  local want current=""
  want=$(deb_src_entries)
  [[ -f $DEB_SRC_LIST ]] && current=$(cat "$DEB_SRC_LIST")
  local changed=0
  if [[ -n $want && $want != "$current" ]]; then
    printf '%s\n' "$want" >"$DEB_SRC_LIST"
    changed=1
  fi
  find_missing_sources
  if ((changed)) || [[ -n $MISSING_SOURCES ]]; then
    log "refreshing the package indexes (source entries)"
    local out rc=0
    out=$(apt-get update -qq 2>&1) || rc=$?
    if ((rc != 0)); then
      rc=0
      out=$(apt-get update -qq 2>&1) || rc=$?
    fi
    ((rc == 0)) || die "apt-get update failed (exit $rc): $out"
    find_missing_sources
    [[ -z $MISSING_SOURCES ]] ||
      die "no source package known for:$MISSING_SOURCES (${SHOWSRC_ERROR:-apt-cache showsrc found none}; source entries: $DEB_SRC_LIST)"
  fi
}

# Sets MISSING_SOURCES to the wanted source packages that the Sources
# indexes do not know (each after a blank), and SHOWSRC_ERROR to
# apt-cache's complaint, if any.
find_missing_sources() {
  local err versions p rc=0
  err=$(mktemp)
  versions=$(apt-cache showsrc --only-source "${SOURCES[@]}" 2>"$err") || rc=$?
  SHOWSRC_ERROR=""
  ((rc == 0)) || SHOWSRC_ERROR="apt-cache showsrc exited $rc: $(tr '\n' ' ' <"$err")"
  rm -f "$err"
  MISSING_SOURCES=""
  for p in "${SOURCES[@]}"; do
    grep -q "^Package: ${p}\$" <<<"$versions" || MISSING_SOURCES+=" $p"
  done
}

ensure_build_tools() {
  local missing=() p
  for p in "${BUILD_TOOLS[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    log "installing build tools: ${missing[*]}"
    local out rc=0
    out=$(DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      "${missing[@]}" 2>&1) || rc=$?
    ((rc == 0)) || die "apt-get install ${missing[*]} failed (exit $rc): $out"
  fi
}

# --- cache key -------------------------------------------------------------

compute_key() {
  {
    source_versions
    dpkg-query -W -f='${Package} ${Version}\n' "${TOOLCHAIN_PACKAGES[@]}" 2>/dev/null || true
    sha256sum <"$SELF"
  } | sha256sum | cut -c1-16
}

publish() {
  local prefix=$1
  ln -sfn "$(basename "$prefix")" "${BASE}/current.tmp.$$"
  mv -Tf "${BASE}/current.tmp.$$" "${BASE}/current"
  echo "$prefix"
}

# --- building --------------------------------------------------------------

# Highest version first: the newest one that the mirror can deliver is used.
fetch_source() {
  local pkg=$1 dest=$2
  mkdir -p "$dest"
  # Newest first, by dpkg's ordering.
  local sorted=() v i x placed
  for v in $(source_versions | awk -v p="$pkg" '$1 == p { print $2 }'); do
    placed=0
    for i in "${!sorted[@]}"; do
      if dpkg --compare-versions "$v" gt "${sorted[$i]}"; then
        sorted=("${sorted[@]:0:$i}" "$v" "${sorted[@]:$i}")
        placed=1
        break
      fi
    done
    ((placed)) || sorted+=("$v")
  done
  for x in "${sorted[@]}"; do
    rm -rf "${dest:?}"/*
    if (cd "$dest" && apt-get source -qq --only-source "${pkg}=${x}") >>"$LOGDIR/$pkg.log" 2>&1; then
      echo "$x"
      return 0
    fi
    echo "source ${pkg}=${x} not available, trying an older one" >>"$LOGDIR/$pkg.log"
  done
  return 1
}

source_dir() {
  local dest=$1 d
  for d in "$dest"/*/; do
    [[ -d $d ]] && {
      echo "${d%/}"
      return 0
    }
  done
  return 1
}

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

cmake_build() {
  local src=$1 build=$2
  shift 2
  cmake -S "$src" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=OFF \
    -DCMAKE_C_FLAGS="${SECTION_FLAGS[*]}" \
    -DCMAKE_CXX_FLAGS="${SECTION_FLAGS[*]}" \
    "$@"
  cmake --build "$build" -j "$JOBS"
  cmake --install "$build"
}

# What the programs need of OpenSSL: TLS 1.2 and 1.3 clients (through libcurl),
# X.509 verification, SHA-1/SHA-256, HMAC, Ed25519, EC and RSA keys, AES-GCM
# and the random source. Left out: the legacy provider and its ciphers,
# engines and the deprecated interfaces, DTLS, SRP, certificate transparency,
# OCSP stapling (never requested), RFC 3779 address extensions, TLS
# compression, and the algorithms no TLS client default offers (binary
# curves, SM2/SM3/SM4, ARIA, Camellia, SipHash, BLAKE2, OCB, SIV, scrypt).
readonly OPENSSL_OPTIONS=(no-shared no-tests no-module no-dso
  no-legacy no-engine no-deprecated no-comp no-dtls no-srp no-ct no-ocsp no-rfc3779
  no-ec2m no-sm2 no-sm3 no-sm4 no-aria no-camellia no-siphash no-blake2 no-ocb no-siv
  no-scrypt no-idea no-rc2 no-rc4 no-rc5 no-bf no-cast no-seed no-md4 no-mdc2 no-whirlpool)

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
    -DBUILD_CURL_EXE=OFF \
    -DBUILD_TESTING=OFF \
    -DENABLE_MANUAL=OFF \
    -DCURL_ENABLE_EXPORT_TARGET=ON \
    -DHTTP_ONLY=ON \
    -DCURL_DISABLE_LDAP=ON \
    -DCURL_DISABLE_LDAPS=ON \
    -DCURL_DISABLE_COOKIES=ON \
    -DCURL_DISABLE_NETRC=ON \
    -DCURL_DISABLE_HSTS=ON \
    -DCURL_DISABLE_ALTSVC=ON \
    -DCURL_DISABLE_DOH=ON \
    -DCURL_DISABLE_MIME=ON \
    -DCURL_DISABLE_GETOPTIONS=ON \
    -DCURL_ENABLE_SSL=ON \
    -DCURL_USE_OPENSSL=ON \
    -DCURL_USE_SCHANNEL=OFF \
    -DCURL_WINDOWS_SSPI=OFF \
    -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBSSH=OFF \
    -DCURL_USE_GSSAPI=OFF \
    -DUSE_NGHTTP2=OFF \
    -DUSE_NGTCP2=OFF \
    -DUSE_QUICHE=OFF \
    -DUSE_MSH3=OFF \
    -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF \
    -DUSE_LIBIDN2=OFF \
    -DUSE_WIN32_IDN=OFF \
    -DCURL_USE_LIBPSL=OFF \
    -DENABLE_ARES=OFF \
    -DENABLE_THREADED_RESOLVER=ON \
    -DENABLE_UNICODE=OFF \
    -DCURL_ZLIB=ON \
    -DCURL_CA_BUNDLE=none \
    -DCURL_CA_PATH=none \
    -DCURL_CA_FALLBACK=OFF \
    -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON \
    -DOPENSSL_ROOT_DIR="$PREFIX" \
    -DOPENSSL_USE_STATIC_LIBS=TRUE \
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
  cmake_build "$src" "$src/_build" \
    -DYAML_CPP_BUILD_TESTS=OFF \
    -DYAML_CPP_BUILD_TOOLS=OFF \
    -DYAML_CPP_BUILD_CONTRIB=OFF \
    -DYAML_BUILD_SHARED_LIBS=OFF \
    -DYAML_CPP_INSTALL=ON
}

build_sqlite3() {
  local src=$1
  # The amalgamation is generated on the build machine (needs tclsh and a
  # native compiler), then compiled once for Windows.
  mkdir -p "$src/_native"
  cd "$src/_native"
  ../configure --disable-tcl --disable-readline >/dev/null
  make -j "$JOBS" sqlite3.c
  # Full-text search, R-trees and the dbstat table are left out: the
  # programs' databases use none of them.
  local flags=("${LIB_CFLAGS[@]}" -DNDEBUG -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION
    -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_ENABLE_JSON1 -DSQLITE_SECURE_DELETE
    -DSQLITE_MAX_SCHEMA_RETRY=25 -DSQLITE_DEFAULT_WAL_SYNCHRONOUS=1)
  ${HOST}-gcc-posix "${flags[@]}" -c sqlite3.c -o sqlite3.o
  rm -f libsqlite3.a
  ${HOST}-ar rcs libsqlite3.a sqlite3.o
  install -d "$PREFIX/lib" "$PREFIX/include" "$PREFIX/lib/pkgconfig"
  install -m 0644 libsqlite3.a "$PREFIX/lib/"
  install -m 0644 sqlite3.h "$PREFIX/include/"
  install -m 0644 "$src/src/sqlite3ext.h" "$PREFIX/include/" 2>/dev/null ||
    install -m 0644 sqlite3ext.h "$PREFIX/include/" 2>/dev/null || true
  local version
  version=$(cat "$src/VERSION")
  cat >"$PREFIX/lib/pkgconfig/sqlite3.pc" <<EOF
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: SQLite
Description: SQL database engine
Version: $version
Libs: -L\${libdir} -lsqlite3
Cflags: -I\${includedir}
EOF
}

build_re2() {
  local src=$1
  # Debian's source leaves out the generated tables; make them from the
  # scripts and the system's Unicode data, as Debian's own build does.
  cd "$src"
  perl re2/make_perl_groups.pl >re2/perl_groups.cc
  python3 re2/make_unicode_groups.py >re2/unicode_groups.cc
  python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc
  cmake_build "$src" "$src/_build" \
    -DRE2_BUILD_TESTING=OFF \
    -DCMAKE_CXX_STANDARD=17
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

fetch_one() {
  local pkg=$1 version
  : >"$LOGDIR/$pkg.log"
  if ! version=$(fetch_source "$pkg" "$SCRATCH/$pkg"); then
    log "$pkg: no source package could be fetched; log: $LOGDIR/$pkg.log"
    tail -n 30 "$LOGDIR/$pkg.log" >&2
    exit 1
  fi
  echo "$version" >"$SCRATCH/$pkg.version"
}

build_one() {
  local pkg=$1 fn=$2 start version src
  start=$(date +%s)
  version=$(cat "$SCRATCH/$pkg.version")
  src=$(source_dir "$SCRATCH/$pkg") || die "$pkg: unpacked source not found"
  if ! ("$fn" "$src") >>"$LOGDIR/$pkg.log" 2>&1; then
    log "$pkg $version: FAILED; log: $LOGDIR/$pkg.log"
    tail -n 40 "$LOGDIR/$pkg.log" >&2
    exit 1
  fi
  echo "$pkg $version" >>"$PREFIX/versions.txt"
  log "$pkg $version: built in $(($(date +%s) - start))s"
}

main() {
  [[ $(id -u) -eq 0 ]] || die "must run as root (it writes an apt source entry and the cache)"
  command -v ${HOST}-g++-posix >/dev/null || die "${HOST}-g++-posix is missing (run scripts/install-deps.sh)"
  mkdir -p "$BASE"

  ensure_deb_src
  local key
  key=$(compute_key)
  PREFIX=${BASE}/${key}

  if [[ -f ${PREFIX}/.complete ]]; then
    publish "$PREFIX"
    return 0
  fi

  # One builder at a time; a second caller waits and then finds the stamp.
  exec 9>"${BASE}/.lock"
  flock 9
  if [[ -f ${PREFIX}/.complete ]]; then
    publish "$PREFIX"
    return 0
  fi

  ensure_build_tools
  local started
  started=$(date +%s)
  log "building the Windows libraries into $PREFIX ($JOBS jobs)"
  SCRATCH=${SCRATCH_ROOT}/${key}
  LOGDIR=${SCRATCH}/logs
  rm -rf "$PREFIX" "$SCRATCH"
  mkdir -p "$PREFIX" "$LOGDIR"
  chmod 755 "$SCRATCH_ROOT" "$SCRATCH" 2>/dev/null || true
  TOOLCHAIN=${SCRATCH}/toolchain.cmake
  write_toolchain "$TOOLCHAIN"

  install_nlohmann_json
  local pkg
  for pkg in "${SOURCES[@]}"; do
    fetch_one "$pkg"
  done
  log "sources fetched in $(($(date +%s) - started))s"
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

  mkdir -p "$PREFIX/logs"
  cp "$LOGDIR"/*.log "$PREFIX/logs/"
  rm -rf "$SCRATCH"
  date -u +%Y-%m-%dT%H:%M:%SZ >"$PREFIX/.complete"
  log "done in $(($(date +%s) - started))s"
  # Builds of other keys (older versions, interrupted runs) are dropped.
  local d
  for d in "$BASE"/*/ "$SCRATCH_ROOT"/*/; do
    d=${d%/}
    [[ -d $d && $d != "$PREFIX" ]] || continue
    rm -rf "$d"
  done
  publish "$PREFIX"
}

main "$@"
