#!/usr/bin/env bash
# Builds and runs every test: the Linux build, then the Windows build under
# Wine. The last line printed is "N passed, N failed" over both runs.
#
#   scripts/test.sh            both builds
#   scripts/test.sh linux      only the Linux build
#   scripts/test.sh windows    only the Windows build
#
# Environment:
#   TAVRUNE_LINUX_BUILD_DIR    default build/linux
#   TAVRUNE_WINDOWS_BUILD_DIR  default build/windows
#   TAVRUNE_WINE_PREFIX        default build/wine-prefix (made afresh each run)
#   TAVRUNE_WIN_DEPS_PREFIX    use these Windows libraries instead of running
#                              scripts/build-windows-deps.sh
#   TAVRUNE_JOBS               parallel jobs (default: nproc)
#   CCACHE_DIR, CCACHE_MAXSIZE default /var/cache/tavrune-agent/ccache, 5G
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

what=${1:-all}
case $what in
  all | linux | windows) ;;
  *)
    echo "usage: $0 [all|linux|windows]" >&2
    exit 2
    ;;
esac

JOBS=${TAVRUNE_JOBS:-$(nproc)}
LINUX_DIR=${TAVRUNE_LINUX_BUILD_DIR:-$ROOT/build/linux}
WINDOWS_DIR=${TAVRUNE_WINDOWS_BUILD_DIR:-$ROOT/build/windows}
WINE_PREFIX_DIR=${TAVRUNE_WINE_PREFIX:-$ROOT/build/wine-prefix}

