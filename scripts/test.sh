#!/usr/bin/env bash
# Builds and runs every test: the Linux build, then the Windows build under
# Wine. The last line printed is "N passed, N failed" over both runs.
#
#   scripts/test.sh            linux, sanitizer trees (on 8 cores or more),
#                              fuzz, kill, windows
#   scripts/test.sh linux      only the Linux build
#   scripts/test.sh reliability  sanitizer builds, fuzzing and the kill test
#   scripts/test.sh sanitizers | fuzz | kill   one of those three
#   scripts/test.sh windows    only the Windows build
#
# Environment:
#   TAVRUNE_LINUX_BUILD_DIR    default build/linux
#   TAVRUNE_WINDOWS_BUILD_DIR  default build/windows
#   TAVRUNE_WINE_PREFIX        default build/wine-prefix (made afresh each run)
#   TAVRUNE_WIN_DEPS_PREFIX    use these Windows libraries instead of running
#                              scripts/build-windows-deps.sh
#   TAVRUNE_JOBS               parallel jobs (default: nproc)
#   TAVRUNE_CTEST_JOBS         tests run side by side (default: TAVRUNE_JOBS,
#                              at least 4: the long tests mostly wait)
#   TAVRUNE_SANITIZERS         sanitizer trees to build (default "asan tsan";
#                              asan is ASan+UBSan), in build/<name>
#   TAVRUNE_FUZZ_SECONDS       run time of each fuzz target (default 60)
#   TAVRUNE_KILL_ROUNDS        kills of the kill test (default 1000)
#   TAVRUNE_SANITIZE_IN_ALL    1 or 0: the default run builds the sanitizer
#                              trees or not (default: when the machine has
#                              TAVRUNE_SANITIZE_MIN_CORES cores, 8)
#   CCACHE_DIR, CCACHE_MAXSIZE default /var/cache/tavrune-agent/ccache, 5G
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

what=${1:-all}
case $what in
  all | linux | windows | reliability | sanitizers | fuzz | kill) ;;
  *)
    echo "usage: $0 [all|linux|reliability|sanitizers|fuzz|kill|windows]" >&2
    exit 2
    ;;
esac

JOBS=${TAVRUNE_JOBS:-$(nproc)}
# The longest tests (the fault matrix, the agent's end-to-end shards) spend
# their time waiting for the agent's timers, so even two cores run four of
# them side by side.
CTEST_JOBS=${TAVRUNE_CTEST_JOBS:-$((JOBS > 4 ? JOBS : 4))}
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

# run_tests <label> <build dir> [ctest args...]: runs ctest and adds its
# counts to the totals.
run_tests() {
  local label=$1 dir=$2 log rc passed failed line
  shift 2
  log=$dir/ctest.log
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$CTEST_JOBS" "$@" 2>&1 | tee "$log"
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

# stage_result <label> <rc>: counts a stage that is not a CTest run as one
# test.
stage_result() {
  if [[ $2 == 0 ]]; then
    total_passed=$((total_passed + 1))
    summary+=("$1: passed")
  else
    status=1
    total_failed=$((total_failed + 1))
    summary+=("$1: FAILED")
  fi
}

# The Linux unit tests (package tests and corpus replays) built with a
# sanitizer, in build/<name>: only the test programs and what they start are
# built; the tests run with the sanitizer's report ending the program.
sanitizer() {
  local name=$1 dir=$ROOT/build/$1 flags start targets names
  case $name in
    asan) flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" ;;
    tsan) flags="-fsanitize=thread" ;;
    *)
      say "unknown sanitizer tree $name"
      stage_result "$name" 1
      return
      ;;
  esac
  start=$(now)
  say "$name: configure and build the unit tests in $dir"
  if ! configure "$dir" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS="$flags" \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
    -DTAVRUNE_BUILD_BENCHMARKS=OFF \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache; then
    stage_result "$name configure" 1
    return
  fi
  targets=$(ninja -C "$dir" -t targets all | sed -n -E 's/^([A-Za-z0-9_]+_test|fuzz_[a-z_]+_replay): phony$/\1/p' |
    grep -v '^cmake_')
  if ! cmake --build "$dir" -j "$JOBS" --target $targets -- -k 0 >"$dir/build.log" 2>&1; then
    grep -E -B2 -A25 'FAILED:|error:' "$dir/build.log" | head -n 300
    say "$name build FAILED (full log: $dir/build.log); running the tests that built"
    status=1
  fi
  say "$name: built in $(($(now) - start))s; running the tests"
  start=$(now)
  # CTest names: a package's test is named after the package.
  names=$(sed -E 's/_test$//; s/^fuzz_([a-z_]+)_replay$/fuzz_replay_\1/' <<<"$targets" | paste -sd '|')
  local supp=$ROOT/tests/sanitizers
  ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1 \
    LSAN_OPTIONS=suppressions=$supp/lsan.supp:print_suppressions=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp \
    run_tests "$name" "$dir" -R "^($names)(-shard[0-9]+)?\$" || status=1
  say "$name: tests ran in $(($(now) - start))s"
}

