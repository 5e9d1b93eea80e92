#!/usr/bin/env bash
# scripts/setup.sh with stand-ins for its stages: a failing stage names
# itself, shows its tool's own message and ends the set-up with its exit code;
# --linux-agent installs and builds only the Linux agent, without the tests
# and benchmarks, and prints the stripped file's path, version and checksum.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

mkdir -p "$work/tree/scripts" "$work/bin"
cp "$root/scripts/setup.sh" "$work/tree/scripts/"
cp "$root/CMakeLists.txt" "$work/tree/"
cat >"$work/tree/scripts/install-deps.sh" <<'STUB'
#!/usr/bin/env bash
echo "install-deps: all packages are installed ($*)"
STUB
cat >"$work/tree/scripts/build-linux-deps.sh" <<'STUB'
#!/usr/bin/env bash
echo "linux libraries: cached"
STUB
# cmake configures; ninja fails on the Windows tree with a compiler message.
cat >"$work/bin/cmake" <<'STUB'
#!/usr/bin/env bash
echo "$*" >>"$CMAKE_LOG"
echo "-- Configuring done"
STUB
cat >"$work/bin/ninja" <<'STUB'
#!/usr/bin/env bash
echo "$*" >>"$NINJA_LOG"
if [[ $* == *windows-release* ]]; then
  echo "FAILED: src/base/CMakeFiles/tavrune_base.dir/error.cpp.obj"
  echo "error.cpp:12:3: error: 'frobnicate' was not declared in this scope"
  exit 1
fi
mkdir -p build/release/cmd/tavrune-agent
printf '#!/bin/sh\necho 9.8.7\n# with debug information\n' >build/release/cmd/tavrune-agent/tavrune-agent
chmod +x build/release/cmd/tavrune-agent/tavrune-agent
echo "[1/1] Linking CXX executable cmd/tavrune-agent/tavrune-agent"
STUB
# strip -o <out> <in>: the stand-in drops the last line.
cat >"$work/bin/strip" <<'STUB'
#!/usr/bin/env bash
[[ $1 == -o ]] || exit 1
sed '$d' "$3" >"$2"
STUB
chmod +x "$work/bin/"*

# setup [args...]: runs the set-up in the tree; sets $out and $rc.
setup() {
  rc=0
  rm -f "$work/ninja.log" "$work/cmake.log"
  out=$(cd "$work/tree" && PATH="$work/bin:$PATH" CCACHE_DIR="$work/ccache" \
    NINJA_LOG="$work/ninja.log" CMAKE_LOG="$work/cmake.log" bash scripts/setup.sh "$@" 2>&1) ||
    rc=$?
}
setup

check() {
  local cond=$1
  if ! eval "$cond"; then
    echo "FAIL: $cond"
    echo "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  fi
}
check '((rc == 1))'
check '[[ $out == *"install-deps: all packages are installed"* ]]'
check '[[ $out == *"==> building the Linux release program'"'"'s libraries"*"linux libraries: cached"* ]]'
check '[[ $out == *"==> building the Linux programs and the stand-in controller"* ]]'
# The stand-in controller is the tests' own: the tree that builds it has them.
check 'grep -q -- "-B build/release .*-DTAVRUNE_BUILD_TESTS=ON -DTAVRUNE_BUILD_BENCHMARKS=ON" "$work/cmake.log"'
check '[[ $out == *"setup: building the Windows programs failed (exit 1)"* ]]'
check '[[ $out == *"error: '"'"'frobnicate'"'"' was not declared in this scope"* ]]'
check '[[ $out == *"the whole output is in"* ]]'
check '[[ $out != *"running the agent once"* ]]'

setup --linux-agent
dist=$work/tree/build/release/dist/tavrune-agent
check '((rc == 0))'
check '[[ $out == *"install-deps: all packages are installed (--linux)"* ]]'
check '[[ $out == *"linux libraries: cached"* ]]'
check '[[ $(cat "$work/ninja.log") =~ ^-C\ build/release\ -j\ [0-9]+\ tavrune-agent$ ]]'
# Built without the tests and benchmarks, whose libraries --linux leaves out.
check 'grep -q -- "-B build/release .*-DTAVRUNE_BUILD_TESTS=OFF -DTAVRUNE_BUILD_BENCHMARKS=OFF" "$work/cmake.log"'
check '[[ $out != *Windows* && $out != *"running the agent once"* ]]'
check '[[ -x $dist && $(tail -n 1 "$dist") == "echo 9.8.7" ]]'
check '[[ $out == *"Agent for servers: $dist"$'"'"'\n'"'"'"Version:           9.8.7"$'"'"'\n'"'"'"SHA-256:           $(sha256sum "$dist" | cut -d " " -f 1)"* ]]'

setup --windows
check '((rc == 2))'
check '[[ $out == *"usage: "*"[--linux-agent]"* && ! -e $work/ninja.log ]]'

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "setup stages: all checks passed"
