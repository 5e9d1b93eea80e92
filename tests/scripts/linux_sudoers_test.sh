#!/usr/bin/env bash
# The sudoers rule of packaging/linux: the program it lets the monitoring
# account run is where the Linux page installs the health check, and the
# rule parses (visudo -c, where sudo is installed).
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
rule=$root/packaging/linux/tavrune-agent-health.sudoers

program=$(sed -n 's/^[^#].*NOPASSWD: *\([^ ]*\) "".*/\1/p' "$rule")
if ! grep -q "check-tavrune-agent.sh $program\$" "$root/docs/linux.md"; then
  echo "FAIL: docs/linux.md installs the health check elsewhere than $rule's program (${program:-none})"
  exit 1
fi

visudo=$(command -v visudo || true)
[[ -z $visudo && -x /usr/sbin/visudo ]] && visudo=/usr/sbin/visudo
if [[ -z $visudo ]]; then
  echo "skipped: visudo is not installed (Debian's package sudo has it)"
  exit 77
fi
if ! out=$("$visudo" -c -f "$rule" 2>&1); then
  echo "FAIL: visudo -c -f $rule: $out"
  exit 1
fi
echo "linux sudoers rule: $out"