sanitizers() {
  local name
  for name in ${TAVRUNE_SANITIZERS-asan tsan}; do
    sanitizer "$name"
  done
}

# The libFuzzer targets (clang-14, ASan+UBSan) in build/fuzz, each run for
# TAVRUNE_FUZZ_SECONDS from a copy of its checked-in corpus. A crash leaves
# its input in build/fuzz/artifacts; add it to tests/fuzz/corpus/<target>.
fuzz() {
  local dir=$ROOT/build/fuzz start secs=${TAVRUNE_FUZZ_SECONDS:-60} t rc
  local flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"
  local targets=(config_yaml controller_json signed_config retry_after)
  start=$(now)
  say "fuzz: configure and build the fuzz targets in $dir"
  if ! CC=clang-14 CXX=clang++-14 configure "$dir" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS_DEBUG=-O1 \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DTAVRUNE_BUILD_FUZZERS=ON \
    -DTAVRUNE_BUILD_TESTS=OFF -DTAVRUNE_BUILD_BENCHMARKS=OFF \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache; then
    stage_result "fuzz configure" 1
    return
  fi
  if ! cmake --build "$dir" -j "$JOBS" --target "${targets[@]/#/fuzz_}" >"$dir/build.log" 2>&1; then
    grep -E -B2 -A25 'FAILED:|error:' "$dir/build.log" | head -n 300
    stage_result "fuzz build" 1
    return
  fi
  say "fuzz: built in $(($(now) - start))s"
  mkdir -p "$dir/artifacts"
  # The targets run side by side: each is bounded by its own time limit, so
  # the stage takes TAVRUNE_FUZZ_SECONDS whatever the number of cores.
  start=$(now)
  local -A pid_of=()
  for t in "${targets[@]}"; do
    rm -rf "$dir/work/$t"
    mkdir -p "$dir/work/$t"
    # New inputs go to the work folder; the checked-in corpus stays as it is.
    "$dir/tests/fuzz/fuzz_$t" -max_total_time="$secs" -rss_limit_mb=1024 -timeout=20 \
      -print_final_stats=1 -artifact_prefix="$dir/artifacts/$t-" \
      "$dir/work/$t" "$ROOT/tests/fuzz/corpus/$t" >"$dir/$t.log" 2>&1 &
    pid_of[$t]=$!
  done
  for t in "${targets[@]}"; do
    wait "${pid_of[$t]}"
    rc=$?
    if [[ $rc != 0 ]]; then
      tail -n 60 "$dir/$t.log"
      say "fuzz $t FAILED (log: $dir/$t.log; inputs: $dir/artifacts/$t-*)"
    fi
    say "fuzz $t: $(grep -E '^stat::number_of_executed_units' "$dir/$t.log" | awk '{print $2}') runs"
    stage_result "fuzz $t" "$rc"
  done
  say "fuzz: ran in $(($(now) - start))s"
}

# The kill test (tests/reliability) from the Linux build.
kill_test() {
  local start
  start=$(now)
  say "kill: building the kill test in $LINUX_DIR"
  if ! configure "$LINUX_DIR" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache ||
    ! cmake --build "$LINUX_DIR" -j "$JOBS" --target spool-kill >"$LINUX_DIR/kill-build.log" 2>&1; then
    tail -n 60 "$LINUX_DIR/kill-build.log"
    stage_result kill 1
    return
  fi
  bash "$ROOT/scripts/kill-test.sh" "$LINUX_DIR"
  stage_result kill $?
  say "kill: done in $(($(now) - start))s"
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
  # No Mono or Gecko prompts; no menu entries on the host for the shortcuts
  # that tests write (winemenubuilder).
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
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

# Whether the default run builds the sanitizer trees. They add two more
# builds and test runs: warm, they fit the CI budget on any machine, but
# their cold builds take some 40 minutes of compiling on two cores. On at
# least TAVRUNE_SANITIZE_MIN_CORES cores (8) they run; on fewer the run says
# that it leaves them out (scripts/test.sh sanitizers runs them anywhere).
# TAVRUNE_SANITIZE_IN_ALL=1 or 0 decides instead.
sanitize_in_all() {
  local cores min=${TAVRUNE_SANITIZE_MIN_CORES:-8}
  case ${TAVRUNE_SANITIZE_IN_ALL:-} in
    1) return 0 ;;
    0) return 1 ;;
  esac
  cores=$(nproc)
  if ((cores >= min)); then
    return 0
  fi
  say "sanitizer trees left out: $cores cores, they run in the default run from $min on" \
    "(scripts/test.sh sanitizers runs them)"
  return 1
}

[[ $what == all || $what == linux ]] && linux
if [[ $what == reliability || $what == sanitizers ]] || { [[ $what == all ]] && sanitize_in_all; }; then
  sanitizers
fi
[[ $what == all || $what == reliability || $what == fuzz ]] && fuzz
[[ $what == all || $what == reliability || $what == kill ]] && kill_test
[[ $what == all || $what == windows ]] && windows

for s in "${summary[@]}"; do
  say "$s"
done
echo "${total_passed} passed, ${total_failed} failed"
exit "$status"
