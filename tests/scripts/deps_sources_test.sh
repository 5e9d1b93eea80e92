#!/usr/bin/env bash
# scripts/build-windows-deps.sh and scripts/build-linux-deps.sh on a fresh
# machine, with apt stand-ins: no source index yet (apt-cache showsrc exits
# 100 until an apt-get update has run after the deb-src entry was written),
# then the index refresh, then the source fetch. Every failing step names
# itself and shows apt's own message.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# Copies of the scripts whose apt configuration lives under $work/etc.
mkdir -p "$work/bin" "$work/etc/apt/sources.list.d"
for f in build-windows-deps.sh build-linux-deps.sh deps-lib.sh; do
  sed "s|/etc/apt|$work/etc/apt|g" "$root/scripts/$f" >"$work/$f"
done

cat >"$work/bin/id" <<'STUB'
#!/usr/bin/env bash
echo 0
STUB
printf '#!/usr/bin/env bash\nexit 0\n' >"$work/bin/x86_64-w64-mingw32-g++-posix"
# Every build tool is installed.
cat >"$work/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
[[ " $* " == *" -f="* || " $* " == *"Status"* ]] && { echo "install ok installed"; exit 0; }
exit 0
STUB
# apt-cache knows the sources only once an update has read the deb-src entry.
cat >"$work/bin/apt-cache" <<'STUB'
#!/usr/bin/env bash
[[ $1 == showsrc ]] || exit 0
if [[ ! -f $STATE/indexed ]]; then
  echo "E: You must put some 'deb-src' URIs in your sources.list" >&2
  exit 100
fi
for p in openssl curl yaml-cpp sqlite3 re2 googletest minizip; do
  [[ $p == "${DROP_SOURCE:-}" ]] && continue
  printf 'Package: %s\nVersion: 1.0-1\n\n' "$p"
done
STUB
# apt-get update reads the deb-src entry (if written); it fails the first
# $FAIL_UPDATES times. apt-get source has no network.
cat >"$work/bin/apt-get" <<'STUB'
#!/usr/bin/env bash
for a in "$@"; do
  case $a in
    update)
      n=$(($(cat "$STATE/updates" 2>/dev/null || echo 0) + 1))
      echo $n >"$STATE/updates"
      if ((n <= ${FAIL_UPDATES:-0})); then
        echo "E: Could not get lock /var/lib/apt/lists/lock (update $n)" >&2
        exit 100
      fi
      [[ -f $SRC_LIST ]] && touch "$STATE/indexed"
      exit 0
      ;;
    source)
      echo "E: stand-in: Failed to fetch $*" >&2
      exit 100
      ;;
  esac
done
exit 0
STUB
chmod +x "$work/bin/"*

cat >"$work/etc/apt/sources.list.d/debian.sources" <<'EOF'
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF

# run <fail updates> [<source left out of the index>]: a fresh machine each
# time, running $script; sets $out and $rc.
run() {
  rm -rf "$work/state" "$work/cache" "$work/scratch" "$work/etc/apt/sources.list.d/tavrune-deb-src.sources"
  mkdir -p "$work/state"
  rc=0
  out=$(PATH="$work/bin:$PATH" STATE="$work/state" FAIL_UPDATES=$1 DROP_SOURCE=${2:-} \
    SRC_LIST="$work/etc/apt/sources.list.d/tavrune-deb-src.sources" \
    TAVRUNE_DEPS_CACHE="$work/cache" TAVRUNE_DEPS_SCRATCH="$work/scratch" \
    bash "$work/$script" 2>&1) || rc=$?
}

check() {
  local name=$1 cond=$2
  if ! eval "$cond"; then
    echo "FAIL: $script: $name: $cond"
    echo "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  fi
}

for script in build-windows-deps.sh build-linux-deps.sh; do
  what="the Windows libraries"
  [[ $script == build-linux-deps.sh ]] && what="the Linux release libraries"

  # A fresh machine: the missing index is refreshed and the build goes on to
  # fetch the sources (which the stand-in cannot: that step names itself).
  run 0
  check "fresh machine" '[[ -f $work/etc/apt/sources.list.d/tavrune-deb-src.sources ]]'
  check "fresh machine" '[[ $out == *"refreshing the package indexes"* ]]'
  check "fresh machine" '[[ $out == *"building $what into"* ]]'
  check "fresh machine" '[[ $out == *"openssl: no source package could be fetched"* ]]'
  check "fresh machine" '[[ $out == *"E: stand-in: Failed to fetch"* ]]'
  check "fresh machine" '((rc == 1))'

  # A failing index refresh is tried once more.
  run 1
  check "one failed update" '(($(cat "$work/state/updates") == 2))'
  check "one failed update" '[[ $out == *"building $what into"* ]]'

  # An index refresh that keeps failing names itself with apt's message.
  run 5
  check "update keeps failing" '((rc == 1))'
  check "update keeps failing" '[[ $out == *"apt-get update failed (exit 100)"* ]]'
  check "update keeps failing" '[[ $out == *"Could not get lock /var/lib/apt/lists/lock (update 2)"* ]]'
  check "update keeps failing" '[[ $out != *"building $what"* ]]'

  # A source package the refreshed index still does not know.
  run 0 re2
  check "source missing after refresh" '((rc == 1))'
  check "source missing after refresh" '[[ $out == *"no source package known for: re2"* ]]'
  check "source missing after refresh" '[[ $out != *"building $what"* ]]'
done

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "Windows and Linux libraries on a fresh machine: all checks passed"
