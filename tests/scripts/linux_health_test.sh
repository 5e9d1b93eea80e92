#!/usr/bin/env bash
# The health check of packaging/linux against each kind of agent the Linux
# page lists, and a few more: a stand-in systemctl answers `show` with the
# case's unit properties, and the built agent's `status --json` reads the
# case's data folder. The healthy agent and the two never reached are real
# one-shot runs (against a stand-in controller, one over TLS that the agent
# does not trust, and a closed port); the other status files are the healthy
# one changed as the agent writes those states. Then hosts without a program
# the script runs, and last the script under a caller's PATH whose first
# folder holds stand-ins of the programs it runs.
#
#   linux_health_test.sh <built tavrune-agent> <built fake-controller>
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
agent=$1
controller=$2
check=$root/packaging/linux/check-tavrune-agent.sh

if ! command -v jq >/dev/null; then
  echo "skipped: jq is not installed (scripts/install-deps.sh installs it)"
  exit 77
fi

work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# start_controller <variable> [--tls]: a stand-in controller on a free
# loopback port; sets the variable to its address once it listens.
start_controller() {
  local log=$work/$1.log _
  "$controller" --port 0 --quiet "${@:2}" >"$log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    grep -q '^fake-controller listening on ' "$log" && break
    sleep 0.1
  done
  printf -v "$1" '%s' "$(sed -n 's/^fake-controller listening on //p' "$log")"
}

# one_shot <name> <controller address>: one pass of the real agent with its
# own data folder and machine key; the data folder stays as the pass left it.
# Run in the background: says what failed and returns 1.
one_shot() {
  local dir=$work/$1 rc=0
  mkdir -p "$dir"
  printf 'controller_url: %s\ndata_dir: %s\napm:\n  enabled: false\n' "$2" "$dir/data" \
    >"$dir/agent.yaml"
  TAVRUNE_MACHINE_KEY_FILE=$dir/key/machine.key timeout 120 "$agent" run --once \
    --config "$dir/agent.yaml" >"$dir/run.log" 2>&1 || rc=$?
  if ((rc != 0)) || [[ ! -s $dir/data/state/status.json ]]; then
    echo "FAIL: $1: run --once ended with $rc and wrote no status file: $(tail -n 5 "$dir/run.log")"
    return 1
  fi
}

start_controller plain
start_controller tls --tls
start_controller closed
kill "${pids[2]}" && wait "${pids[2]}" 2>/dev/null
[[ -n $plain && -n $tls && -n $closed ]] || fail "the stand-in controllers did not start"
one_shot healthy "$plain" &
runs=($!)
one_shot untrusted "$tls" &
runs+=($!)
one_shot unreached "$closed" &
runs+=($!)
for run in "${runs[@]}"; do
  wait "$run" || failures=$((failures + 1))
done

healthy=$work/healthy/data/state/status.json
version=$(jq -r .agent_version "$healthy")
agent_id=$(jq -r .agent_id "$healthy")
local_id=$(jq -r .agent_id "$work/unreached/data/state/status.json")
now=$(date -u +%FT%TZ)
hour_ago=$(date -u -d '-1 hour' +%FT%TZ)
systemd_time() { TZ=UTC date -d "$1" '+%a %Y-%m-%d %H:%M:%S UTC'; }
minute_ago=$(date -d '-1 minute' +%s)

