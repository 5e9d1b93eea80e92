#!/usr/bin/env bash
# Installs what the project needs, builds the Linux and Windows programs and
# runs the agent once in the console against a loopback controller address.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh

export CCACHE_DIR=${CCACHE_DIR:-/var/cache/tavrune-agent/ccache}
echo "==> building for Linux (build/release)"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache >/dev/null
ninja -C build/release

echo "==> building the Windows programs (build/windows-release)"
# install-deps.sh has built (or found) the cross-built libraries; the
# toolchain finds them through /var/cache/tavrune-agent/win-deps/current.
cmake -S . -B build/windows-release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
  -DTAVRUNE_BUILD_TESTS=OFF -DTAVRUNE_BUILD_BENCHMARKS=OFF \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache >/dev/null
ninja -C build/windows-release tavrune-agent tavrune-agent-app TavruneAgentSetup
# The release programs: static, versioned, and stripped of symbols and debug
# sections.
version=$(sed -n 's/^project(TavruneAgent VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
for program in tavrune-agent tavrune-agent-app TavruneAgentSetup; do
  manifest=ON
  [[ $program == tavrune-agent ]] && manifest=OFF
  exe=$(find build/windows-release/cmd -name "$program.exe" | head -n 1)
  cmake -DEXE="$exe" -DOBJDUMP=x86_64-w64-mingw32-objdump -DVERSION="$version" \
    -DMANIFEST=$manifest -DSTRIPPED=ON -P cmake/CheckWindowsImage.cmake
done

demo="$root/build/demo"
rm -rf "$demo"
mkdir -p "$demo"
cp examples/agent.yaml "$demo/agent.yaml"

# A stand-in controller on the loopback interface, so the run shows
# enrollment, a heartbeat and an upload end to end.
build/release/tests/support/fake-controller --port 18443 >"$demo/fake-controller.log" 2>&1 &
fake_pid=$!
trap 'kill $fake_pid 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  grep -q listening "$demo/fake-controller.log" 2>/dev/null && break
  sleep 0.1
done

echo "==> running the agent once: build/release/cmd/tavrune-agent/tavrune-agent run --once --config $demo/agent.yaml"
build/release/cmd/tavrune-agent/tavrune-agent run --once --config "$demo/agent.yaml"
echo
echo "The controller on 127.0.0.1:18443 received:"
sed 1d "$demo/fake-controller.log"

echo
echo "Controller:   $demo/fake-controller.log"
echo "Windows programs: $(ls build/windows-release/cmd/*/*.exe | tr '\n' ' ')"
echo "Agent log:    $demo/data/logs/agent.log"
echo "Spool:        $demo/data/state/spool.db"
echo "Status file:  $demo/data/state/status.json"
echo "Status:       build/release/cmd/tavrune-agent/tavrune-agent status --config $demo/agent.yaml"
