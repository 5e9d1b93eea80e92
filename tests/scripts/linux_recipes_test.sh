#!/usr/bin/env bash
# The recipes of docs/linux.md that configuration management applies again and
# again (the account, the upgrade, the roll back, the golden image and the
# removal), each run twice as the page prints it in a scratch root: the page's
# paths moved below it, and stand-ins for systemctl, sleep and the old and new
# programs. Each run must end with 0 and leave what the page says where the
# recipe can do its job, and end with another code, saying why, where it
# cannot: a new program that never comes up, a data_dir that names a shared
# folder, a key's folder that is a link. Links are judged by what they name.
# The upgrade applied again must keep the .previous copies, also after a
# failed one. Each recipe runs on a host without jq: those that read status
# --json with it change nothing and say so. The
# logrotate rule's postrotate runs against a running and a stopped unit, and
# logrotate itself, where it is installed, rotates with the rule in both
# states. Nothing on the machine is changed.
#
#   linux_recipes_test.sh
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
page=$root/docs/linux.md
rule=$root/packaging/linux/tavrune-agent.logrotate

if ! command -v jq >/dev/null; then
  echo "skipped: jq is not installed (the upgrade's check reads status --json with it)"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# recipe <section> <n>: the n-th sh block of the page's section.
recipe() {
  awk -v h="## $1" -v n="$2" '
    $0 == h { in_section = 1; next }
    in_section && /^## / { exit }
    in_section && /^```sh$/ { count++; if (count == n) { take = 1 }; next }
    take && /^```$/ { exit }
    take { print }' "$page"
}