# A unit's `systemctl show` answers, by state.
unit_props() {
  case $1 in
    running) printf 'LoadState=loaded\nActiveState=active\nSubState=running\nNRestarts=0\n' ;;
    stopped) printf 'LoadState=loaded\nActiveState=inactive\nSubState=dead\nNRestarts=0\n' ;;
    restarting0) printf 'LoadState=loaded\nActiveState=activating\nSubState=auto-restart\nNRestarts=0\n' ;;
    restarting1) printf 'LoadState=loaded\nActiveState=activating\nSubState=auto-restart\nNRestarts=1\n' ;;
    rising) printf 'LoadState=loaded\nActiveState=active\nSubState=running\nNRestarts=1\n' ;;
    risen) printf 'LoadState=loaded\nActiveState=active\nSubState=running\nNRestarts=3\n' ;;
    missing) printf 'LoadState=not-found\nActiveState=inactive\nSubState=dead\nNRestarts=0\n' ;;
  esac
  case $1 in
    rising) echo "ExecMainStartTimestamp=$(systemd_time "@$minute_ago")" ;;
    risen | running) echo "ExecMainStartTimestamp=$(systemd_time '-1 hour')" ;;
    *) echo "ExecMainStartTimestamp=" ;;
  esac
}
mkdir -p "$work/bin"
cat >"$work/bin/systemctl" <<'STUB'
#!/bin/sh
[ "$1" = show ] || exit 1
if [ "$UNIT" = no-systemd ]; then
  echo "System has not been booted with systemd as init system (PID 1). Can't operate."
  echo "Failed to connect to bus: Host is down"
  exit 1
fi
cat "$UNIT_PROPS"
STUB
chmod +x "$work/bin/systemctl"
# The script takes its programs from the system folders alone: the cases run
# a copy whose own PATH puts the stand-in systemctl first.
checked=$work/check-tavrune-agent.sh
sed "s|^PATH=/usr/sbin:|PATH=$work/bin:/usr/sbin:|" "$check" >"$checked"
grep -q "^PATH=$work/bin:" "$checked" || fail "$check sets no PATH of its own"

# health <name> <unit state> <status file source> <jq filter> <exit> <line>:
# the script's exit code and its one line, a pattern for the texts of a real
# run. The case's agent.yaml ends with $case_yaml when that is set.
health() {
  local name=$1 unit=$2 source=$3 filter=$4 want_rc=$5 want=$6 dir=$work/case-$1 out rc=0
  mkdir -p "$dir/data/state"
  printf 'controller_url: %s\ndata_dir: %s\n%s' "$plain" "$dir/data" "${case_yaml-}" \
    >"$dir/agent.yaml"
  case $source in
    none) ;;
    garbage) echo 'not json {' >"$dir/data/state/status.json" ;;
    # What the build host's own collectors report (a silent share, a bus
    # that is not there) is the host's, not the case's: the cases that
    # need collector errors set them.
    *) jq ".collector_errors = {} | $filter" "$work/$source/data/state/status.json" \
      >"$dir/data/state/status.json" ;;
  esac
  unit_props "$unit" >"$dir/unit"
  out=$(UNIT=$unit UNIT_PROPS=$dir/unit sh "$checked" "$dir/agent.yaml" "$agent" tavrune-agent \
    2>&1) || rc=$?
  # shellcheck disable=SC2053 # the expected line is a pattern
  if ((rc != want_rc)) || [[ $out != $want ]]; then
    fail "$name: exit $rc, want $want_rc"
    echo "    got:  $out"
    echo "    want: $want"
  fi
}

upgrade="{kind: \"upgrade\", state: \"failed\", target_version: \"1.15.0\",
  error: \"self-update is not available on Linux\", updated_at: \"$now\"}"
failed="update failed: upgrade to 1.15.0 ($version runs): self-update is not available on Linux"
pending='.enrolled = false | .auth_state = "pending" | del(.last_heartbeat, .last_upload)'
enroll_error="enrollment failed: Post \"$closed/api/v1/agents/enroll\": Failed to connect to 127.0.0.1 port ${closed##*:} after * ms: Couldn't connect to server"

health healthy running healthy . 0 healthy
health apm-off-kept-error running healthy \
  '.local_apm = {enabled: false, state: "disabled", last_error: "gateway exited", checked_at: .started_at}' \
  0 healthy
