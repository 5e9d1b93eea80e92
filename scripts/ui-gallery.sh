#!/usr/bin/env bash
# Pictures and window checks of the dashboard under Wine on a virtual X
# display (Xvfb), with Liberation Sans and Liberation Mono standing in for
# Segoe UI and Consolas:
#
#   scripts/ui-gallery.sh <windows build folder> <output folder>
#
# Writes <state>-<dpi>.png and <state>-<dpi>-layout.png (the layout's
# rectangles) for every example state at 96 and 144 DPI, the tray images,
# and <window>-<dpi>.png for the setup program's windows and the dashboard's
# dialogs, shown for real by their own controllers over a machine where
# nothing changes (<window>-end-<dpi>.png: a scrolling page at its end),
# into the output folder: at 96 DPI on a 1280x1024 screen, then at 144 DPI
# (150%) on a 1366x768 screen, in a second Wine session whose LogPixels is
# 144 (Wine sets the DPI per session, not per window). Then, at 96 DPI,
# starts the real dashboard and checks
# that a second start ends with 0 and shows the first window, that closing
# hides it and that Quit ends the program with 0; and starts the per-user
# runner (the agent against a closed loopback port) and checks that a second
# runner ends with 0 and that the end of the session stops the first one
# with 0. Uses $WINEPREFIX (the
# test command's prefix) when set.
set -euo pipefail

build=${1:?usage: $0 <windows build folder> <output folder>}
out=${2:?usage: $0 <windows build folder> <output folder>}
here=$(cd "$(dirname "$0")" && pwd)
run="$here/wine-run.sh"
gallery="$build/src/dashui/dashui_gallery.exe"
app="$build/cmd/tavrune-agent-app/tavrune-agent-app.exe"
mkdir -p "$out"
out=$(cd "$out" && pwd)

# The virtual display, and a Wine session on it (scripts/with-desktop.sh):
# once at 96 DPI, once at 144 DPI on a small screen.
if [[ -z ${TAVRUNE_DESKTOP:-} ]]; then
  bash "$here/with-desktop.sh" bash "$here/$(basename "$0")" "$build" "$out" || exit $?
  TAVRUNE_GALLERY_DPI=144 TAVRUNE_SCREEN=1366x768x24 \
    exec bash "$here/with-desktop.sh" bash "$here/$(basename "$0")" "$build" "$out"
fi
app_pid=
work=$(mktemp -d)
cleanup() {
  [[ -n $app_pid ]] && kill "$app_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

for pair in "Segoe UI=Liberation Sans" "Consolas=Liberation Mono"; do
  "$run" reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "${pair%%=*}" /d "${pair#*=}" /f \
    >/dev/null
done

fail() {
  echo "ui-gallery: $*" >&2
  exit 1
}

# The session's DPI: Wine reads it from these keys when a program starts.
dpi_keys=('HKLM\System\CurrentControlSet\Hardware Profiles\Current\Software\Fonts'
  'HKCU\Control Panel\Desktop')
set_dpi() {
  local key
  for key in "${dpi_keys[@]}"; do
    "$run" reg add "$key" /v LogPixels /t REG_DWORD /d "$1" /f >/dev/null
  done
}
if [[ ${TAVRUNE_GALLERY_DPI:-96} != 96 ]]; then
  # The prefix goes back to 96 DPI for the tests after this one, whatever
  # happens.
  trap 'set_dpi 96 || true; cleanup' EXIT
  set_dpi "$TAVRUNE_GALLERY_DPI"
  "$run" "$gallery" --windows "Z:$out" ||
    fail "pictures or their checks at $TAVRUNE_GALLERY_DPI DPI failed"
  echo "ui-gallery: pictures at $TAVRUNE_GALLERY_DPI DPI in $out"
  exit 0
fi

"$run" "$gallery" "Z:$out" || fail "pictures or their checks failed"

# The window's modes. A configuration that does not exist still opens the
# window (it shows what it cannot read).
config='Z:/nonexistent/agent.yaml'
"$run" "$app" -start-hidden -config "$config" &
app_pid=$!
"$run" "$gallery" --wait-window || fail "the dashboard window did not appear"
"$run" "$gallery" --hidden || fail "-start-hidden showed the window"
"$run" "$app" -start-hidden -config "$config" || fail "a second hidden start did not end with 0"
"$run" "$gallery" --hidden || fail "a second hidden start showed the window"
"$run" "$app" -config "$config" || fail "a second start did not end with 0"
shown=
for _ in $(seq 50); do
  if "$run" "$gallery" --visible; then shown=1; break; fi
  sleep 0.1
done
[[ -n $shown ]] || fail "a second start did not show the first window"
"$run" "$gallery" --hide || fail "no window to close"
hidden=
for _ in $(seq 50); do
  if "$run" "$gallery" --hidden; then hidden=1; break; fi
  sleep 0.1
done
[[ -n $hidden ]] || fail "closing did not hide the window"
kill -0 "$app_pid" 2>/dev/null || fail "closing the window ended the program"
"$run" "$gallery" --quit || fail "no window to quit"
rc=0
wait "$app_pid" || rc=$?
app_pid=
[[ $rc -eq 0 ]] || fail "Quit ended the dashboard with $rc"

# The runner: one per session; the session's end stops it in order.
cat >"$work/agent.yaml" <<YAML
version: 1
controller_url: http://127.0.0.1:9
data_dir: Z:$work/data
heartbeat_interval_seconds: 30
upload_interval_seconds: 60
collect_interval_seconds: 60
YAML
"$run" "$app" -run-agent -config "Z:$work/agent.yaml" &
app_pid=$!
"$run" "$gallery" --wait-runner || fail "the runner did not start"
kill -0 "$app_pid" 2>/dev/null || fail "the runner ended early"
"$run" "$app" -run-agent -config "Z:$work/agent.yaml" || fail "a second runner did not end with 0"
kill -0 "$app_pid" 2>/dev/null || fail "a second runner ended the first"
"$run" "$gallery" --end-session || fail "the runner did not take the session's end"
rc=0
wait "$app_pid" || rc=$?
app_pid=
[[ $rc -eq 0 ]] || fail "the session's end ended the runner with $rc"
echo "ui-gallery: pictures in $out; modes checked"
