# Shared by scripts/build-windows-deps.sh and scripts/build-linux-deps.sh (it
# is sourced, not run): Debian's source entries, fetching source packages,
# the cache prefix, and what the libraries are built with. Both scripts put
# the hash of this file into their cache key.
#
# The sourcing script sets, before calling anything here:
#   LOG_NAME       the name its messages start with
#   SOURCES        the Debian source packages it builds
#   BASE           the cache folder of its prefixes (under CACHE_ROOT)
#   SCRATCH_ROOT   the folder of its scratch folders
# and, before building, CMAKE_PLATFORM_OPTIONS (what cmake_build adds for
# the platform). start_build sets PREFIX, SCRATCH and LOGDIR.

readonly DEB_SRC_LIST=/etc/apt/sources.list.d/tavrune-deb-src.sources
# Host tools the builds need (apt-get source, OpenSSL's Configure, the SQLite
# amalgamation, the RE2 tables, the native libraries).
readonly BUILD_TOOLS=(dpkg-dev make perl tcl gcc g++ python3 python3-six unicode-data cmake
  ninja-build xz-utils)
CACHE_ROOT=${TAVRUNE_DEPS_CACHE:-/var/cache/tavrune-agent}
JOBS=${TAVRUNE_DEPS_JOBS:-$(nproc)}
DEPS_LIB=$(readlink -f "${BASH_SOURCE[0]}")
readonly DEPS_LIB

# Every library is optimised for size and puts each function and datum in a
# section of its own, so that the programs' linker (--gc-sections) keeps only
# the code they reach.
readonly SECTION_FLAGS=(-ffunction-sections -fdata-sections)
readonly LIB_CFLAGS=(-Os "${SECTION_FLAGS[@]}")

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

# libcurl: HTTP and HTTPS through OpenSSL, with zlib and the threaded
# resolver; none of the other protocols, name libraries, compressions or
# HTTP/2 and /3, and none of the features the programs never switch on
# (cookies, .netrc, HSTS, Alt-Svc, DNS over HTTPS, MIME posts, the option
# table).
readonly CURL_OPTIONS=(
  -DBUILD_CURL_EXE=OFF
  -DBUILD_TESTING=OFF
  -DENABLE_MANUAL=OFF
  -DCURL_ENABLE_EXPORT_TARGET=ON
  -DHTTP_ONLY=ON
  -DCURL_DISABLE_LDAP=ON
  -DCURL_DISABLE_LDAPS=ON
  -DCURL_DISABLE_COOKIES=ON
  -DCURL_DISABLE_NETRC=ON
  -DCURL_DISABLE_HSTS=ON
  -DCURL_DISABLE_ALTSVC=ON
  -DCURL_DISABLE_DOH=ON
  -DCURL_DISABLE_MIME=ON
  -DCURL_DISABLE_GETOPTIONS=ON
  -DCURL_ENABLE_SSL=ON
  -DCURL_USE_OPENSSL=ON
  -DCURL_USE_LIBSSH2=OFF
  -DCURL_USE_LIBSSH=OFF
  -DCURL_USE_GSSAPI=OFF
  -DUSE_NGHTTP2=OFF
  -DUSE_NGTCP2=OFF
  -DUSE_QUICHE=OFF
  -DUSE_MSH3=OFF
  -DCURL_BROTLI=OFF
  -DCURL_ZSTD=OFF
  -DUSE_LIBIDN2=OFF
  -DCURL_USE_LIBPSL=OFF
  -DENABLE_ARES=OFF
  -DENABLE_THREADED_RESOLVER=ON
  -DCURL_ZLIB=ON
  -DCURL_CA_FALLBACK=OFF
  -DOPENSSL_USE_STATIC_LIBS=TRUE)

# SQLite: the one database of the programs is the spool, opened without a
# URI and without extensions. Full-text search, R-trees and the dbstat table
# are left out.
readonly SQLITE_FLAGS=(-DNDEBUG -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION
  -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_ENABLE_JSON1 -DSQLITE_SECURE_DELETE
  -DSQLITE_MAX_SCHEMA_RETRY=25 -DSQLITE_DEFAULT_WAL_SYNCHRONOUS=1)

log() { echo "${LOG_NAME}: $*" >&2; }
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

# --- the cache -------------------------------------------------------------

