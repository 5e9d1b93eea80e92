#!/usr/bin/env bash
# Installs what the project needs, builds the three programs for Linux and
# Windows and runs the agent once in the console against a loopback
# controller. Builds only what it runs: the tests are built by
# scripts/test.sh.
#
#   scripts/setup.sh                everything
#   scripts/setup.sh --linux-agent  only the Linux agent for servers, from
#                                   only the packages its build needs (no
#                                   tests or benchmarks): the
#                                   release build stripped into
#                                   build/release/dist/tavrune-agent, whose
#                                   path, version and SHA-256 it prints
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

linux_agent=0
case ${1:-} in
  "") ;;
  --linux-agent) linux_agent=1 ;;
  *)
    echo "usage: $0 [--linux-agent]" >&2
    exit 2
    ;;
esac

# Every stage names itself; a failing one shows its tool's own message (the
# end of its output) and the file holding all of it. Each stage's time is
# printed at the end.
logs="$root/build/setup-logs"
mkdir -p "$logs"
timings=()

# stage [--show] <name> <command...>: runs one stage (a function run here
# runs without set -e, so each of its steps returns its failure itself) with its output in
# build/setup-logs/<n>.log; --show also prints that output as it comes.
stage() {
  local show=0
  [[ $1 == --show ]] && show=1 && shift
  local name=$1
  shift
  local log="$logs/$((${#timings[@]} + 1)).log" start rc=0
  start=$(date +%s)
  echo "==> $name"
  if ((show)); then
    "$@" 2>&1 | tee "$log" || rc=$?
  else
    "$@" >"$log" 2>&1 || rc=$?
  fi
  local took=$(($(date +%s) - start))
  if ((rc != 0)); then
    echo "setup: $name failed (exit $rc) after ${took}s:" >&2
    tail -n 60 "$log" | sed 's/^/  /' >&2
    echo "setup: the whole output is in $log" >&2
    exit "$rc"
  fi
  timings+=("$(printf '%6ss  %s' "$took" "$name")")
}

export CCACHE_DIR=${CCACHE_DIR:-/var/cache/tavrune-agent/ccache}
jobs=${TAVRUNE_JOBS:-$(nproc)}

# The release program: link-time optimisation, unused sections dropped, the
# third-party libraries linked in statically (those scripts/build-linux-deps.sh
# builds, and Debian's archives of zlib, minizip and the C++ runtime).
# configure_linux ON|OFF: with or without the tests and benchmarks (and the
# stand-in controller, which is theirs); said each time, as the tree keeps it.
configure_linux() {
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAVRUNE_LTO=ON -DTAVRUNE_LTO_JOBS="$jobs" -DTAVRUNE_STATIC_DEPS=ON \
    -DTAVRUNE_BUILD_TESTS="$1" -DTAVRUNE_BUILD_BENCHMARKS="$1" \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache
}
build_linux() {
  ninja -C build/release -j "$jobs" tavrune-agent tavrune-agent-app TavruneAgentSetup fake-controller
}

# install-deps.sh has built (or found) the cross-built libraries; the
# toolchain finds them through /var/cache/tavrune-agent/win-deps/current.
configure_windows() {
  cmake -S . -B build/windows-release -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
    -DTAVRUNE_LTO=ON -DTAVRUNE_LTO_JOBS="$jobs" \
    -DTAVRUNE_BUILD_TESTS=OFF -DTAVRUNE_BUILD_BENCHMARKS=OFF \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache
}
build_windows() {
  ninja -C build/windows-release -j "$jobs" tavrune-agent tavrune-agent-app TavruneAgentSetup
}

