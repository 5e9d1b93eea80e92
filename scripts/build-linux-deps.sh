#!/usr/bin/env bash
# Builds the static libcurl of the Linux release program from Debian's curl
# source package and installs it into a cache prefix outside the checkout:
#
#   ${TAVRUNE_DEPS_CACHE:-/var/cache/tavrune-agent}/linux-deps/<key>
#
# Debian's own static libcurl cannot be linked: it needs static archives that
# Debian does not ship (Kerberos among them). This one speaks HTTP and HTTPS
# only, through Debian's OpenSSL (whose static archives libssl-dev ships),
# with zlib and the threaded resolver, and reads the distribution's CA bundle
# and folder as Debian's libcurl does.
#
# <key> is a hash of the curl source version, the versions of libssl-dev and
# zlib1g-dev, and this script. A complete build leaves ".complete" in the
# prefix; the symlink linux-deps/current points at the prefix last printed,
# and the release build (TAVRUNE_STATIC_DEPS) looks there. The last line
# printed on standard output is the prefix.
#
# The Debian source entry is the one scripts/build-windows-deps.sh writes
# (scripts/install-deps.sh runs it first).
#
# Environment:
#   TAVRUNE_DEPS_CACHE    cache root (default /var/cache/tavrune-agent)
#   TAVRUNE_DEPS_JOBS     parallel jobs (default: nproc)
set -euo pipefail

CACHE_ROOT=${TAVRUNE_DEPS_CACHE:-/var/cache/tavrune-agent}
BASE=${CACHE_ROOT}/linux-deps
JOBS=${TAVRUNE_DEPS_JOBS:-$(nproc)}
SELF=$(readlink -f "${BASH_SOURCE[0]}")
readonly CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt
readonly CA_PATH=/etc/ssl/certs

log() { echo "build-linux-deps: $*" >&2; }
die() {
  log "error: $*"
  exit 1
}

# The newest curl source version the indexes know.
curl_version() {
  apt-cache showsrc --only-source curl 2>/dev/null | awk '/^Version:/ { print $2 }' |
    sort -V | tail -n 1
}

publish() {
  ln -sfn "$(basename "$1")" "${BASE}/current.tmp.$$"
  mv -Tf "${BASE}/current.tmp.$$" "${BASE}/current"
  echo "$1"
}

main() {
  local version key prefix src
  version=$(curl_version)
  [[ -n $version ]] || die "no curl source package is known (run scripts/build-windows-deps.sh first: it writes the Debian source entry)"
  key=$({
    echo "curl $version"
    dpkg-query -W -f='${Package} ${Version}\n' libssl-dev zlib1g-dev
    sha256sum <"$SELF"
  } | sha256sum | cut -c1-16)
  prefix=${BASE}/${key}
  mkdir -p "$BASE"
  if [[ -f $prefix/.complete ]]; then
    publish "$prefix"
    return 0
  fi
  exec 9>"${BASE}/.lock"
  flock 9
  if [[ -f $prefix/.complete ]]; then
    publish "$prefix"
    return 0
  fi

  log "building a static libcurl ${version} into $prefix"
  scratch=$(mktemp -d /var/tmp/tavrune-linux-deps.XXXXXX)
  trap 'rm -rf "${scratch:-}"' EXIT
  (cd "$scratch" && apt-get source -qq --only-source "curl=${version}") >"$scratch/fetch.log" 2>&1 ||
    die "apt-get source curl=${version} failed: $(tail -n 5 "$scratch/fetch.log")"
  src=$(find "$scratch" -mindepth 1 -maxdepth 1 -type d -name 'curl-*' | head -n 1)
  [[ -n $src ]] || die "the curl source was not unpacked"
  rm -rf "$prefix"
  cmake -S "$src" -B "$scratch/build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_C_FLAGS="-ffunction-sections -fdata-sections" \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_CURL_EXE=OFF \
    -DBUILD_TESTING=OFF \
    -DENABLE_MANUAL=OFF \
    -DHTTP_ONLY=ON \
    -DCURL_DISABLE_LDAP=ON \
    -DCURL_DISABLE_LDAPS=ON \
    -DCURL_ENABLE_SSL=ON \
    -DCURL_USE_OPENSSL=ON \
    -DOPENSSL_USE_STATIC_LIBS=TRUE \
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
    -DCURL_USE_LIBPSL=OFF \
    -DENABLE_ARES=OFF \
    -DENABLE_THREADED_RESOLVER=ON \
    -DCURL_ZLIB=ON \
    -DCURL_CA_BUNDLE="$CA_BUNDLE" \
    -DCURL_CA_PATH="$CA_PATH" \
    -DCURL_CA_FALLBACK=OFF >"$scratch/configure.log" 2>&1 ||
    die "configuring curl failed: $(tail -n 20 "$scratch/configure.log")"
  cmake --build "$scratch/build" -j "$JOBS" >"$scratch/build.log" 2>&1 ||
    die "building curl failed: $(tail -n 20 "$scratch/build.log")"
  cmake --install "$scratch/build" >"$scratch/install.log" 2>&1 ||
    die "installing curl failed: $(tail -n 20 "$scratch/install.log")"
  echo "curl $version" >"$prefix/versions.txt"
  date -u +%Y-%m-%dT%H:%M:%SZ >"$prefix/.complete"
  # Builds of other keys are dropped.
  local d
  for d in "$BASE"/*/; do
    d=${d%/}
    [[ -d $d && $d != "$prefix" ]] || continue
    rm -rf "$d"
  done
  log "done"
  publish "$prefix"
}

main "$@"
