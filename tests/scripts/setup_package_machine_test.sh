#!/usr/bin/env bash
# The built package under Wine for all users: a quiet installation with the
# agent service, a second run of the package (the upgrade) while the service
# runs, which also removes what killed runs left beside the install folder,
# a run after one cut off in the folder swap (programs and service back),
# a run after the service ran since a cut-off run and was stopped (stays
# stopped), a run killed right after it stopped the service and the re-run
# (the service runs again),
# runs whose log names the agent's own files or the install folder by
# another spelling (refused), the removal through the installed uninstaller,
# a removal with /purge whose log lies in the data folder (refused), a
# removal with /purge, and the agent's own update setup after it (changes
# nothing).
# Wine's own service manager runs the service.
#
#   setup_package_machine_test.sh <wine-run.sh> <TavruneAgentSetup.exe> \
#       <TavruneAgentSetupWineTest.exe> <service-probe.exe> <version>
#
# Wine keeps no owner on files: every folder reads as owned by the running
# account. The deliverable refuses such a folder as the parent of the data
# folder, and the first step checks that it does so without leaving
# anything behind; the rest runs the Wine test build of the same package,
# which trusts the running account too.
#
# It works in the shared test prefix (the test runs alone) and leaves no
# service, install folder, data folder or uninstall entry behind.
set -uo pipefail

run=$1
deliverable=$2
setup=$3
probe=$4
version=$5
work=$(mktemp -d)
log=$work/setup.log
winlog="Z:${log//\//\\}"
service=TavruneAgent
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tavrune Agent'
session_key='HKLM\System\CurrentControlSet\Control\Session Manager'
install_win='C:\Program Files\Tavrune\Agent'
data_win='C:\ProgramData\Tavrune\Agent'
config_win="$data_win\\config\\agent.yaml"
uninstaller_win="$install_win\\TavruneAgentSetup.exe"
# Nothing listens there: the agent needs no controller for what is checked.
controller=http://127.0.0.1:9

unix_path() { winepath -u "$1" 2>/dev/null | tr -d '\r'; }
install_dir=$(unix_path "$install_win")
install_parent=$(dirname "$install_dir")
data_dir=$(unix_path "$data_win")
# A link beside the install folder that leads into it (Wine shows a link
# on the host as a junction).
link_win='C:\tavrune-test-link'
link=$(unix_path "$link_win")
start_menu=$(unix_path 'C:\ProgramData\Microsoft\Windows\Start Menu\Programs')
temp_dir=$(unix_path "$("$run" cmd /c echo %TEMP% | tr -d '\r')")
[[ -n $install_dir && -n $data_dir && -n $start_menu && -d $temp_dir ]] || {
  echo "FAIL: winepath gave no folders"
  exit 1
}

# Parent folders that this test makes go again at the end.
made_parents=()
for d in "$install_parent" "$(dirname "$data_dir")"; do
  [[ -e $d ]] || made_parents+=("$d")
done

