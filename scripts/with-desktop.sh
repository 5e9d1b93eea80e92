#!/usr/bin/env bash
# Runs a command with a virtual X display (Xvfb) for Wine's windows:
#
#   scripts/with-desktop.sh command [args...]
#
# Wine's session in $WINEPREFIX may have started without a display (the
# console tests need none), and its desktop then has no window driver: the
# script ends it so that the command's programs start one on the virtual
# display, and ends that one again (restarting the persistent server the
# test run keeps) before the display goes away. Tests that use it run
# serially. The command's exit code is returned. TAVRUNE_SCREEN sets the
# screen's size and depth (default 1280x1024x24).
set -euo pipefail

[[ $# -ge 1 ]] || { echo "usage: $0 command [args...]" >&2; exit 2; }

display=
for n in $(seq 90 140); do
  if [[ ! -e /tmp/.X$n-lock && ! -e /tmp/.X11-unix/X$n ]]; then
    display=$n
    break
  fi
done
[[ -n $display ]] || { echo "no free X display" >&2; exit 1; }
Xvfb ":$display" -screen 0 "${TAVRUNE_SCREEN:-1280x1024x24}" -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
if [[ -x /usr/lib/wine/wineserver64 ]]; then
  wineserver=/usr/lib/wine/wineserver64
else
  wineserver=wineserver
fi
"$wineserver" -k 2>/dev/null || true
"$wineserver" -w 2>/dev/null || true
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
  (unset DISPLAY && "$wineserver" -p 2>/dev/null) || true
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT
export DISPLAY=":$display"
# Tells the command that it runs on the virtual display.
export TAVRUNE_DESKTOP=1
for _ in $(seq 50); do
  [[ -e /tmp/.X11-unix/X$display ]] && break
  sleep 0.1
done
rc=0
"$@" || rc=$?
exit "$rc"