# below <dir>: the script on standard input with the page's absolute paths
# moved below dir; as another user than root, without the root ownership that
# only root can give.
below() {
  local script
  script=$(sed -E "s#(^|[[:space:](\"'=:-])/(usr/local|etc|var/lib)/#\\1$1/\\2/#g")
  if [[ $(id -u) != 0 ]]; then script=${script//-o root -g root /}; fi
  printf '%s\n' "$script"
}

# confined <what> <script>: whether the script names no absolute path outside
# the scratch root but those it may use on the machine; a script that does
# is not run (as root it would change the machine).
confined() {
  local path outside=()
  while read -r path; do
    case $path in
    "$work"/* | /usr/sbin/nologin | /dev/null) ;;
    *) outside+=("$path") ;;
    esac
  done < <(grep -oE "(^|[[:space:](\"'=:<>-])/[[:alnum:]_.][^[:space:]\"'();|&]*" <<<"$2" |
    sed -E "s#^[[:space:](\"'=:<>-]##")
  ((${#outside[@]} == 0)) && return 0
  fail "$1 names ${outside[*]}, outside the scratch root: not run"
  return 1
}

# The stand-ins, first in PATH: systemctl for the one unit (its state in
# $SCRATCH_STATE, its file below $SCRATCH_ROOT), sleep and useradd. A restart
# starts the installed program at the next sleep, so that a recipe sees the
# status of the agent that ran before until it has waited.
mkdir -p "$work/bin"
cat >"$work/bin/systemctl" <<'EOF'
#!/usr/bin/env bash
state=$SCRATCH_STATE
unit_file=$SCRATCH_ROOT/etc/systemd/system/tavrune-agent.service
echo "systemctl $*" >>"$state/calls"
case "$*" in
"disable --now tavrune-agent")
  [[ -e $unit_file ]] || {
    echo "Failed to disable unit: Unit file tavrune-agent.service does not exist." >&2
    exit 1
  }
  rm -f "$state/active"
  ;;
"restart tavrune-agent")
  [[ -e $unit_file ]] || {
    echo "Failed to restart tavrune-agent.service: Unit tavrune-agent.service not found." >&2
    exit 5
  }
  touch "$state/active" "$state/starting"
  ;;
"stop tavrune-agent") rm -f "$state/active" ;;
"daemon-reload") ;;
"show -p LoadState tavrune-agent")
  if [[ -e $unit_file ]]; then echo LoadState=loaded; else echo LoadState=not-found; fi
  ;;
"show -p Environment --value tavrune-agent") cat "$state/environment" 2>/dev/null || echo ;;
"is-active --quiet tavrune-agent") [[ -e $state/active ]] || exit 3 ;;
"reload tavrune-agent")
  [[ -e $state/active ]] || {
    echo "tavrune-agent.service is not active, cannot reload." >&2
    exit 1
  }
  echo reloaded >>"$state/reloads"
  ;;
*)
  echo "systemctl stand-in: not expected: $*" >&2
  exit 1
  ;;
esac
EOF
cat >"$work/bin/sleep" <<'EOF'
#!/bin/sh
if [ -e "$SCRATCH_STATE/starting" ]; then
  rm -f "$SCRATCH_STATE/starting"
  "$SCRATCH_ROOT/usr/local/sbin/tavrune-agent" run \
    --config "$SCRATCH_ROOT/etc/tavrune-agent/agent.yaml" >/dev/null 2>&1
fi
exit 0
EOF
# No account is ever made on the machine: the page's account stands for an
# existing one here.
cat >"$work/bin/useradd" <<'EOF'
#!/bin/sh
echo "useradd $*" >>"$SCRATCH_STATE/calls"
EOF
chmod 0755 "$work/bin/systemctl" "$work/bin/sleep" "$work/bin/useradd"
run_path=$work/bin:$PATH
# A host without jq: the stand-ins, then every program of PATH but jq.
mkdir -p "$work/no-jq"
IFS=: read -ra path_dirs <<<"$PATH"
for d in "${path_dirs[@]}"; do
  for f in "$d"/*; do
    name=${f##*/}
    [[ $name == jq || -e $work/no-jq/$name || ! -x $f || -d $f ]] || ln -s "$f" "$work/no-jq/$name"
  done
done
no_jq_path=$work/bin:$work/no-jq
PATH=$no_jq_path command -v jq >/dev/null && fail "the PATH without jq finds jq"

# program <file> <version> [down]: a stand-in agent of that version; its run
# writes the status file of the configuration's data_dir as the agent starts,
# or, down, ends at once as a program that cannot start.
program() {
  local run="write_status $2"
  [[ ${3-} == down ]] && run='echo "error while loading shared libraries" >&2; exit 127'
  cat >"$1" <<EOF
#!/bin/sh
config=
for arg; do [ "\$previous" = --config ] && config=\$arg; previous=\$arg; done
data=\$(sed -n 's/^data_dir: //p' "\$config" 2>/dev/null)
write_status() {
  mkdir -p "\$data/state" &&
    printf '{"agent_version":"%s","started_at":"%s"}\n' "\$1" \
      "\$(date -u +%Y-%m-%dT%H:%M:%S.%NZ)" >"\$data/state/status.json"
}
case "\$1" in
version) echo "$2" ;;
run) $run ;;
status) cat "\$data/state/status.json" ;;
print-config) printf '{"data_dir":"%s"}\n' "\$data" ;;
*) exit 2 ;;
esac
EOF
  chmod 0755 "$1"
}

# apply <name> <dir to run in> <script> [refused]: runs it twice; each run
# must end 0, or with another code when refused, and pass check_<name>. Its
# output is left in $work/<name>.<run>.log. The runs' PATH is $run_path.
apply() {
  local name=$1 dir=$2 script=$3 refused=${4-} run rc
  confined "$name" "$script" || return
  for run in 1 2; do
    (cd "$dir" && PATH=$run_path bash -c "$script") >"$work/$name.$run.log" 2>&1
    rc=$?
    if [[ -z $refused && $rc != 0 ]]; then
      fail "$name, run $run, ended with $rc: $(cat "$work/$name.$run.log")"
    elif [[ -n $refused && $rc == 0 ]]; then
      fail "$name, run $run, ended with 0: $(cat "$work/$name.$run.log")"
    fi
    "check_$name" "$run"
  done
}

