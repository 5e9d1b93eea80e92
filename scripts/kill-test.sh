#!/usr/bin/env bash
# The kill test of the spool and uploader: a child enqueues and drains to a
# fake controller and is killed with SIGKILL, TAVRUNE_KILL_ROUNDS times
# (default 1000); see tests/reliability/spool_kill_main.cpp.
#
#   scripts/kill-test.sh [build dir]     (default build/linux, already built)
#
# The spool lives in TAVRUNE_KILL_TMPDIR (default /dev/shm when writable):
# a killed process loses nothing the kernel already holds, so memory-backed
# files test the same thing as a disk, without the disk's flush time.
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=${1:-$ROOT/build/linux}
rounds=${TAVRUNE_KILL_ROUNDS:-1000}
prog=$dir/tests/reliability/spool-kill
if [[ ! -x $prog ]]; then
  echo "kill-test: $prog is not built" >&2
  exit 1
fi
tmp=${TAVRUNE_KILL_TMPDIR:-}
if [[ -z $tmp && -d /dev/shm && -w /dev/shm ]]; then
  tmp=/dev/shm
fi
[[ -n $tmp ]] && export TMPDIR=$tmp
start=$(date +%s.%N)
"$prog" "$rounds"
rc=$?
echo "kill-test: $rounds kills, exit $rc, $(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN{printf "%.1f", e-s}') s"
exit $rc