cleanup() {
  rm -f "$link"
  if [[ -e $install_dir || -e $data_dir ]] || "$run" "$probe" "$service" >/dev/null 2>&1; then
    "$run" "$setup" /uninstall /quiet /machine /purge >/dev/null 2>&1
  fi
  # What waits for a restart goes now; the prefix lives on.
  rm -rf "$install_parent"/.tavrune-removed-*
  for d in "${made_parents[@]}"; do rmdir "$d" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  echo "--- setup log"
  cat "$log"
  echo "--- service"
  "$run" "$probe" "$service"
  exit 1
}
last_line() { tail -n 1 "$log" | tr -d '\r'; }
value() { "$run" reg query "$key" /v "$1" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$1 *REG_[A-Z_]* *//p"; }
# probe_field <name>: one value of what the service manager reports.
probe_field() { "$run" "$probe" "$service" 2>/dev/null | tr -d '\r' | sed -n "s/^$1=//p"; }
# wait_for <seconds> <command...>: polls every half second.
wait_for() {
  local limit=$(($1 * 2))
  shift
  for ((i = 0; i < limit; i++)); do
    "$@" && return 0
    sleep 0.5
  done
  return 1
}
# (Wine spells the folder "StartUp".)
startup_shortcut() { find "$start_menu" -maxdepth 2 -ipath "$start_menu/startup/tavrune agent.lnk"; }
beside_install() { ls -A "$install_parent" 2>/dev/null; }
running() { [[ $(probe_field state) == 4 ]]; }
stopped() { [[ $(probe_field state) == 1 ]]; }
has_identity() { [[ -s $data_dir/state/identity.json ]]; }
agent_uid() { sed -n 's/.*"agent_uid": *"\([^"]*\)".*/\1/p' "$data_dir/state/identity.json"; }

if "$run" "$probe" "$service" >/dev/null 2>&1 || [[ -e $install_dir ]]; then
  echo "FAIL: an all-users installation is there before the test"
  exit 1
fi

# The deliverable: refused before anything is written under ProgramData,
# after the service check; the rollback leaves no installation.
: >"$log"
"$run" "$deliverable" /quiet /machine "CONTROLLER_URL=$controller" "/log=$winlog"
rc=$?
[[ $rc == $((1603 % 256)) ]] || fail "the deliverable exited with $rc, not 1603"
refusal='Setup failed: secure machine data directory: validate machine data parent'
[[ $(last_line) == "$refusal "*"folder is not owned by an administrator"* ]] ||
  fail "the deliverable did not refuse the data folder's parent"
"$run" "$probe" "$service" >/dev/null 2>&1
[[ $? == 3 ]] || fail "the refused installation left a service"
[[ ! -e $install_dir && ! -e $data_dir ]] || fail "the refused installation left folders"
[[ -z $(beside_install) ]] || fail "the refused installation left $(beside_install)"
if "$run" reg query "$key" >/dev/null 2>&1; then fail "the refused installation left an entry"; fi

# The installation.
: >"$log"
"$run" "$setup" /quiet /machine "CONTROLLER_URL=$controller" "/log=$winlog" ||
  fail "install exited with $?"
[[ $(last_line) == "Setup completed successfully." ]] || fail "install did not complete"
# (Staged under their lower-case names; Windows finds them by any case.)
for f in tavrune-agent.exe tavrune-agent-app.exe TavruneAgentSetup.exe tavrune-agentctl.cmd; do
  [[ -n $(find "$install_dir" -maxdepth 1 -type f -iname "$f") ]] || fail "no $f in $install_dir"
done
# The agent's command line: its quoted path in the install folder, the
# installed configuration; started automatically as Local System.
want_command="\"$install_win\\tavrune-agent.exe\" service --config $config_win"
[[ $(probe_field binary_path) == "$want_command" ]] ||
  fail "service command line is '$(probe_field binary_path)', not '$want_command'"
[[ $(probe_field start_type) == 2 ]] || fail "service start type is not automatic"
[[ $(probe_field account) == LocalSystem ]] || fail "service account is '$(probe_field account)'"
[[ $(probe_field display_name) == "Tavrune Agent" ]] || fail "service display name"
wait_for 60 running || fail "the service is not running"
grep -q "^controller_url: $controller" "$data_dir/config/agent.yaml" ||
  fail "agent.yaml: $(cat "$data_dir/config/agent.yaml" 2>&1)"
wait_for 60 has_identity || fail "the running agent wrote no identity file"
uid=$(agent_uid)
[[ -n $uid ]] || fail "identity file without agent_uid: $(cat "$data_dir/state/identity.json")"
pid=$(probe_field process_id)
before=$(beside_install)
# What runs killed after staging and after the swap left: the upgrade
# removes it.
for d in .tavrune-agent-stage-0123456789abcdef0123456789abcdef \
  .tavrune-agent-stage-fedcba9876543210fedcba9876543210.previous; do
  mkdir -p "$install_parent/$d" && echo MZ >"$install_parent/$d/tavrune-agent.exe"
done

# Apps and Features opens the uninstall window (it asks for elevation);
# deployment tools remove silently.
want_uninstall="\"$uninstaller_win\" /uninstall /machine"
want_quiet="\"$uninstaller_win\" /uninstall /quiet /machine"
for pair in "DisplayName|Tavrune Agent" "DisplayVersion|$version" "InstallScope|machine" \
  "InstallLocation|$install_win" "DisplayIcon|$install_win\\tavrune-agent-app.exe" \
  "UninstallString|$want_uninstall" "QuietUninstallString|$want_quiet" \
  "NoModify|0x1" "NoRepair|0x1"; do
  name=${pair%%|*}
  [[ $(value "$name") == "${pair#*|}" ]] || fail "uninstall entry: $name is '$(value "$name")'"
done
[[ -n $(value EstimatedSize) && -n $(value Publisher) ]] ||
  fail "uninstall entry: no EstimatedSize or Publisher"
[[ -f "$start_menu/Tavrune Agent/Tavrune Agent Dashboard.lnk" ]] || fail "no Start Menu shortcut"
[[ -n $(startup_shortcut) ]] || fail "no Startup shortcut"

# The upgrade: the same package again while the service runs. The service
# is stopped for the new files and runs again afterwards, a new process
# with the same identity.
: >"$log"
"$run" "$setup" /quiet /machine "CONTROLLER_URL=$controller" "/log=$winlog" ||
  fail "upgrade exited with $?"
[[ $(last_line) == "Setup completed successfully." ]] || fail "upgrade did not complete"
running || fail "the service is not running after the upgrade"
[[ $(probe_field process_id) != "$pid" ]] || fail "the service was not restarted by the upgrade"
[[ $(probe_field binary_path) == "$want_command" && $(probe_field start_type) == 2 ]] ||
  fail "upgrade changed the command line or the start type"
[[ $(agent_uid) == "$uid" ]] || fail "identity changed: $(cat "$data_dir/state/identity.json")"
[[ $(beside_install) == "$before" ]] ||
  fail "the upgrade left beside the install folder: $(beside_install)"

# A run cut off between the swap's two renames (a power cut, a kill): the
# service stopped, its state recorded, the install folder moved aside and
# the new one still staged. The documented recovery, the setup run again,
# puts the programs back first and starts the service again.
cut=.tavrune-agent-stage-00112233445566778899aabbccddeeff
"$run" net stop "$service" >/dev/null 2>&1
wait_for 60 stopped || fail "net stop did not stop the service"
printf 'state=4\nstage=%s\n' "$cut" >"$install_parent/.tavrune-agent-setup-service"
mv "$install_dir" "$install_parent/$cut.previous"
mkdir -p "$install_parent/$cut" && echo MZ >"$install_parent/$cut/tavrune-agent.exe"
: >"$log"
"$run" "$setup" /quiet /machine "/log=$winlog" || fail "the run after a cut-off one exited with $?"
[[ $(last_line) == "Setup completed successfully." ]] || fail "the run after a cut-off one failed"
grep -q "Recovered the installation that an interrupted setup run had moved aside" "$log" ||
  fail "the log does not say what was recovered: $(cat "$log")"
grep -q "it returns to its state before that run: running" "$log" ||
  fail "the log does not say the service returns to running: $(cat "$log")"
wait_for 60 running || fail "the service is not running after the recovery"
[[ $(agent_uid) == "$uid" ]] || fail "identity changed: $(cat "$data_dir/state/identity.json")"
[[ $(beside_install) == "$before" ]] ||
  fail "the recovery left beside the install folder: $(beside_install)"

# A run cut off after it had stopped the service leaves its record; then
# the service starts again (as at the next boot) and removes that record.
# An administrator stops the service and runs the package: the service
# stays stopped, and no reason from the cut-off run is logged.
record=$install_parent/.tavrune-agent-setup-service
"$run" net stop "$service" >/dev/null 2>&1
wait_for 60 stopped || fail "net stop did not stop the service"
printf 'state=4\nstage=%s\n' "$cut" >"$record"
"$run" net start "$service" >/dev/null 2>&1
wait_for 60 running || fail "net start did not start the service"
[[ ! -e $record ]] || fail "the service kept the record of the cut-off run: $(cat "$record")"
"$run" net stop "$service" >/dev/null 2>&1
wait_for 60 stopped || fail "net stop did not stop the service"
: >"$log"
"$run" "$setup" /quiet /machine "/log=$winlog" ||
  fail "the run after the administrator's stop exited with $?"
[[ $(last_line) == "Setup completed successfully." ]] ||
  fail "the run after the administrator's stop failed"
stopped || fail "the run started the service that an administrator had stopped"
if grep -q "interrupted setup run" "$log"; then
  fail "the log names an interrupted setup run: $(cat "$log")"
fi
"$run" net start "$service" >/dev/null 2>&1
wait_for 60 running || fail "net start did not start the service"
[[ $(beside_install) == "$before" ]] ||
  fail "the run after the administrator's stop left beside the install folder: $(beside_install)"

# A run killed right after it stopped the service (a distribution tool's
# time limit): the service's process is held, so the run waits in its stop
# with its record written; it is killed there, and the service's process,
# let go, stops as the run asked. The documented re-run of the package
# returns the service to running: the killed run's record names its boot
# (by the boot time: Wine keeps no boot identifier).
"$run" "$probe" "$service" suspend >/dev/null || fail "could not suspend the service's process"
: >"$log"
"$run" "$setup" /quiet /machine "/log=$winlog" >/dev/null 2>&1 &
cut_run=$!
wait_for 60 test -e "$record" || fail "the run wrote no record before it stopped the service"
# (The program under Wine is the wrapper's child.)
cut_pid=$(pgrep -P "$cut_run")
[[ -n $cut_pid ]] && kill -KILL $cut_pid
wait "$cut_run" 2>/dev/null
"$run" "$probe" "$service" resume >/dev/null || fail "could not resume the service's process"
if ! wait_for 20 stopped; then
  "$run" net stop "$service" >/dev/null 2>&1
  wait_for 60 stopped || fail "the service did not stop"
fi
[[ -d $install_dir ]] || fail "the run was killed after it moved the install folder aside"
grep -q '^booted=[0-9]' "$record" || fail "the killed run's record names no boot: $(cat "$record")"
: >"$log"
"$run" "$setup" /quiet /machine "/log=$winlog" || fail "the re-run after a killed run exited with $?"
[[ $(last_line) == "Setup completed successfully." ]] || fail "the re-run after a killed run failed"
grep -q "it returns to its state before that run: running" "$log" ||
  fail "the log does not say the service returns to running: $(cat "$log")"
wait_for 60 running || fail "the service is not running after the re-run"
[[ ! -e $record ]] || fail "the re-run left the record: $(cat "$record")"
[[ $(beside_install) == "$before" ]] ||
  fail "the re-run after a killed run left beside the install folder: $(beside_install)"

# A log among the agent's own files would take the setup's lines and break
# them: an upgrade and a removal that name one are refused before the log
# is opened; the files stay as they were and the service runs on.
cp "$data_dir/config/agent.yaml" "$work/agent.yaml"
cp "$data_dir/state/identity.json" "$work/identity.json"
for mode in install uninstall; do
  for file in 'config\agent.yaml' 'state\identity.json'; do
    args=(/quiet /machine)
    [[ $mode == uninstall ]] && args=(/uninstall /quiet /machine)
    out=$("$run" "$setup" "${args[@]}" "/log=$data_win\\$file" 2>&1)
    rc=$?
    [[ $rc == $((1603 % 256)) ]] || fail "$mode with a log naming $file exited with $rc, not 1603: $out"
    [[ $out == *"setup log "*" lies in the data folder "*", which holds the agent's configuration and state; write the log in its logs folder "*" or outside the data folder"* ]] ||
      fail "$mode with a log naming $file did not say why: $out"
  done
done
cmp -s "$work/agent.yaml" "$data_dir/config/agent.yaml" ||
  fail "a refused run changed agent.yaml: $(cat "$data_dir/config/agent.yaml")"
cmp -s "$work/identity.json" "$data_dir/state/identity.json" ||
  fail "a refused run changed identity.json: $(cat "$data_dir/state/identity.json")"
running || fail "a run refused for its log stopped the service"

# Other spellings of the install folder name it too: a removal that would
# log there is refused before it stops the service. (Wine opens no
# administrative shares and makes no short names that a script can read:
# the unit tests cover those.)
ln -sfn "$install_dir" "$link"
for spelt in "\\\\?\\$install_win\\uninstall.log" "$install_win.\\uninstall.log" \
  "$link_win\\uninstall.log"; do
  rm -f "$install_dir/uninstall.log"
  "$run" "$setup" /uninstall /quiet /machine "/log=$spelt" >/dev/null 2>&1
  rc=$?
  [[ $rc == $((1603 % 256)) ]] || fail "a removal logging to $spelt exited with $rc, not 1603"
  [[ $(tail -n 1 "$install_dir/uninstall.log" | tr -d '\r') == "Setup failed: setup log "*" lies in the install folder "*", which this removal deletes; write the log outside it" ]] ||
    fail "the removal logging to $spelt did not say why: $(cat "$install_dir/uninstall.log" 2>&1)"
  running || fail "the removal logging to $spelt stopped the service"
done
rm -f "$install_dir/uninstall.log" "$link"

# The removal through the installed uninstaller (it runs from a temporary
# copy): service, files, shortcuts and entry go, the data stays. The
# installed uninstaller is the deliverable, to which no folder under Wine
# belongs to administrators: it leaves the data folder alone (no
# instrumentation rollback), keeps what instrumented applications load, and
# ends with 1603 saying so.
: >"$log"
"$run" "$uninstaller_win" /uninstall /quiet /machine "/log=$winlog"
rc=$?
[[ $rc == $((1603 % 256)) ]] || fail "the removal exited with $rc, not 1603"
[[ $(last_line) == "Setup failed: temporary uninstaller failed: exit status 1603: "* ]] ||
  fail "the removal did not end saying what it left alone"
grep -q "^Setup failed: uninstall incomplete: left \"$(sed 's/\\/\\\\\\\\/g' <<<"$data_win")\" alone" "$log" ||
  fail "the copy's last line does not name the data folder it left alone"
# The copy's final line, then its parent's.
[[ $(grep -c "^Setup failed: " "$log") == 2 ]] ||
  fail "the installed uninstaller did not hand the removal to a temporary copy"
# Only the instrumentation payloads may stay in the install folder.
kept=$(find "$install_dir" -mindepth 1 -not -ipath "$install_dir/apm" \
  -not -ipath "$install_dir/apm/instrumentation" -not -ipath "$install_dir/apm/instrumentation/*" \
  -not -name '.tavrune-removed-*' 2>/dev/null)
[[ -z $kept ]] || fail "the removal kept more than the instrumentation payloads: $kept"
rm -rf "$install_dir"
[[ -z $(find "$temp_dir" -maxdepth 1 -name 'TavruneAgentSetup-*') ]] ||
  fail "the temporary copy is still in $temp_dir"
"$run" "$probe" "$service" >/dev/null 2>&1
[[ $? == 3 ]] || fail "the service is still there"
[[ ! -e $install_dir ]] || fail "the install folder is still there"
# The running uninstaller's own file cannot go while it waits for its
# copy: what is left of the folder is moved aside and deleted at restart.
pending=$("$run" reg query "$session_key" /v PendingFileRenameOperations 2>/dev/null | tr -d '\r')
for aside in "$install_parent"/.tavrune-removed-*; do
  [[ -e $aside ]] || continue
  others=$(find "$aside" -type f ! -iname TavruneAgentSetup.exe)
  [[ -z $others ]] || fail "the removal left more than the uninstaller: $others"
  grep -qF "\\Tavrune\\${aside##*/}" <<<"$pending" ||
    fail "$aside is left and not scheduled for deletion at restart ($pending)"
done
if "$run" reg query "$key" >/dev/null 2>&1; then fail "the uninstall entry is still there"; fi
[[ ! -e "$start_menu/Tavrune Agent" ]] || fail "the Start Menu folder is still there"
[[ -z $(startup_shortcut) ]] || fail "the Startup shortcut is still there"
[[ -f $data_dir/config/agent.yaml && $(agent_uid) == "$uid" ]] ||
  fail "the removal without /purge did not keep the data folder"

# A log in the folder that /purge deletes would go with it: the removal is
# refused before it changes anything, and the log stays to be read.
mkdir -p "$data_dir/logs"
kept_log=$data_dir/logs/setup.log
"$run" "$setup" /uninstall /quiet /machine /purge "/log=C:\\PROGRAMDATA\\Tavrune\\Agent\\logs\\setup.log"
rc=$?
[[ $rc == $((1603 % 256)) ]] || fail "a purge that logs into the data folder exited with $rc, not 1603"
[[ $(tail -n 1 "$kept_log" | tr -d '\r') == "Setup failed: setup log "*" lies in the data folder "*", which /purge deletes; write the log outside it" ]] ||
  fail "the refused purge did not say why: $(cat "$kept_log" 2>&1)"
[[ -f $data_dir/config/agent.yaml ]] || fail "the refused purge removed the data folder"

# A second removal with /purge: nothing installed any more, the data goes.
: >"$log"
"$run" "$setup" /uninstall /quiet /machine /purge "/log=$winlog" || fail "purge exited with $?"
[[ $(last_line) == "Setup completed successfully." ]] || fail "purge did not complete"
[[ ! -e $data_dir ]] || fail "the data folder is still there after /purge"

# The setup that an agent starts for its update installs only over an
# installation that is there: once the removal has run, it changes nothing.
: >"$log"
"$run" "$setup" /quiet /machine /norestart /agent-update "/log=$winlog"
rc=$?
[[ $rc == $((1603 % 256)) ]] || fail "the agent's update after the removal exited with $rc, not 1603"
[[ $(last_line) == "Setup failed: the agent's update found no installation to update: "*" is missing (the agent was removed while this update waited); nothing was changed" ]] ||
  fail "the agent's update after the removal did not say why"
"$run" "$probe" "$service" >/dev/null 2>&1
[[ $? == 3 ]] || fail "the agent's update after the removal made a service"
[[ ! -e $install_dir && ! -e $data_dir ]] || fail "the agent's update after the removal made folders"
[[ -z $(find "$install_parent" -maxdepth 1 -name '.tavrune-agent-stage-*' 2>/dev/null) ]] ||
  fail "the agent's update after the removal staged a payload"
if "$run" reg query "$key" >/dev/null 2>&1; then fail "the agent's update made an uninstall entry"; fi
echo "ok: installed, upgraded over the running service and removed ($install_win)"