# compute_key <the sourcing script> [dpkg packages whose versions count]:
# the source versions, those packages' versions, the script and this file.
compute_key() {
  local self=$1
  shift
  {
    source_versions
    (($#)) && { dpkg-query -W -f='${Package} ${Version}\n' "$@" 2>/dev/null || true; }
    sha256sum <"$self"
    sha256sum <"$DEPS_LIB"
  } | sha256sum | cut -c1-16
}

publish() {
  local prefix=$1
  ln -sfn "$(basename "$prefix")" "${BASE}/current.tmp.$$"
  mv -Tf "${BASE}/current.tmp.$$" "${BASE}/current"
  echo "$prefix"
}

# cached_or_locked <key>: sets PREFIX (under BASE). When the cache holds a
# complete build of the key, prints the prefix and returns 0; else takes the
# builders' lock (a second caller waits, then finds the stamp) and returns 1.
cached_or_locked() {
  PREFIX=${BASE}/$1
  mkdir -p "$BASE"
  if [[ ! -f $PREFIX/.complete ]]; then
    exec 9>"${BASE}/.lock"
    flock 9
    [[ -f $PREFIX/.complete ]] || return 1
  fi
  publish "$PREFIX"
}

# start_build <key> <what>: an empty prefix and scratch folder (under
# SCRATCH_ROOT) for the key's build.
start_build() {
  ensure_build_tools
  STARTED=$(date +%s)
  log "building $2 into $PREFIX ($JOBS jobs)"
  SCRATCH=${SCRATCH_ROOT}/$1
  LOGDIR=${SCRATCH}/logs
  rm -rf "$PREFIX" "$SCRATCH"
  mkdir -p "$PREFIX" "$LOGDIR"
}

# finish_build: keeps the logs with the prefix, stamps it complete, drops
# the builds of other keys (older versions, interrupted runs) and publishes
# the prefix.
finish_build() {
  mkdir -p "$PREFIX/logs"
  cp "$LOGDIR"/*.log "$PREFIX/logs/"
  rm -rf "$SCRATCH"
  date -u +%Y-%m-%dT%H:%M:%SZ >"$PREFIX/.complete"
  log "done in $(($(date +%s) - STARTED))s"
  local d
  for d in "$BASE"/*/ "$SCRATCH_ROOT"/*/; do
    d=${d%/}
    [[ -d $d && $d != "$PREFIX" ]] || continue
    rm -rf "$d"
  done
  publish "$PREFIX"
}

# --- fetching --------------------------------------------------------------

# fetch_source <package> <folder>: unpacks the newest version of the source
# package that the mirror can deliver; prints the version.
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

# fetch_all: fetches every source package the script builds.
fetch_all() {
  local pkg
  for pkg in "${SOURCES[@]}"; do
    fetch_one "$pkg"
  done
  log "sources fetched in $(($(date +%s) - STARTED))s"
}

# build_one <package> <function>: runs the function on the unpacked source,
# its output in the package's log; a failure shows the log's end.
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

# --- building --------------------------------------------------------------

# cmake_build <source> <build folder> [options]: configures, builds and
# installs a CMake project into the prefix as a static library optimised for
# size, with the sourcing script's CMAKE_PLATFORM_OPTIONS (its toolchain,
# position independence).
cmake_build() {
  local src=$1 build=$2
  shift 2
  cmake -S "$src" -B "$build" -G Ninja \
    "${CMAKE_PLATFORM_OPTIONS[@]}" \
    -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_C_FLAGS="${SECTION_FLAGS[*]}" \
    -DCMAKE_CXX_FLAGS="${SECTION_FLAGS[*]}" \
    "$@"
  cmake --build "$build" -j "$JOBS"
  cmake --install "$build"
}

# sqlite_amalgamation <source>: generates sqlite3.c in <source>/_native on
# the build machine (needs tclsh and a native compiler); prints the folder.
sqlite_amalgamation() {
  local src=$1
  mkdir -p "$src/_native"
  (cd "$src/_native" && ../configure --disable-tcl --disable-readline >/dev/null &&
    make -j "$JOBS" sqlite3.c >&2) || return 1
  echo "$src/_native"
}

# install_sqlite <folder with libsqlite3.a and sqlite3.h> <source>
install_sqlite() {
  local dir=$1 src=$2 version
  install -d "$PREFIX/lib" "$PREFIX/include" "$PREFIX/lib/pkgconfig"
  install -m 0644 "$dir/libsqlite3.a" "$PREFIX/lib/"
  install -m 0644 "$dir/sqlite3.h" "$PREFIX/include/"
  install -m 0644 "$src/src/sqlite3ext.h" "$PREFIX/include/" 2>/dev/null ||
    install -m 0644 "$dir/sqlite3ext.h" "$PREFIX/include/" 2>/dev/null || true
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

# generate_re2_tables <source>: Debian's source leaves out the generated
# tables; they are made from the scripts and the system's Unicode data, as
# Debian's own build does.
generate_re2_tables() {
  cd "$1"
  perl re2/make_perl_groups.pl >re2/perl_groups.cc
  python3 re2/make_unicode_groups.py >re2/unicode_groups.cc
  python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc
}

readonly YAML_CPP_OPTIONS=(-DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF
  -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_BUILD_SHARED_LIBS=OFF -DYAML_CPP_INSTALL=ON)
readonly RE2_OPTIONS=(-DRE2_BUILD_TESTING=OFF -DCMAKE_CXX_STANDARD=17)