# The release programs: static, versioned, and stripped of symbols and debug
# sections.
check_windows_images() {
  local version program manifest exe
  version=$(sed -n 's/^project(TavruneAgent VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  for program in tavrune-agent tavrune-agent-app TavruneAgentSetup; do
    manifest=ON
    [[ $program == tavrune-agent ]] && manifest=OFF
    exe=$(find build/windows-release/cmd -name "$program.exe" | head -n 1)
    [[ -n $exe ]] || {
      echo "$program.exe was not built"
      return 1
    }
    cmake -DEXE="$exe" -DOBJDUMP=x86_64-w64-mingw32-objdump -DVERSION="$version" \
      -DMANIFEST=$manifest -DSTRIPPED=ON -P cmake/CheckWindowsImage.cmake || return
  done
}

# The agent for servers alone: the release build, stripped of its debug
# information (the build tree keeps it for a debugger), so that installing it
# needs no strip program on the server.
dist=build/release/dist/tavrune-agent
strip_agent() {
  mkdir -p "$(dirname "$dist")" &&
    strip -o "$dist" build/release/cmd/tavrune-agent/tavrune-agent &&
    chmod 0755 "$dist"
}
if ((linux_agent)); then
  stage --show "installing the Linux build's packages (scripts/install-deps.sh --linux)" \
    bash scripts/install-deps.sh --linux
  stage --show "building the Linux release program's libraries (scripts/build-linux-deps.sh)" \
    bash scripts/build-linux-deps.sh
  stage "configuring the Linux build (build/release)" configure_linux OFF
  stage "building the Linux agent" ninja -C build/release -j "$jobs" tavrune-agent
  stage "stripping the agent into $dist" strip_agent
  echo
  echo "Time per stage:"
  printf '%s\n' "${timings[@]}"
  echo
  echo "Agent for servers: $root/$dist"
  echo "Version:           $("$dist" version)"
  echo "SHA-256:           $(sha256sum "$dist" | cut -d ' ' -f 1)"
  echo "Unstripped:        $root/build/release/cmd/tavrune-agent/tavrune-agent (for a debugger)"
  exit 0
fi

# install-deps.sh talks as it goes: apt and the Windows libraries take
# minutes on a fresh machine.
stage --show "installing the packages and the Windows libraries (scripts/install-deps.sh)" \
  bash scripts/install-deps.sh
stage --show "building the Linux release program's libraries (scripts/build-linux-deps.sh)" \
  bash scripts/build-linux-deps.sh
stage "configuring the Linux build (build/release)" configure_linux ON
stage "building the Linux programs and the stand-in controller" build_linux
stage "configuring the Windows build (build/windows-release)" configure_windows
stage "building the Windows programs" build_windows
stage "checking the Windows programs' images" check_windows_images

demo="$root/build/demo"
rm -rf "$demo"
mkdir -p "$demo"
cp examples/agent.yaml "$demo/agent.yaml"

# A stand-in controller on the loopback interface, so the run shows
# enrollment, a heartbeat and an upload end to end.
start_controller() {
  build/release/tests/support/fake-controller --port 18443 >"$demo/fake-controller.log" 2>&1 &
  fake_pid=$!
  local _
  for _ in $(seq 50); do
    grep -q listening "$demo/fake-controller.log" 2>/dev/null && return 0
    kill -0 "$fake_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the stand-in controller did not start listening on 127.0.0.1:18443:"
  cat "$demo/fake-controller.log"
  return 1
}
fake_pid=""
trap '[[ -n $fake_pid ]] && kill $fake_pid 2>/dev/null || true' EXIT
# Not through stage(): the controller must outlive its function.
echo "==> starting the stand-in controller on 127.0.0.1:18443"
start=$(date +%s)
if ! start_controller >"$logs/controller.log" 2>&1; then
  echo "setup: starting the stand-in controller failed:" >&2
  sed 's/^/  /' "$logs/controller.log" >&2
  exit 1
fi
timings+=("$(printf '%6ss  %s' "$(($(date +%s) - start))" "starting the stand-in controller")")

agent=build/release/cmd/tavrune-agent/tavrune-agent
# The demo's own machine key, in a folder the agent makes (0700): the build
# host's /var/lib/tavrune-agent/machine.key is neither made nor used, so no
# later service or image of this host inherits a key from the build.
demo_key="$demo/key/machine.key"
echo "==> running the agent once: TAVRUNE_MACHINE_KEY_FILE=$demo_key $agent run --once --config $demo/agent.yaml"
start=$(date +%s)
rc=0
TAVRUNE_MACHINE_KEY_FILE="$demo_key" "$agent" run --once --config "$demo/agent.yaml" || rc=$?
timings+=("$(printf '%6ss  %s' "$(($(date +%s) - start))" "running the agent once")")
if ((rc != 0)); then
  echo "setup: running the agent once failed (exit $rc); its log: $demo/data/logs/agent.log" >&2
  exit "$rc"
fi
echo
echo "The controller on 127.0.0.1:18443 received:"
sed 1d "$demo/fake-controller.log"

echo
echo "Time per stage:"
printf '%s\n' "${timings[@]}"
echo
echo "Controller:   $demo/fake-controller.log"
echo "Windows programs: $(ls build/windows-release/cmd/*/*.exe | tr '\n' ' ')"
echo "Agent log:    $demo/data/logs/agent.log"
echo "Spool:        $demo/data/state/spool.db"
echo "Status file:  $demo/data/state/status.json"
echo "Machine key:  $demo_key (TAVRUNE_MACHINE_KEY_FILE for other commands on $demo/data)"
echo "Status:       $agent status --config $demo/agent.yaml"
