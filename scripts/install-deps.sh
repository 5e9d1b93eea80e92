#!/usr/bin/env bash
# Installs everything the Linux and Windows builds and their tests need on a
# Debian 12 (bookworm) machine, then cross-builds the Windows libraries
# (scripts/build-windows-deps.sh; a no-op when cached). The libraries of the
# Linux release program (scripts/build-linux-deps.sh) are built by the scripts
# that build that program (scripts/setup.sh, scripts/footprint.sh): the tests
# do not need them.
#
#   scripts/install-deps.sh            everything
#   scripts/install-deps.sh --linux    only what the Linux release program's
#                                      build needs, without its tests and
#                                      benchmarks; no Windows libraries
# Run as root. Safe to run again.
set -euo pipefail

linux_only=0
case ${1:-} in
  "") ;;
  --linux) linux_only=1 ;;
  *)
    echo "usage: $0 [--linux]" >&2
    exit 2
    ;;
esac

cd "$(dirname "${BASH_SOURCE[0]}")/.."

if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: must run as root" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive

# The Linux release program's build, tests and benchmarks left out (its
# configure step finds the Unicode data and the icons' image library).
linux_packages=(
  build-essential cmake ninja-build ccache pkg-config ca-certificates unicode-data
  libyaml-cpp-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libsqlite3-dev
  libre2-dev zlib1g-dev libstb-dev libminizip-dev
)
packages=(
  "${linux_packages[@]}"
  # the tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  git clang-format
  # fuzzing and the sanitizer builds
  clang-14 libclang-rt-14-dev
  # Windows cross build
  gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-tools mingw-w64-x86-64-dev libz-mingw-w64-dev
  # building the Windows libraries from Debian's sources
  dpkg-dev make perl tcl python3 python3-six xz-utils
  # running the Windows tests and windows
  wine wine64 xvfb xauth
  # the UI gallery: Liberation Sans and Mono stand in for Segoe UI and Consolas
  fonts-liberation
  # misc tools used by tests and scripts; jq and visudo (sudo) for the Linux
  # health check's files
  openssl file procps util-linux jq sudo
  # the Linux recipes' test applies the logrotate rule the page gives
  logrotate
  # a FUSE file system standing in for a network share in the file-system tests
  libfuse3-dev fuse3
  # the footprint benchmark's reference exporter
  prometheus-node-exporter
)
((linux_only)) && packages=("${linux_packages[@]}")

# apt's own output goes to a file and is shown when a step fails: a quiet
# "exit 100" says nothing about a held lock or a mirror that was not ready.
apt_log=$(mktemp)
trap 'rm -f "$apt_log"' EXIT

# apt_step <what> <command...>: runs one apt command with its output in
# $apt_log; on failure prints that output and returns apt's exit code.
apt_step() {
  local what=$1
  shift
  local rc=0
  "$@" >"$apt_log" 2>&1 || rc=$?
  if ((rc != 0)); then
    echo "install-deps: $what failed (exit $rc):" >&2
    sed 's/^/  /' "$apt_log" >&2
  fi
  return $rc
}

# install_missing: refreshes the package lists and installs what is missing.
install_missing() {
  echo "install-deps: apt-get update"
  apt_step "apt-get update" apt-get update -qq || return
  local missing=() p
  for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  if ((${#missing[@]} == 0)); then
    echo "install-deps: all ${#packages[@]} packages are installed"
    return 0
  fi
  echo "install-deps: installing ${missing[*]}"
  apt_step "apt-get install" apt-get install -y -qq \
    -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold "${missing[@]}"
}

# A fresh machine's first attempt can fail (lists being refreshed by another
# process, a mirror mid-sync): one more try after a pause.
if ! install_missing; then
  echo "install-deps: trying apt-get update and the install once more" >&2
  sleep "${TAVRUNE_APT_RETRY_DELAY:-15}"
  rc=0
  install_missing || rc=$?
  if ((rc != 0)); then
    echo "install-deps: giving up (exit $rc)" >&2
    exit $rc
  fi
fi

((linux_only)) || bash scripts/build-windows-deps.sh
