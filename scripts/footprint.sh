#!/usr/bin/env bash
# Footprint benchmark: what the agent costs a Linux host, against Debian's
# prometheus-node-exporter serving the same areas, in one run on one machine.
#
#   scripts/footprint.sh
#
# 1. CPU: the exporter runs on the loopback interface with only the cpu,
#    meminfo, filesystem, diskstats, netdev and loadavg collectors; after a
#    warm-up it is scraped N times and its CPU time (user + kernel, from
#    /proc/PID/stat) is divided by N. The agent's side is agent_bench: one
#    collection pass over the same areas (with batch encoding and the spool
#    commit), and one full default pass, as process CPU time per pass.
# 2. Memory: the agent runs for real (`tavrune-agent run`, short intervals,
#    against the loopback fake controller so uploads succeed) and, once it has
#    settled, RSS and the PSS and private dirty bytes of
#    /proc/PID/smaps_rollup are read for it and for the exporter.
#
# Results go to $TAVRUNE_FOOTPRINT_DIR/results.md (default build/footprint) and
# to standard output. Environment: TAVRUNE_FOOTPRINT_SCRAPES (default 300),
# TAVRUNE_FOOTPRINT_SETTLE (seconds the agent runs before it is measured,
# default 60), TAVRUNE_JOBS (build jobs, default nproc),
# TAVRUNE_FOOTPRINT_EXPORTER (default /usr/bin/prometheus-node-exporter).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

SCRAPES=${TAVRUNE_FOOTPRINT_SCRAPES:-300}
SETTLE=${TAVRUNE_FOOTPRINT_SETTLE:-60}
JOBS=${TAVRUNE_JOBS:-$(nproc)}
OUT=${TAVRUNE_FOOTPRINT_DIR:-$ROOT/build/footprint}
EXPORTER=${TAVRUNE_FOOTPRINT_EXPORTER:-/usr/bin/prometheus-node-exporter}
BUILD=$ROOT/build/release

if [[ ! -x $EXPORTER ]]; then
  echo "footprint: $EXPORTER is missing (install prometheus-node-exporter)" >&2
  exit 1
fi