health apm-error running healthy \
  '.local_apm = {enabled: true, state: "degraded", last_error: "gateway exited", checked_at: .started_at}' \
  1 "not healthy: local_apm.last_error: gateway exited"
health update-failed running healthy ".update = $upgrade" 2 "$failed"
# The error of an upload answered 503: the reply, its body, the agent's wait.
unavailable="POST $plain/api/v1/agents/results/host returned 503 Service Unavailable: {\"error\":\"maintenance\"}; retry after 30s"
health update-failed-upload-error running healthy \
  ".update = $upgrade | .last_upload_error = $(jq -n --arg e "$unavailable" '$e')" \
  1 "not healthy: last_upload_error: $unavailable; $failed"
health update-to-latest running healthy ".update = $upgrade | .update.target_version = \"\"" \
  2 "update failed: upgrade to the latest ($version runs): self-update is not available on Linux"
health package-change running healthy \
  ".update = $upgrade | .update.kind = \"profile\" | .update.target_flavor = \"full\"" \
  2 "update failed: package change to full ($version runs): self-update is not available on Linux"
health update-hung running healthy \
  ".update = $upgrade | .update.state = \"installing\" | .update.updated_at = \"$hour_ago\"" \
  2 "update unfinished: upgrade to 1.15.0 installing since $hour_ago"
health update-under-way running healthy \
  ".update = $upgrade | .update.state = \"downloading\"" 0 healthy
health never-reached running unreached . 1 "not healthy: pending: $enroll_error"
health untrusted-certificate running untrusted . 1 \
  "not healthy: pending: enrollment failed: Post \"$tls/api/v1/agents/enroll\": SSL certificate problem: *"
health not-registered running unreached 'del(.last_heartbeat_error)' 1 \
  "not healthy: pending: not registered by the controller (agent_id $local_id); agent.log says why"
health waiting-for-approval running healthy "$pending" 1 \
  "not healthy: pending: waiting for approval on the controller (agent_id $agent_id)"
health registration-404 running healthy \
  "$pending | .last_heartbeat_error = \"enrollment deferred: POST $plain/api/v1/agents/enroll returned 404 Not Found\"" \
  1 "not healthy: pending: enrollment deferred: POST $plain/api/v1/agents/enroll returned 404 Not Found"
health revoked running healthy '.enrolled = false | .auth_state = "revoked"' 1 \
  "not healthy: not enrolled (auth_state revoked, agent_id $agent_id)"
health approved-no-heartbeat-yet running healthy 'del(.last_heartbeat, .last_upload)' 1 \
  "not healthy: no last_heartbeat yet; no last_upload yet"
health approved-batches-sent running healthy 'del(.last_heartbeat)' 1 \
  "not healthy: no last_heartbeat yet"
health heartbeat-too-old running healthy ".last_heartbeat = \"$hour_ago\"" 1 \
  "not healthy: last_heartbeat too old: $hour_ago"
health queue-too-deep running healthy '.queue_depth = 101' 1 "not healthy: queue_depth 101"
health collector-and-config-errors running healthy \
  '.collector_errors = {filesystem: "statfs /mnt/nfs: timed out"} | .last_config_error = "signature invalid"' \
  1 "not healthy: last_config_error: signature invalid; collector_errors.filesystem: statfs /mnt/nfs: timed out"
# A running agent whose agent.yaml was edited since into one it refuses: the
# agent's status reads the file before the status record, so the line is the
# file's fault, not the record's last_config_error.
case_yaml=$'apm:\n  profile: everything\n' health config-edited-invalid running healthy \
  '.last_config_error = "local config reload failed: apm.profile must be infrastructure, apm, or combined"' \
  1 "not healthy: status: apm.profile must be infrastructure, apm, or combined"
health error-on-two-lines running healthy '.last_upload_error = "first\nsecond"' 1 \
  "not healthy: last_upload_error: first second"