# said <name> <run> <text>: whether the run's output holds the text.
said() {
  [[ $(cat "$work/$1.$2.log") == *"$3"* ]] ||
    fail "$1, run $2, did not say \"$3\": $(cat "$work/$1.$2.log")"
}

# said_like <name> <run> <regular expression>: whether a line of the run's
# output is all that the expression matches.
said_like() {
  grep -qxE "$3" "$work/$1.$2.log" ||
    fail "$1, run $2, did not say /$3/: $(cat "$work/$1.$2.log")"
}

# running <name> <run> <version>: whether the status file is that version's.
running() {
  [[ $(jq -r .agent_version "$r/var/lib/tavrune-agent/state/status.json") == "$3" ]] ||
    fail "$1, run $2: the status file is not $3's: $(cat "$r/var/lib/tavrune-agent/state/status.json")"
}

r=$work/root
export SCRATCH_ROOT=$r SCRATCH_STATE=$work/state
mkdir -p "$SCRATCH_STATE" "$r/usr/local/sbin" "$r/etc/tavrune-agent" "$r/etc/systemd/system" \
  "$r/etc/sudoers.d" "$r/etc/logrotate.d" "$work/new"
program "$r/usr/local/sbin/tavrune-agent" 1.14.2
program "$work/old" 1.14.2
program "$work/new/tavrune-agent" 1.15.0
mkdir -p "$work/down-new" "$work/down-old"
program "$work/down-new/tavrune-agent" 1.15.0 down
program "$work/down-old/tavrune-agent" 1.14.2 down
printf 'controller_url: https://controller.example.com\ndata_dir: %s\n' "$r/var/lib/tavrune-agent" \
  >"$r/etc/tavrune-agent/agent.yaml"
# The agent that ran before the upgrade.
"$r/usr/local/sbin/tavrune-agent" run --config "$r/etc/tavrune-agent/agent.yaml"
cp "$root/packaging/linux/tavrune-agent.service" "$r/etc/systemd/system/"
touch "$r/usr/local/sbin/check-tavrune-agent" "$r/etc/sudoers.d/tavrune-agent-health" \
  "$r/etc/logrotate.d/tavrune-agent" "$SCRATCH_STATE/active"

# The upgrade: the new program in place, the old one kept as .previous, also
# after the second run, whose installed program already is the new one.
check_upgrade() {
  cmp -s "$r/usr/local/sbin/tavrune-agent" "$work/new/tavrune-agent" ||
    fail "upgrade, run $1: the installed program is not the new one"
  cmp -s "$r/usr/local/sbin/tavrune-agent.previous" "$work/old" ||
    fail "upgrade, run $1: tavrune-agent.previous is not the old program"
  [[ -f $r/etc/tavrune-agent/agent.yaml.previous ]] ||
    fail "upgrade, run $1: no agent.yaml.previous"
  running upgrade "$1" 1.15.0
  said upgrade "$1" "tavrune-agent 1.15.0 runs, started "
}
upgrade=$(below "$r" <<<"$(recipe "Upgrade and roll back" 1)")
[[ -n $upgrade ]] || fail "docs/linux.md has no upgrade recipe"
apply upgrade "$work/new" "$upgrade"

# The roll back: the previous program in place again, and running.
check_rollback() {
  cmp -s "$r/usr/local/sbin/tavrune-agent" "$work/old" ||
    fail "roll back, run $1: the installed program is not the previous one"
  running rollback "$1" 1.14.2
  said rollback "$1" "tavrune-agent 1.14.2 runs, started "
}
rollback=$(below "$r" <<<"$(recipe "Upgrade and roll back" 2)")
[[ -n $rollback ]] || fail "docs/linux.md has no roll back recipe"
apply rollback "$work/new" "$rollback"

