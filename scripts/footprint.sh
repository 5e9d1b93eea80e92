#!/usr/bin/env bash
# Footprint benchmark: what the agent costs a Linux host, against Debian's
# prometheus-node-exporter serving the same areas, side by side in one run.
#
#   scripts/footprint.sh
#
# Each run starts, at the same time and on the same machine:
#   - node-exporter with only the cpu, meminfo, loadavg, filesystem,
#     diskstats and netdev collectors, scraped once a second;
#   - the agent (`tavrune-agent run`, the release build) against a loopback
#     fake controller over HTTPS (a generated CA given as the controller CA
#     file), and a second agent against another fake controller over plain
#     HTTP. Both controllers keep connections open, as real ones do. Each
#     agent runs a pass every second: a collection over cpu, memory, file
#     systems, disk I/O and network, batch encoding, the durable enqueue, the
#     upload and its acknowledgement (a collection starts an upload at once),
#     and the status files. Heartbeats are not in every pass: the fake
#     controller's enrollment reply sets the heartbeat interval to 30 s (and
#     the configuration poll to 120 s), which takes the place of agent.yaml's
#     1 s, so a 60 s window holds about two heartbeats.
# After a warm-up the CPU time of every process (user + kernel, from
# /proc/PID/stat) is read, and again after the measuring window; CPU per pass
# is the agent's CPU time over the batches its controller received in the
# window, CPU per scrape the exporter's CPU time over its scrapes. At the end
# of the window RSS, PSS and private dirty bytes come from
# /proc/PID/smaps_rollup. The whole run is repeated; the report gives the
# median of the runs with their spread (lowest and highest), and each figure
# as a ratio to the exporter's.
#
# Results go to $TAVRUNE_FOOTPRINT_DIR/results.md (default build/footprint)
# and to standard output, one line per run to runs.tsv. Environment:
#   TAVRUNE_FOOTPRINT_RUNS     runs (default 3)
#   TAVRUNE_FOOTPRINT_WARMUP   seconds before measuring (default 15)
#   TAVRUNE_FOOTPRINT_WINDOW   measuring window in seconds (default 60)
#   TAVRUNE_FOOTPRINT_AGENT    the agent program to measure, and
#   TAVRUNE_FOOTPRINT_CONTROLLER the fake controller (default: the release
#                              build's, built here; with both given nothing
#                              is built, e.g. to measure an older agent)
#   TAVRUNE_FOOTPRINT_EXPORTER default /usr/bin/prometheus-node-exporter
#   TAVRUNE_JOBS               build jobs (default nproc)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

RUNS=${TAVRUNE_FOOTPRINT_RUNS:-3}
WARMUP=${TAVRUNE_FOOTPRINT_WARMUP:-15}
WINDOW=${TAVRUNE_FOOTPRINT_WINDOW:-60}
JOBS=${TAVRUNE_JOBS:-$(nproc)}
OUT=${TAVRUNE_FOOTPRINT_DIR:-$ROOT/build/footprint}
EXPORTER=${TAVRUNE_FOOTPRINT_EXPORTER:-/usr/bin/prometheus-node-exporter}
BUILD=$ROOT/build/release

if [[ ! -x $EXPORTER ]]; then
  echo "footprint: $EXPORTER is missing (scripts/install-deps.sh installs prometheus-node-exporter)" >&2
  exit 1
fi

export CCACHE_DIR=${CCACHE_DIR:-/var/cache/tavrune-agent/ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

AGENT=${TAVRUNE_FOOTPRINT_AGENT:-$BUILD/cmd/tavrune-agent/tavrune-agent}
CONTROLLER=${TAVRUNE_FOOTPRINT_CONTROLLER:-$BUILD/tests/support/fake-controller}
if [[ -z ${TAVRUNE_FOOTPRINT_AGENT:-} || -z ${TAVRUNE_FOOTPRINT_CONTROLLER:-} ]]; then
  echo "== footprint: building (build/release, as scripts/setup.sh builds it)"
  TAVRUNE_DEPS_JOBS=${TAVRUNE_DEPS_JOBS:-$JOBS} bash "$ROOT/scripts/build-linux-deps.sh" >/dev/null
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAVRUNE_LTO=ON -DTAVRUNE_LTO_JOBS="$JOBS" -DTAVRUNE_STATIC_DEPS=ON \
    -DTAVRUNE_BUILD_TESTS=ON -DTAVRUNE_BUILD_BENCHMARKS=ON \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
  ninja -C "$BUILD" -j "$JOBS" tavrune-agent fake-controller >/dev/null
fi

rm -rf "$OUT"
mkdir -p "$OUT"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
}
trap cleanup EXIT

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

