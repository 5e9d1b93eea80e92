#!/bin/sh
# Prints one line. Exit 0: healthy. Exit 1: not healthy, and why.
# Exit 2: healthy, but the last update failed or has not finished.
# Exit 3: cannot check: a program the check runs is not installed.
# Arguments (optional): the configuration file, the program, the unit.
# It runs as root through sudo: its programs come from the system folders,
# never from the caller's PATH.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
config=${1:-/etc/tavrune-agent/agent.yaml}
agent=${2:-/usr/local/sbin/tavrune-agent}
unit=${3:-tavrune-agent}
max_age=300           # seconds; above the heartbeat and upload intervals
max_queue=100
max_update_age=1800   # seconds an update may stay downloading or installing

# 0. What the check runs; without it the check can say nothing of the agent.
missing=
for program in systemctl jq date sed tr; do
  command -v "$program" >/dev/null 2>&1 || missing="$missing $program"
done
if [ -n "$missing" ]; then
  echo "cannot check: not installed:$missing (looked in $PATH)"; exit 3
fi

# 1. systemd: the unit runs, and systemd has not restarted it within max_age.
show=$(TZ=UTC systemctl show -p LoadState -p ActiveState -p SubState -p NRestarts \
  -p ExecMainStartTimestamp "$unit" 2>&1) || {
  echo "not healthy: systemctl: $(printf '%s' "$show" | tr '\n' ' ')"; exit 1; }
prop() { printf '%s\n' "$show" | sed -n "s/^$1=//p"; }
load=$(prop LoadState) active=$(prop ActiveState) sub=$(prop SubState)
restarts=$(prop NRestarts) started=$(prop ExecMainStartTimestamp)
started=$(date -d "${started:-@0}" +%s 2>/dev/null) || started=0
if [ "$load" != loaded ]; then
  echo "not healthy: unit $unit not installed (LoadState=$load)"; exit 1
elif [ "$sub" = auto-restart ]; then
  echo "not healthy: unit $unit restarting: the agent ended by itself" \
    "(NRestarts=$restarts); journalctl -u $unit says why"; exit 1
elif [ "$active" != active ] || [ "$sub" != running ]; then
  echo "not healthy: unit $unit not running ($active/$sub)"; exit 1
elif [ "${restarts:-0}" -gt 0 ] && [ "$(($(date +%s) - started))" -lt "$max_age" ]; then
  echo "not healthy: unit $unit restarts rising: NRestarts=$restarts, the last at" \
    "$(date -u -d "@$started" +%FT%TZ); journalctl -u $unit says why"; exit 1
fi

# 2. The agent's own account of itself: line 1 the problems, line 2 the update.
if ! json=$("$agent" status --json --config "$config" 2>&1); then
  echo "not healthy: status: $json"; exit 1
fi
verdict=$(printf '%s\n' "$json" | jq -r --argjson max_age "$max_age" \
  --argjson max_queue "$max_queue" --argjson max_update_age "$max_update_age" '
  def age: sub("\\.[0-9]+"; "") | now - fromdateiso8601;
  def line: gsub("[[:cntrl:]]"; " ");
  (.enrolled == true and .auth_state == "ok") as $ok
  | (.last_heartbeat_error // "") as $hb_err
  | (.auth_state == "pending") as $pending
  | ([ if $ok then empty
       elif $pending and $hb_err != "" then "pending: \($hb_err)"
       elif $pending and (.agent_id | startswith("agt_local_")) then
         "pending: not registered by the controller (agent_id \(.agent_id)); agent.log says why"
       elif $pending then
         "pending: waiting for approval on the controller (agent_id \(.agent_id))"
       else "not enrolled (auth_state \(.auth_state // "none"), agent_id \(.agent_id))" end,
     (if $hb_err != "" and ($pending | not) then "last_heartbeat_error: \($hb_err)"
      else empty end),
     (.last_upload_error // empty | "last_upload_error: \(.)"),
     (.last_config_error // empty | "last_config_error: \(.)"),
     (if .local_apm.state != "disabled" then
        .local_apm.last_error // empty | "local_apm.last_error: \(.)" else empty end),
     (.collector_errors // {} | to_entries[] | "collector_errors.\(.key): \(.value)"),
     (if $ok then ("last_heartbeat", "last_upload") as $k
        | if .[$k] == null then "no \($k) yet"
          elif (.[$k] | age) > $max_age then "\($k) too old: \(.[$k])" else empty end
      else empty end),
     (if .queue_depth > $max_queue then "queue_depth \(.queue_depth)" else empty end)
    ] | join("; ") | line),
    (.agent_version as $running | .update // {}
     | (if .kind == "profile" then "package change to \(.target_flavor)"
        else "upgrade to \(.target_version // "" | if . == "" then "the latest" else . end)" end) as $what
     | if .state == "failed" then
         "update failed: \($what) (\($running) runs): \(.error // "")"
       elif (.state == "downloading" or .state == "installing")
            and (.updated_at | age) > $max_update_age then
         "update unfinished: \($what) \(.state) since \(.updated_at)"
       else "" end | line)') || { echo "not healthy: status --json did not parse"; exit 1; }
problems=$(printf '%s\n' "$verdict" | sed -n 1p)
update=$(printf '%s\n' "$verdict" | sed -n 2p)
if [ -n "$problems" ]; then
  echo "not healthy: $problems${update:+; $update}"; exit 1
elif [ -n "$update" ]; then
  echo "$update"; exit 2
fi
echo healthy