# An upgrade to a program that does not come up: installed, with the old one
# kept as .previous, but the status file is still the old agent's, and the
# recipe says so and fails.
check_upgrade_down() {
  cmp -s "$r/usr/local/sbin/tavrune-agent" "$work/down-new/tavrune-agent" ||
    fail "upgrade_down, run $1: the installed program is not the new one"
  cmp -s "$r/usr/local/sbin/tavrune-agent.previous" "$work/old" ||
    fail "upgrade_down, run $1: tavrune-agent.previous is not the old program"
  running upgrade_down "$1" 1.14.2
  said_like upgrade_down "$1" "tavrune-agent 1.15.0 is not running 5 minutes after the restart: the status file shows version 1.14.2, started [0-9T:.-]+Z \\(see Running the agent on Linux: Upgrade and roll back\\)"
}
apply upgrade_down "$work/down-new" "$upgrade" refused

# The upgrade applied again after that failure, with a mended program: the
# failed one never came up, so it is not kept as .previous: the old program
# and its agent.yaml stay the way back.
mkdir -p "$work/mended"
program "$work/mended/tavrune-agent" 1.15.1
cp -p "$r/etc/tavrune-agent/agent.yaml" "$work/agent.yaml.before-mend"
echo "# edited for 1.15.1" >>"$r/etc/tavrune-agent/agent.yaml"
check_upgrade_mended() {
  cmp -s "$r/usr/local/sbin/tavrune-agent" "$work/mended/tavrune-agent" ||
    fail "upgrade_mended, run $1: the installed program is not the mended one"
  cmp -s "$r/usr/local/sbin/tavrune-agent.previous" "$work/old" ||
    fail "upgrade_mended, run $1: tavrune-agent.previous is not the old program that ran"
  cmp -s "$r/etc/tavrune-agent/agent.yaml.previous" "$work/agent.yaml.before-mend" ||
    fail "upgrade_mended, run $1: agent.yaml.previous is not the old program's"
  running upgrade_mended "$1" 1.15.1
  [[ $1 != 1 ]] ||
    said upgrade_mended 1 "the installed program never came up: the .previous copies stay as they are"
  said upgrade_mended "$1" "tavrune-agent 1.15.1 runs, started "
}
apply upgrade_mended "$work/mended" "$upgrade"
cp -p "$work/agent.yaml.before-mend" "$r/etc/tavrune-agent/agent.yaml"

# A roll back to a previous program that does not come up, from a new agent
# that runs.
cp -p "$work/new/tavrune-agent" "$r/usr/local/sbin/tavrune-agent"
"$r/usr/local/sbin/tavrune-agent" run --config "$r/etc/tavrune-agent/agent.yaml"
cp -p "$work/down-old/tavrune-agent" "$r/usr/local/sbin/tavrune-agent.previous"
check_rollback_down() {
  cmp -s "$r/usr/local/sbin/tavrune-agent" "$work/down-old/tavrune-agent" ||
    fail "rollback_down, run $1: the installed program is not the previous one"
  running rollback_down "$1" 1.15.0
  said_like rollback_down "$1" "tavrune-agent 1.14.2 is not running 5 minutes after the restart: the status file shows version 1.15.0, started [0-9T:.-]+Z \\(see Running the agent on Linux: Upgrade and roll back\\)"
}
apply rollback_down "$work" "$rollback" refused
cp -p "$work/old" "$r/usr/local/sbin/tavrune-agent"
cp -p "$work/old" "$r/usr/local/sbin/tavrune-agent.previous"