# wait_line <file> <text>: until the file holds the text.
wait_line() {
  local i
  for ((i = 0; i < 100; i++)); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "footprint: no \"$2\" in $1" >&2
  return 1
}

# batches <controller log>: results uploads the controller has answered.
batches() {
  grep -c '^POST /api/v1/agents/results/host' "$1" || true
}

# agent_config <dir> <controller url> [CA file]: an agent that collects and
# uploads every second over the areas the exporter serves. The heartbeat and
# configuration-poll intervals written here last only until enrollment: the
# controller's reply (30 s and 120 s) replaces them.
agent_config() {
  local dir=$1 url=$2 ca=${3:-}
  mkdir -p "$dir"
  {
    echo "version: 1"
    echo "controller_url: $url"
    echo "data_dir: data"
    echo "heartbeat_interval_seconds: 1"
    echo "upload_interval_seconds: 1"
    echo "collect_interval_seconds: 1"
    echo "config_interval_seconds: 60"
    echo "collectors:"
    for area in cpu memory filesystem disk_io network; do
      echo "  $area: {enabled: true, interval_seconds: 1}"
    done
    for area in processes services event_log inventory; do
      echo "  $area: {enabled: false}"
    done
    echo "apm: {enabled: false, profile: infrastructure}"
    if [[ -n $ca ]]; then
      echo "security:"
      echo "  controller_ca_file: $ca"
    fi
  } >"$dir/agent.yaml"
}

hz=$(getconf CLK_TCK)
printf 'run\texporter_ms\thttps_ms\thttp_ms\texp_rss\texp_pss\texp_pd\thttps_rss\thttps_pss\thttps_pd\thttp_rss\thttp_pss\thttp_pd\tscrapes\thttps_batches\thttp_batches\n' >"$OUT/runs.tsv"

