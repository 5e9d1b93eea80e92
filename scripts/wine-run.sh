#!/usr/bin/env bash
# Runs one Windows program under Wine: the CMake emulator of the Windows build
# (cmake/toolchain-mingw64.cmake), so ctest starts every test binary here.
#
#   scripts/wine-run.sh program.exe [args...]
#
# Uses $WINEPREFIX when set (scripts/test.sh makes a fresh one per run);
# otherwise Wine's default prefix. The program's exit code is returned.
set -euo pipefail

if [[ $# -lt 1 ]]; then
  echo "usage: $0 program.exe [args...]" >&2
  exit 2
fi

export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko install prompts, and no menu entries on the host for
# shortcuts that tests write (winemenubuilder).
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml=;winemenubuilder.exe=d"}

# Debian keeps the 64-bit loader out of PATH; calling it directly saves the
# wrapper script's start-up.
if [[ -x /usr/lib/wine/wine64 ]]; then
  wine=/usr/lib/wine/wine64
  export WINELOADER=${WINELOADER:-$wine}
elif command -v wine64 >/dev/null 2>&1; then
  wine=wine64
else
  wine=wine
fi
# The program's output goes through a file, not straight to our caller's
# pipe: Wine starts helper processes (a headless conhost for a console child)
# that inherit the standard handles and outlive the program, and ctest would
# wait for them to close the pipe.
out=$(mktemp)
trap 'rm -f "$out"' EXIT
rc=0
"$wine" "$@" >"$out" 2>&1 </dev/null || rc=$?
cat "$out"
exit "$rc"