export CCACHE_DIR=${CCACHE_DIR:-/var/cache/tavrune-agent/ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# Checkouts in different folders share cache entries.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
mkdir -p "$CCACHE_DIR"
export CTEST_OUTPUT_ON_FAILURE=1

total_passed=0
total_failed=0
status=0
summary=()

say() { echo "== test.sh: $*"; }
now() { date +%s; }

# configure <build dir> <cmake args...>: configures unless already configured
# with the same arguments (then the build's own re-run rules apply).
configure() {
  local dir=$1
  shift
  local args="$*" stamp=$dir/.tavrune-configure-args
  if [[ -f $dir/CMakeCache.txt && -f $stamp && $(cat "$stamp") == "$args" ]]; then
    return 0
  fi
  # Other arguments (a new dependency prefix, another generator): start over.
  rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  mkdir -p "$dir"
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >"$dir/configure.log" 2>&1 || {
    cat "$dir/configure.log"
    return 1
  }
  echo "$args" >"$stamp"
}

# run_tests <label> <build dir>: runs ctest and adds its counts to the totals.
run_tests() {
  local label=$1 dir=$2 log rc passed failed line
  log=$dir/ctest.log
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$JOBS" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [[ -n $line ]]; then
    local total
    failed=$(sed -E 's/^[0-9]+% tests passed, ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/^[0-9]+% tests passed, ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
    passed=$((total - failed))
  else
    # ctest found nothing to run or could not start: count it as one failure.
    passed=0
    failed=1
  fi
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
  summary+=("$label: $passed passed, $failed failed")
  return "$rc"
}

# build <label> <build dir>: builds everything it can; reports failure.
build() {
  local label=$1 dir=$2
  if ! cmake --build "$dir" -j "$JOBS" -- -k 0 >"$dir/build.log" 2>&1; then
    grep -E -B2 -A25 'FAILED:|error:' "$dir/build.log" | head -n 300
    say "$label build FAILED (full log: $dir/build.log); running the tests that built"
    return 1
  fi
  return 0
}

linux() {
  local start
  start=$(now)
  say "Linux: configure and build in $LINUX_DIR"
  if ! configure "$LINUX_DIR" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache; then
    say "Linux configure FAILED"
    status=1
    total_failed=$((total_failed + 1))
    summary+=("linux: configure failed")
    return
  fi
  build linux "$LINUX_DIR" || status=1
  say "Linux: built in $(($(now) - start))s; running the tests"
  start=$(now)
  run_tests linux "$LINUX_DIR" || status=1
  say "Linux: tests ran in $(($(now) - start))s"
}

wine_cleanup() {
  if [[ -n ${WINEPREFIX:-} ]]; then
    wineserver -k >/dev/null 2>&1 || true
  fi
}

wine_setup() {
  # A fresh prefix per run: no state leaks from one run into the next.
  export WINEPREFIX=$WINE_PREFIX_DIR
  export WINEARCH=win64
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  # Console programs need no display; tests that show windows start their own.
  unset DISPLAY WAYLAND_DISPLAY
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  trap wine_cleanup EXIT
  # One persistent server for the whole run: each test process then starts
  # in a fraction of a second.
  wineserver -p || return 1
  wineboot --init >"$WINDOWS_DIR/wineboot.log" 2>&1 || {
    cat "$WINDOWS_DIR/wineboot.log"
    return 1
  }
  # Wine 8 reports Windows 7 by default; the product runs on Windows 10 and later.
  wine reg add 'HKCU\Software\Wine' /v Version /d win10 /f >>"$WINDOWS_DIR/wineboot.log" 2>&1 || {
    cat "$WINDOWS_DIR/wineboot.log"
    return 1
  }
  # A service created in the session that wineboot started never connects to
  # Wine's service manager in time; one restart of the session fixes that.
  wineserver -k >/dev/null 2>&1 || true
  wineserver -p || return 1
  wine reg query 'HKCU\Software\Wine' /v Version >>"$WINDOWS_DIR/wineboot.log" 2>&1 || {
    cat "$WINDOWS_DIR/wineboot.log"
    return 1
  }
}

windows() {
  local start prefix
  start=$(now)
  say "Windows: libraries"
  if [[ -n ${TAVRUNE_WIN_DEPS_PREFIX:-} ]]; then
    prefix=$TAVRUNE_WIN_DEPS_PREFIX
  elif ! prefix=$(bash "$ROOT/scripts/build-windows-deps.sh" | tail -n 1) || [[ -z $prefix ]]; then
    say "Windows libraries FAILED"
    status=1
    total_failed=$((total_failed + 1))
    summary+=("windows: libraries failed")
    return
  fi
  say "Windows: configure and build in $WINDOWS_DIR (libraries: $prefix)"
  # The build sees the libraries through the stable "current" symlink (see
  # cmake/toolchain-mingw64.cmake); a new real prefix still means a fresh
  # configure, which the marker define below forces.
  local real seen=$prefix
  real=$(readlink -f "$prefix")
  if [[ -z ${TAVRUNE_WIN_DEPS_PREFIX:-} && -L $(dirname "$real")/current &&
    $(readlink -f "$(dirname "$real")/current") == "$real" ]]; then
    seen=$(dirname "$real")/current
  fi
  # Debug (assertions on) at -O1 without debug information: linking the static
  # test programs with full DWARF takes ~15 times longer, and nobody debugs
  # them from here.
  if ! configure "$WINDOWS_DIR" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS_DEBUG=-O1 -DCMAKE_CXX_FLAGS_DEBUG=-O1 \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw64.cmake" \
    -DTAVRUNE_WIN_DEPS_PREFIX="$seen" -DTAVRUNE_WIN_DEPS_REAL="$real" \
    -DTAVRUNE_BUILD_BENCHMARKS=OFF \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache; then
    say "Windows configure FAILED"
    status=1
    total_failed=$((total_failed + 1))
    summary+=("windows: configure failed")
    return
  fi
  build windows "$WINDOWS_DIR" || status=1
  say "Windows: built in $(($(now) - start))s; starting Wine"
  start=$(now)
  if ! wine_setup; then
    say "Wine setup FAILED"
    status=1
    total_failed=$((total_failed + 1))
    summary+=("windows: wine setup failed")
    return
  fi
  say "Windows: Wine ready in $(($(now) - start))s; running the tests"
  start=$(now)
  run_tests windows "$WINDOWS_DIR" || status=1
  say "Windows: tests ran in $(($(now) - start))s"
  wineserver -k >/dev/null 2>&1 || true
}

[[ $what == all || $what == linux ]] && linux
[[ $what == all || $what == windows ]] && windows

for s in "${summary[@]}"; do
  say "$s"
done
echo "${total_passed} passed, ${total_failed} failed"
exit "$status"