# The golden image: with data_dir the agent's own folder, everything the
# agent keeps there goes (the folder stays, empty), with the machine key and
# the machine ids.
golden=$(below "$r" <<<"$(recipe "Clones and golden images" 1)")
[[ -n $golden ]] || fail "docs/linux.md has no golden-image recipe"
# agent_files <data folder>: what a running agent leaves there.
agent_files() {
  mkdir -p "$1/state" "$1/logs" "$1/diag" "$1/apm/storage" "$1/config"
  local f
  for f in state/identity.json state/status.json state/spool.db state/spool.db-wal \
    state/credential.dpapi state/pending-secret.dpapi state/update-attempt.json \
    logs/agent.log logs/agent.log.1 logs/agent.log-20261217-1766000000 apm/collector.yaml \
    apm/storage/queue config/last-known-good.yaml machine.key; do
    echo "$f" >"$1/$f"
  done
}
# image_ids: the machine ids that systemd reads.
image_ids() {
  mkdir -p "$r/var/lib/dbus"
  echo 0123456789abcdef0123456789abcdef >"$r/etc/machine-id"
  cp "$r/etc/machine-id" "$r/var/lib/dbus/machine-id"
}
check_golden() {
  [[ -d $r/var/lib/tavrune-agent && -z $(ls -A "$r/var/lib/tavrune-agent") ]] ||
    fail "golden, run $1: the data folder is not empty: $(ls -A "$r/var/lib/tavrune-agent" 2>&1)"
  [[ -f $r/etc/machine-id && ! -s $r/etc/machine-id ]] ||
    fail "golden, run $1: /etc/machine-id is not empty"
  [[ ! -e $r/var/lib/dbus/machine-id ]] || fail "golden, run $1: the dbus machine-id stays"
  [[ ! -e $SCRATCH_STATE/active ]] || fail "golden, run $1: the unit still runs"
}
agent_files "$r/var/lib/tavrune-agent"
image_ids
touch "$SCRATCH_STATE/active"
apply golden "$work" "$golden"

# A data_dir that names a folder holding more than the agent's files: the
# recipe refuses before it stops the agent, and nothing below the scratch
# root changes.
# A data_dir that is a link is judged by the folder it names: here a shared
# folder with another program's logs/ and state/.
for golden_case in "a shared folder" "a configuration in its config folder" \
  "a link to a shared folder"; do
  agent_files "$r/var/lib/tavrune-agent"
  image_ids
  touch "$SCRATCH_STATE/active"
  named=
  if [[ $golden_case == "a shared folder" ]]; then
    shared=$r/var/lib
    mkdir -p "$shared/apt/lists"
    echo "a package list" >"$shared/apt/lists/index"
  elif [[ $golden_case == "a link to a shared folder" ]]; then
    shared=$r/srv/shared
    named=$r/var/lib/tavrune-data
    mkdir -p "$shared/logs" "$shared/state"
    echo "another program's log" >"$shared/logs/other.log"
    echo "another program's state" >"$shared/state/other.db"
    echo "another program's settings" >"$shared/other.conf"
    ln -s "$shared" "$named"
  else
    shared=$r/srv/agent
    agent_files "$shared"
    echo "controller_url: https://controller.example.com" >"$shared/config/agent.yaml"
  fi
  cp "$r/etc/tavrune-agent/agent.yaml" "$work/agent.yaml.kept"
  printf 'controller_url: https://controller.example.com\ndata_dir: %s\n' "${named:-$shared}" \
    >"$r/etc/tavrune-agent/agent.yaml"
  before=$(find "$r" -printf '%p %s %m\n' | sort)
  check_golden_refused() {
    [[ $(find "$r" -printf '%p %s %m\n' | sort) == "$before" ]] ||
      fail "golden ($golden_case), run $1, changed: $(diff <(echo "$before") <(find "$r" -printf '%p %s %m\n' | sort))"
    [[ -e $SCRATCH_STATE/active ]] || fail "golden ($golden_case), run $1: the unit was stopped"
    said golden_refused "$1" "$shared holds more than the agent's files, so nothing was removed"
  }
  apply golden_refused "$work" "$golden" refused
  cp "$work/agent.yaml.kept" "$r/etc/tavrune-agent/agent.yaml"
  rm -rf "$r/var/lib/apt" "$r/var/lib/tavrune-data" "$r/srv"
