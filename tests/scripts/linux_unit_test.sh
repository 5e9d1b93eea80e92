#!/usr/bin/env bash
# The systemd unit of packaging/linux, as it is and with the optional lines
# the Linux page adds to [Service]: systemd-analyze verify finds nothing to
# say of it in a scratch root that holds the system's units, kill and the
# built agent at the unit's path, the agent's command has each flag the unit
# gives it, and systemctl enables the unit there. Nothing on the machine is started or
# enabled.
#
#   linux_unit_test.sh <built tavrune-agent>
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
agent=$1
unit=$root/packaging/linux/tavrune-agent.service

if ! command -v systemd-analyze >/dev/null || ! command -v systemctl >/dev/null ||
  [[ ! -d /usr/lib/systemd/system ]]; then
  echo "skipped: systemd's tools are not installed (Debian's package systemd has them)"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The program and arguments of ExecStart.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
read -r -a command <<<"$exec_start"
program=${command[0]}
[[ $program == /* ]] || fail "ExecStart names no absolute program: $exec_start"

# Each flag of the command line is one the agent's command lists in its help.
"$agent" "${command[1]}" -h >"$work/help.log" 2>&1 || fail "$program ${command[1]} -h failed"
for arg in "${command[@]:2}"; do
  [[ $arg == -* ]] || continue
  name=${arg#"${arg%%[!-]*}"}
  name=${name%%=*}
  grep -q "^  -$name\b" "$work/help.log" ||
    fail "the agent's ${command[1]} has no flag $arg: $(cat "$work/help.log")"
done

# scratch_root <dir>: the system's units, kill and the agent at its path.
scratch_root() {
  local dir=$1
  mkdir -p "$dir/usr/bin" "$dir/usr/lib/systemd" "$dir/etc/systemd/system"
  ln -s usr/bin "$dir/bin"
  cp -a /usr/lib/systemd/system "$dir/usr/lib/systemd/"
  cp /usr/bin/kill "$dir/usr/bin/"
  install -D -m 0755 "$agent" "$dir$program"
}

# verify <name> <expect: clean|complaint> <extra [Service] lines>
verify() {
  local name=$1 expect=$2 extra=$3 dir=$work/$1 out rc=0
  scratch_root "$dir"
  awk -v extra="$extra" '{print} /^\[Service\]$/ && extra != "" {print extra}' "$unit" \
    >"$dir/etc/systemd/system/tavrune-agent.service"
  out=$(systemd-analyze verify --root="$dir" "$dir/etc/systemd/system/tavrune-agent.service" 2>&1) ||
    rc=$?
  if [[ $expect == clean ]]; then
    if ((rc != 0)) || [[ -n $out ]]; then
      fail "$name: systemd-analyze verify (exit $rc): $out"
      return
    fi
    out=$(systemctl --root="$dir" enable tavrune-agent.service 2>&1) || {
      fail "$name: systemctl enable: $out"
      return
    }
    [[ -L $dir/etc/systemd/system/multi-user.target.wants/tavrune-agent.service ]] ||
      fail "$name: enabling made no multi-user.target.wants link: $out"
  elif ((rc == 0)) && [[ -z $out ]]; then
    fail "$name: systemd-analyze verify found nothing wrong"
  fi
}

verify as-shipped clean ""
verify optional-lines clean "StandardOutput=null
StandardError=journal
Environment=TAVRUNE_MACHINE_KEY_FILE=/etc/tavrune-agent/key/machine.key
User=tavrune-agent
SupplementaryGroups=systemd-journal"
# The check itself: a misspelt key is reported.
verify misspelt-key complaint "RestartSecs=60"

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "linux unit: all checks passed"