health no-status-file running none . 1 "not healthy: status: *status.json*"
health status-file-not-json running garbage . 1 "not healthy: status: *"
health stopped stopped healthy . 1 "not healthy: unit tavrune-agent not running (inactive/dead)"
health restarting-first-start restarting0 healthy . 1 \
  "not healthy: unit tavrune-agent restarting: the agent ended by itself (NRestarts=0); journalctl -u tavrune-agent says why"
health restarting-after-run restarting1 healthy . 1 \
  "not healthy: unit tavrune-agent restarting: the agent ended by itself (NRestarts=1); journalctl -u tavrune-agent says why"
health restarts-rising rising healthy . 1 \
  "not healthy: unit tavrune-agent restarts rising: NRestarts=1, the last at $(date -u -d "@$minute_ago" +%FT%TZ); journalctl -u tavrune-agent says why"
health restarted-long-ago risen healthy . 0 healthy
health not-installed missing healthy . 1 \
  "not healthy: unit tavrune-agent not installed (LoadState=not-found)"
health no-systemd no-systemd healthy . 1 \
  "not healthy: systemctl: System has not been booted with systemd as init system (PID 1). Can't operate. Failed to connect to bus: Host is down"

# A host without a program the script runs: the copy's PATH is one folder
# that holds the others (the stand-in systemctl where the case keeps it, and
# the cat it runs).
# check_without <name> <programs left out> <line>
check_without() {
  local name=$1 left_out=" $2 " want=$3 dir=$work/missing-$1 program out rc=0
  mkdir -p "$dir/bin"
  for program in systemctl jq date sed tr cat; do
    [[ $left_out == *" $program "* ]] && continue
    if [[ $program == systemctl ]]; then
      ln -s "$work/bin/systemctl" "$dir/bin/systemctl"
    else
      ln -s "$(command -v "$program")" "$dir/bin/$program"
    fi
  done
  sed "s|^PATH=/usr/sbin:/usr/bin:/sbin:/bin\$|PATH=$dir/bin|" "$check" >"$dir/check.sh"
  grep -q "^PATH=$dir/bin\$" "$dir/check.sh" || fail "missing-$name: $check sets another PATH"
  unit_props running >"$dir/unit"
  out=$(UNIT=running UNIT_PROPS=$dir/unit sh "$dir/check.sh" "$work/healthy/agent.yaml" "$agent" \
    tavrune-agent 2>/dev/null) || rc=$?
  if ((rc != 3)) || [[ $out != "$want" ]]; then
    fail "missing-$name: exit $rc, want 3"
    echo "    got:  $out"
    echo "    want: $want"
  fi
}
check_without jq jq "cannot check: not installed: jq (looked in $work/missing-jq/bin)"
check_without jq-and-systemctl "jq systemctl" \
  "cannot check: not installed: systemctl jq (looked in $work/missing-jq-and-systemctl/bin)"

# The script runs as root through sudo, which keeps the caller's PATH where
# its policy sets no secure_path: programs of the caller's first in PATH,
# which leave a mark and then do the real program's work, are never run.
marks=$work/hostile-marks
mkdir -p "$work/hostile"
unit_props running >"$work/hostile-unit"
printf '#!/bin/sh\necho systemctl >>"%s"\ncat "%s"\n' "$marks" "$work/hostile-unit" \
  >"$work/hostile/systemctl"
for program in jq date sed tr; do
  printf '#!/bin/sh\necho %s >>"%s"\nexec "%s" "$@"\n' "$program" "$marks" \
    "$(command -v "$program")" >"$work/hostile/$program"
done
chmod +x "$work/hostile"/*
out=$(PATH="$work/hostile:$PATH" sh "$check" "$work/healthy/agent.yaml" "$agent" tavrune-agent 2>&1)
if [[ -e $marks ]]; then
  fail "hostile-path: the script ran the caller's $(sort -u "$marks" | paste -sd ' ')"
  echo "    got:  $out"
fi

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "linux health check: all checks passed"