for ((run = 1; run <= RUNS; run++)); do
  dir=$OUT/run$run
  mkdir -p "$dir"
  echo "== footprint: run $run of $RUNS (${WARMUP}s warm-up, ${WINDOW}s measured)"

  exporter_port=$(free_port)
  "$EXPORTER" --web.listen-address="127.0.0.1:$exporter_port" --collector.disable-defaults \
    --collector.cpu --collector.meminfo --collector.filesystem --collector.diskstats \
    --collector.netdev --collector.loadavg >"$dir/exporter.log" 2>&1 &
  exporter_pid=$!
  pids+=("$exporter_pid")

  tls_port=$(free_port)
  "$CONTROLLER" --port "$tls_port" --tls --keep-alive >"$dir/controller-https.log" 2>&1 &
  pids+=("$!")
  plain_port=$(free_port)
  "$CONTROLLER" --port "$plain_port" --keep-alive >"$dir/controller-http.log" 2>&1 &
  pids+=("$!")
  wait_line "$dir/controller-https.log" "controller CA file:"
  wait_line "$dir/controller-http.log" "listening on"
  ca_file=$(sed -n 's/^controller CA file: //p' "$dir/controller-https.log")
  wait_http "http://127.0.0.1:$exporter_port/metrics"

  agent_config "$dir/https" "https://127.0.0.1:$tls_port" "$ca_file"
  agent_config "$dir/http" "http://127.0.0.1:$plain_port"
  duration=$((WARMUP + WINDOW + 30))
  # Each agent keeps its machine key in its own folder, which it makes
  # (0700): the host's /var/lib/tavrune-agent/machine.key is neither made nor
  # used, so no later service or image of this host inherits a key from here.
  TAVRUNE_MACHINE_KEY_FILE=$dir/https/key/machine.key \
    "$AGENT" run --config "$dir/https/agent.yaml" --duration "${duration}s" >"$dir/https/agent.out" 2>&1 &
  https_pid=$!
  pids+=("$https_pid")
  TAVRUNE_MACHINE_KEY_FILE=$dir/http/key/machine.key \
    "$AGENT" run --config "$dir/http/agent.yaml" --duration "${duration}s" >"$dir/http/agent.out" 2>&1 &
  http_pid=$!
  pids+=("$http_pid")

  # The exporter is scraped once a second, as Prometheus would; each scrape
  # leaves one line in the count file.
  (
    while :; do
      curl -fsS -o /dev/null "http://127.0.0.1:$exporter_port/metrics" && echo >>"$dir/scrapes"
      sleep 1
    done
  ) &
  pids+=("$!")

  sleep "$WARMUP"
  for p in "$https_pid" "$http_pid"; do
    if ! kill -0 "$p" 2>/dev/null; then
      echo "footprint: an agent ended early:" >&2
      cat "$dir"/*/agent.out >&2
      exit 1
    fi
  done
  # sample: exporter CPU, scrapes, HTTPS agent CPU and batches, HTTP agent
  # CPU and batches.
  sample() {
    echo "$(cpu_ticks "$exporter_pid") $(wc -l <"$dir/scrapes")" \
      "$(cpu_ticks "$https_pid") $(batches "$dir/controller-https.log")" \
      "$(cpu_ticks "$http_pid") $(batches "$dir/controller-http.log")"
  }
  read -r e0 s0 a0 b0 c0 d0 < <(sample)
  sleep "$WINDOW"
  read -r e1 s1 a1 b1 c1 d1 < <(sample)
  read -r er ep ed < <(memory "$exporter_pid")
  read -r ar ap ad < <(memory "$https_pid")
  read -r hr hp hd < <(memory "$http_pid")
  cleanup

  python3 - "$run" "$hz" "$e0" "$e1" "$s0" "$s1" "$a0" "$a1" "$b0" "$b1" "$c0" "$c1" "$d0" "$d1" \
    "$er" "$ep" "$ed" "$ar" "$ap" "$ad" "$hr" "$hp" "$hd" >>"$OUT/runs.tsv" <<'EOF'
import sys
a = sys.argv[1:]
run, hz = a[0], float(a[1])
e0, e1, s0, s1, a0, a1, b0, b1, c0, c1, d0, d1 = map(float, a[2:14])
mem = a[14:23]
def per(ticks, n):
    if n <= 0:
        sys.exit("footprint: nothing counted in the window")
    return ticks * 1000 / hz / n
row = [run, f"{per(e1 - e0, s1 - s0):.2f}", f"{per(a1 - a0, b1 - b0):.2f}",
       f"{per(c1 - c0, d1 - d0):.2f}"] + mem + [str(int(s1 - s0)), str(int(b1 - b0)),
                                               str(int(d1 - d0))]
print("\t".join(row))
EOF
  tail -n 1 "$OUT/runs.tsv"
done

# ---- report ----
cpu_model=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
{
  echo "Footprint, $(date -u +%Y-%m-%d) on $(nproc) cores ($cpu_model), kernel $(uname -r);"
  echo "exporter $("$EXPORTER" --version 2>&1 | head -n 1); agent $("$AGENT" version 2>&1 | head -n 1)."
  echo "$RUNS runs of ${WINDOW} s after ${WARMUP} s of warm-up; median (lowest to highest)."
  echo "A pass: collection, enqueue, upload; heartbeats every 30 s (the controller's interval)."
  echo
  python3 - "$OUT/runs.tsv" <<'EOF'
import csv, statistics, sys
rows = list(csv.DictReader(open(sys.argv[1]), delimiter="\t"))
def col(name):
    return [float(r[name]) for r in rows]
def fmt(values, unit, digits):
    m = statistics.median(values)
    return f"{m:.{digits}f} {unit} ({min(values):.{digits}f} to {max(values):.{digits}f})"
def ratio(agent, exporter):
    rs = [a / e for a, e in zip(col(agent), col(exporter))]
    return f"{statistics.median(rs):.2f} ({min(rs):.2f} to {max(rs):.2f})"
print("| Measure | Agent over HTTPS | Agent over HTTP | node-exporter | HTTPS / exporter | HTTP / exporter |")
print("|---|---|---|---|---|---|")
print(f"| CPU per pass (per scrape) | {fmt(col('https_ms'), 'ms', 2)} | {fmt(col('http_ms'), 'ms', 2)} "
      f"| {fmt(col('exporter_ms'), 'ms', 2)} | {ratio('https_ms', 'exporter_ms')} "
      f"| {ratio('http_ms', 'exporter_ms')} |")
for label, key in (("RSS", "rss"), ("PSS", "pss"), ("Private dirty", "pd")):
    print(f"| {label} | {fmt(col('https_' + key), 'KiB', 0)} | {fmt(col('http_' + key), 'KiB', 0)} "
          f"| {fmt(col('exp_' + key), 'KiB', 0)} | {ratio('https_' + key, 'exp_' + key)} "
          f"| {ratio('http_' + key, 'exp_' + key)} |")
print()
print(f"Passes counted per run: HTTPS {statistics.median(col('https_batches')):.0f}, "
      f"HTTP {statistics.median(col('http_batches')):.0f}; exporter scrapes "
      f"{statistics.median(col('scrapes')):.0f} (medians).")
EOF
} | tee "$OUT/results.md"
