#!/usr/bin/env bash
# Installs everything the Linux and Windows builds and their tests need on a
# Debian 12 (bookworm) machine, then cross-builds the Windows libraries
# (scripts/build-windows-deps.sh; a no-op when they are cached).
# Run as root. Safe to run again.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: must run as root" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive

packages=(
  # Linux build
  build-essential cmake ninja-build ccache pkg-config git clang-format
  libyaml-cpp-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libsqlite3-dev
  libre2-dev zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev libstb-dev
  # Windows cross build
  gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-tools mingw-w64-x86-64-dev libz-mingw-w64-dev
  # building the Windows libraries from Debian's sources
  dpkg-dev make perl tcl python3 python3-six unicode-data xz-utils
  # running the Windows tests and windows
  wine wine64 xvfb xauth
  # misc tools used by tests and scripts
  ca-certificates openssl file procps util-linux
)

echo "install-deps: apt-get update"
apt-get update -qq

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  apt-get install -y -qq \
    -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold \
    "${missing[@]}" >/dev/null
else
  echo "install-deps: all ${#packages[@]} packages are installed"
fi

bash scripts/build-windows-deps.sh
