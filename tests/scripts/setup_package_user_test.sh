#!/usr/bin/env bash
# The built package under Wine: a quiet current-user installation and its
# removal. Each run's log ends "Setup completed successfully.", the uninstall
# entry of the current user's hive is written and deleted again, and the
# install folder is gone afterwards.
#
#   setup_package_user_test.sh <wine-run.sh> <TavruneAgentSetup.exe>
set -uo pipefail

run=$1
setup=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
log=$work/setup.log
winlog="Z:${log//\//\\}"
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tavrune Agent'

fail() {
  echo "FAIL: $*"
  echo "--- setup log"
  cat "$log"
  exit 1
}
last_line() { tail -n 1 "$log" | tr -d '\r'; }
value() { "$run" reg query "$key" /v "$1" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$1 *REG_[A-Z_]* *//p"; }

: >"$log"
"$run" "$setup" /quiet /user "/log=$winlog" || fail "install exited with $?"
[[ $(last_line) == "Setup completed successfully." ]] || fail "install did not complete"
quiet=$(value QuietUninstallString)
[[ $quiet == *'" /uninstall /quiet /user' ]] || fail "uninstall entry: QuietUninstallString is '$quiet'"
location=$(value InstallLocation)
[[ -n $location ]] || fail "uninstall entry: no InstallLocation"
folder=$(winepath -u "$location" 2>/dev/null)
[[ -f $folder/tavrune-agent.exe ]] || fail "no agent in $folder"

: >"$log"
"$run" "$setup" /uninstall /quiet /user "/log=$winlog" || fail "removal exited with $?"
[[ $(last_line) == "Setup completed successfully." ]] || fail "removal did not complete"
if "$run" reg query "$key" >/dev/null 2>&1; then fail "the uninstall entry is still there"; fi
[[ ! -e $folder ]] || fail "the install folder $folder is still there"
echo "ok: installed to $folder and removed"