done

# Without jq, the recipes that read status --json with it end with 1 before
# their first change and say what is missing: nothing below the scratch root
# changes, and systemctl is not called.
snapshot() {
  find "$r" -printf '%p %s %m %T@\n' | sort
  cat "$SCRATCH_STATE/calls"
  ls "$SCRATCH_STATE"
}
unchanged_without_jq() {
  [[ $(snapshot) == "$before" ]] ||
    fail "$1 without jq, run $2, changed: $(diff <(echo "$before") <(snapshot))"
  said "$1_without_jq" "$2" "not installed: jq"
}
check_upgrade_without_jq() { unchanged_without_jq upgrade "$1"; }
check_rollback_without_jq() { unchanged_without_jq rollback "$1"; }
check_golden_without_jq() { unchanged_without_jq golden "$1"; }
agent_files "$r/var/lib/tavrune-agent"
image_ids
touch "$SCRATCH_STATE/active" "$SCRATCH_STATE/calls"
run_path=$no_jq_path
before=$(snapshot)
apply upgrade_without_jq "$work/new" "$upgrade" refused
before=$(snapshot)
apply rollback_without_jq "$work/new" "$rollback" refused
before=$(snapshot)
apply golden_without_jq "$work" "$golden" refused

# The removal and the account need no jq: they run on the host without it.
# The removal: the unit stopped and gone with the programs, the rule and the
# logrotate file; the second run finds nothing to stop.
check_removal() {
  local f
  for f in etc/systemd/system/tavrune-agent.service usr/local/sbin/tavrune-agent \
    usr/local/sbin/check-tavrune-agent etc/sudoers.d/tavrune-agent-health \
    etc/logrotate.d/tavrune-agent; do
    [[ ! -e $r/$f ]] || fail "removal, run $1: /$f is still there"
  done
  [[ ! -e $SCRATCH_STATE/active ]] || fail "removal, run $1: the unit still runs"
  [[ $(tail -n 1 "$work/removal.$1.log") == LoadState=not-found ]] ||
    fail "removal, run $1: it did not end with LoadState=not-found: $(cat "$work/removal.$1.log")"
}
removal=$(recipe "Removal" 1)
[[ -n $removal ]] || fail "docs/linux.md has no removal recipe"
apply removal "$work" "$(below "$r" <<<"$removal")"

# The account, as root only (it gives folders to an account): the page's
# account is the system's "nobody" here, with a machine key the unit keeps
# in a folder of its own, then with the key at its default place, then with
# the data folder a link to another disk; each time over what the agent left
# in the data folder while it ran as root.
check_account() {
  local want=$1 got path
  got=$(find -H "$r/var/lib/tavrune-agent" "$key_dir" ! -user nobody)
  [[ -z $got ]] || fail "account ($key_case), run $want: not the account's: $got"
  [[ -e $key_dir/machine.key ]] || fail "account ($key_case), run $want: the key is gone"
  for path in "$r/var/lib/tavrune-agent" "$key_dir"; do
    got=$(stat -L -c '%a' "$path")
    [[ $got == 700 ]] || fail "account ($key_case), run $want: $path has mode $got"
  done
  got=$(stat -c '%U:%G %a' "$r/etc/tavrune-agent/agent.yaml")
  [[ $got == "root:nogroup 640" ]] || fail "account ($key_case), run $want: agent.yaml is $got"
}
# account_refused <case> <text> <folders>: the recipe ends with another code
# than 0, says why, and changes nothing in the folders.
account_refused() {
  local key_case=$1 want=$2 before out script
  shift 2
  before=$(find "$@" -printf '%p %U:%G %m\n' | sort)
  script=$(below "$r" <<<"$account")
  confined account "$script" || return
  if out=$(cd "$work" && PATH=$run_path bash -c "$script" 2>&1); then
    fail "account ($key_case) ended with 0: $out"
  fi
  [[ $out == *"$want"* ]] || fail "account ($key_case) did not say why: $out"
  [[ $(find "$@" -printf '%p %U:%G %m\n' | sort) == "$before" ]] ||
    fail "account ($key_case) changed: $(diff <(echo "$before") <(find "$@" -printf '%p %U:%G %m\n' | sort))"
}
account=$(recipe "The account" 1)
if [[ -z $account ]]; then
  fail "docs/linux.md has no account recipe"