export CCACHE_DIR=${CCACHE_DIR:-/var/cache/tavrune-agent/ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

echo "== footprint: building (build/release, as scripts/setup.sh builds it)"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
ninja -C "$BUILD" -j "$JOBS" agent_bench tavrune-agent fake-controller >/dev/null

rm -rf "$OUT"
mkdir -p "$OUT"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# free_port: a loopback port nobody listens on.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# cpu_ticks <pid>: user + kernel time of the process in clock ticks (fields 14
# and 15 of /proc/PID/stat, counted after the command name's closing bracket).
cpu_ticks() {
  local stat
  stat=$(<"/proc/$1/stat")
  stat=${stat##*) }
  awk '{ print $12 + $13 }' <<<"$stat"
}

# memory <pid>: "rss_kib pss_kib private_dirty_kib".
memory() {
  awk '/^Rss:/ { rss = $2 } /^Pss:/ { pss = $2 }
       /^Private_Dirty:/ { pd = $2 } END { print rss, pss, pd }' "/proc/$1/smaps_rollup"
}

wait_http() {
  local url=$1 i
  for ((i = 0; i < 100; i++)); do
    curl -fsS -o /dev/null "$url" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "footprint: nothing answers at $url" >&2
  return 1
}

wait_port() {
  local i
  for ((i = 0; i < 100; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "footprint: nothing listens on 127.0.0.1:$1" >&2
  return 1
}

# ---- the exporter ----
exporter_port=$(free_port)
"$EXPORTER" --web.listen-address="127.0.0.1:$exporter_port" --collector.disable-defaults \
  --collector.cpu --collector.meminfo --collector.filesystem --collector.diskstats \
  --collector.netdev --collector.loadavg >"$OUT/exporter.log" 2>&1 &
exporter_pid=$!
pids+=("$exporter_pid")
wait_http "http://127.0.0.1:$exporter_port/metrics"

echo "== footprint: exporter warm-up, then $SCRAPES scrapes"
scrape() { curl -fsS -o /dev/null "http://127.0.0.1:$exporter_port/metrics"; }
for ((i = 0; i < 30; i++)); do scrape; done
hz=$(getconf CLK_TCK)
t0=$(cpu_ticks "$exporter_pid")
for ((i = 0; i < SCRAPES; i++)); do scrape; done
t1=$(cpu_ticks "$exporter_pid")
scrape_ms=$(python3 -c "print(f'{($t1 - $t0) * 1000 / $hz / $SCRAPES:.3f}')")
scrape_bytes=$(curl -fsS "http://127.0.0.1:$exporter_port/metrics" | wc -c)

# ---- the agent's passes ----
echo "== footprint: agent passes (agent_bench)"
"$BUILD/src/agent/agent_bench" --benchmark_filter='BM_(ScrapeAreas|Default)Pass' \
  --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_min_time=2 --benchmark_format=json --benchmark_out="$OUT/agent_bench.json" \
  --benchmark_out_format=json >/dev/null
read -r areas_ms areas_bytes default_ms default_bytes < <(python3 - "$OUT/agent_bench.json" <<'EOF'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
def median(name):
    for r in runs:
        if r["name"] == name + "/process_time_median":
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[r["time_unit"]]
            return r["cpu_time"] * scale, r.get("batch_bytes", 0)
    sys.exit("no result for " + name)
a, ab = median("BM_ScrapeAreasPass")
d, db = median("BM_DefaultPass")
print(f"{a:.3f} {ab:.0f} {d:.3f} {db:.0f}")
EOF
)

# ---- the running agent's memory ----
echo "== footprint: running the agent for ${SETTLE}s"
controller_port=$(free_port)
"$BUILD/tests/support/fake-controller" --port "$controller_port" >"$OUT/controller.log" 2>&1 &
pids+=("$!")
wait_port "$controller_port"
agent_dir=$OUT/agent
mkdir -p "$agent_dir"
cat >"$agent_dir/agent.yaml" <<EOF
version: 1
controller_url: http://127.0.0.1:$controller_port
data_dir: data
heartbeat_interval_seconds: 10
upload_interval_seconds: 10
collect_interval_seconds: 10
EOF
"$BUILD/cmd/tavrune-agent/tavrune-agent" run --config "$agent_dir/agent.yaml" \
  --duration "$((SETTLE + 30))s" >"$OUT/agent.out" 2>&1 &
agent_pid=$!
pids+=("$agent_pid")
sleep "$SETTLE"
if ! kill -0 "$agent_pid" 2>/dev/null; then
  echo "footprint: the agent ended early:" >&2
  cat "$OUT/agent.out" >&2
  exit 1
fi
read -r agent_rss agent_pss agent_pd < <(memory "$agent_pid")
agent_cpu_s=$(python3 -c "print(f'{$(cpu_ticks "$agent_pid") / $hz:.2f}')")
read -r exp_rss exp_pss exp_pd < <(memory "$exporter_pid")

# ---- report ----
cpu_model=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }
{
  echo "Footprint, $(date -u +%Y-%m-%d) on $(nproc) cores ($cpu_model), kernel $(uname -r);"
  echo "exporter $("$EXPORTER" --version 2>&1 | head -n 1)."
  echo
  echo "| Measure | Agent | node-exporter | Agent / exporter |"
  echo "|---|---|---|---|"
  echo "| CPU per pass (same areas) vs per scrape | $areas_ms ms | $scrape_ms ms | $(ratio "$areas_ms" "$scrape_ms") |"
  echo "| CPU per full default pass | $default_ms ms | | |"
  echo "| Batch (same areas) vs scrape body | $areas_bytes B | $scrape_bytes B | |"
  echo "| RSS | $agent_rss KiB | $exp_rss KiB | $(ratio "$agent_rss" "$exp_rss") |"
  echo "| PSS | $agent_pss KiB | $exp_pss KiB | $(ratio "$agent_pss" "$exp_pss") |"
  echo "| Private dirty | $agent_pd KiB | $exp_pd KiB | $(ratio "$agent_pd" "$exp_pd") |"
  echo
  echo "The running agent used $agent_cpu_s s of CPU in its first ${SETTLE} s (start-up,"
  echo "enrollment, a pass every 10 s, uploads and heartbeats)."
} | tee "$OUT/results.md"