elif [[ $(id -u) != 0 ]] || ! id -u nobody >/dev/null 2>&1 || ! getent group nogroup >/dev/null; then
  echo "account recipe: skipped (needs root, and the account nobody and group nogroup)"
else
  account=${account//-o tavrune-agent -g tavrune-agent/-o nobody -g nogroup}
  account=${account//tavrune-agent:tavrune-agent/nobody:nogroup}
  account=${account//root:tavrune-agent/root:nogroup}
  account=${account//id -u tavrune-agent/id -u nobody}
  mkdir -p "$r/etc/tavrune-agent"
  printf 'controller_url: https://controller.example.com\n' >"$r/etc/tavrune-agent/agent.yaml"
  for key_case in "a folder of its own" "the default place" "a data folder linked to another disk"; do
    rm -rf "$r/var/lib" "$r/srv"
    data=$r/var/lib/tavrune-agent
    if [[ $key_case == "the default place" ]]; then
      key_dir=$data
      rm -f "$SCRATCH_STATE/environment"
    else
      key_dir=$r/var/lib/tavrune-key
      echo "TAVRUNE_MACHINE_KEY_FILE=$key_dir/machine.key" >"$SCRATCH_STATE/environment"
    fi
    if [[ $key_case == "a data folder linked to another disk" ]]; then
      data=$r/srv/tavrune-agent
      mkdir -p "$data" "$r/var/lib"
      ln -s "$data" "$r/var/lib/tavrune-agent"
    fi
    # What an earlier run as root left.
    mkdir -p "$key_dir" "$data/state" "$data/logs" "$data/apm/storage"
    head -c 32 /dev/urandom >"$key_dir/machine.key"
    chmod 0600 "$key_dir/machine.key"
    echo '{}' >"$data/state/status.json"
    echo '{}' >"$data/state/identity.json"
    echo "a spool" >"$data/state/spool.db"
    echo "a line" >"$data/logs/agent.log"
    apply account "$work" "$(below "$r" <<<"$account")"
  done
  rm -rf "$r/var/lib" "$r/srv"
  # A key beside the configuration: its folder is not given to the account,
  # and the recipe ends with 1, having changed nothing.
  echo "TAVRUNE_MACHINE_KEY_FILE=$r/etc/tavrune-agent/machine.key" >"$SCRATCH_STATE/environment"
  head -c 32 /dev/urandom >"$r/etc/tavrune-agent/machine.key"
  chmod 0755 "$r/etc/tavrune-agent"
  account_refused "beside the configuration" \
    "holds more than the machine key: give the key a folder of its own" "$r/etc/tavrune-agent"
  rm -f "$r/etc/tavrune-agent/machine.key"
  # A key's folder that is a link, which the agent refuses: to a shared
  # folder with another service's key, and the default place when the data
  # folder is a link.
  mkdir -p "$r/srv/keys" "$r/var/lib"
  head -c 32 /dev/urandom >"$r/srv/keys/machine.key"
  echo "another service's key" >"$r/srv/keys/other-service.key"
  chmod 0600 "$r/srv/keys"/*
  ln -s "$r/srv/keys" "$r/var/lib/tavrune-key"
  echo "TAVRUNE_MACHINE_KEY_FILE=$r/var/lib/tavrune-key/machine.key" >"$SCRATCH_STATE/environment"
  account_refused "a key folder linked to a shared folder" \
    "$r/var/lib/tavrune-key, the machine key's folder, is a link" "$r/srv" "$r/var/lib"
  rm -rf "$r/var/lib" "$r/srv" "$SCRATCH_STATE/environment"
  mkdir -p "$r/srv/tavrune-agent/state" "$r/var/lib"
  echo '{}' >"$r/srv/tavrune-agent/state/identity.json"
  ln -s "$r/srv/tavrune-agent" "$r/var/lib/tavrune-agent"
  account_refused "the default place in a data folder that is a link" \
    "$r/var/lib/tavrune-agent, the machine key's folder, is a link" "$r/srv" "$r/var/lib"
  rm -rf "$r/var/lib" "$r/srv"
fi
run_path=$work/bin:$PATH

# check_reloads <what> <unit state>: the unit was reloaded once while it ran,
# never while it was stopped.
check_reloads() {
  local reloads=0 want=0
  [[ -e $SCRATCH_STATE/reloads ]] && reloads=$(wc -l <"$SCRATCH_STATE/reloads")
  [[ $2 == running ]] && want=1
  [[ $reloads == "$want" ]] || fail "$1 with the unit $2 reloaded it $reloads time(s)"
}

# The logrotate rule's postrotate: a reload while the unit runs, nothing and
# success while it is stopped.
postrotate=$(sed -n '/^[[:space:]]*postrotate$/,/^[[:space:]]*endscript$/p' "$rule" | sed '1d;$d')
[[ -n $postrotate ]] || fail "$rule has no postrotate"
for unit_state in running stopped; do
  rm -f "$SCRATCH_STATE/reloads" "$SCRATCH_STATE/active"
  [[ $unit_state == running ]] && touch "$SCRATCH_STATE/active"
  mkdir -p "$r/etc/systemd/system"
  cp "$root/packaging/linux/tavrune-agent.service" "$r/etc/systemd/system/"
  if ! out=$(PATH=$work/bin:$PATH sh -c "$postrotate" 2>&1); then
    fail "postrotate with the unit $unit_state failed: $out"
  fi
  check_reloads postrotate "$unit_state"
done

# logrotate itself with the rule on a scratch log, forced, with the unit
# running and stopped: the log moves to agent.log-<date>-<seconds>, the
# agent's own copy agent.log.1 stays as it was, the unit is reloaded only while
# it runs, and logrotate reports no error.
logs=$r/var/lib/tavrune-agent/logs
below "$r" <"$rule" >"$work/logrotate.conf"
if ! command -v logrotate >/dev/null; then
  echo "logrotate: skipped (not installed; Debian's package logrotate has it)"
elif confined "the logrotate rule" "$(<"$work/logrotate.conf")"; then
  for unit_state in running stopped; do
    rm -rf "$logs" "$SCRATCH_STATE/reloads" "$SCRATCH_STATE/active" "$work/logrotate.state"
    mkdir -p "$logs"
    echo "a line" >"$logs/agent.log"
    echo "the agent's own copy" >"$logs/agent.log.1"
    [[ $unit_state == running ]] && touch "$SCRATCH_STATE/active"
    if ! out=$(PATH=$work/bin:$PATH logrotate -f -s "$work/logrotate.state" "$work/logrotate.conf" 2>&1); then
      fail "logrotate with the unit $unit_state: $out"
    fi
    [[ ! -e $logs/agent.log ]] || fail "logrotate with the unit $unit_state left agent.log in place"
    compgen -G "$logs/agent.log-*" >/dev/null || fail "logrotate with the unit $unit_state made no copy"
    [[ $(cat "$logs/agent.log.1" 2>&1) == "the agent's own copy" ]] ||
      fail "logrotate with the unit $unit_state changed the agent's agent.log.1: $(cd "$logs" && echo *)"
    check_reloads logrotate "$unit_state"
  done
fi

if [[ $failures != 0 ]]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "linux recipes: each applied twice, as the page prints it"
