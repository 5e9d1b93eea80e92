#!/usr/bin/env bash
# scripts/install-deps.sh with apt stand-ins: a failed apt step shows apt's
# own output, and apt-get update and the install are tried once more; with
# --linux only the Linux release build's packages (no test or benchmark
# libraries) are installed and no Windows libraries are built.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A copy of the script in a tree of its own, with stand-ins for the
# Windows libraries step and the Linux static libcurl step.
mkdir -p "$work/tree/scripts" "$work/bin"
cp "$root/scripts/install-deps.sh" "$work/tree/scripts/"
printf '#!/usr/bin/env bash\necho "windows libraries: cached"\n' >"$work/tree/scripts/build-windows-deps.sh"
# The Linux release libraries are the set-up's business, not install-deps'.
printf '#!/usr/bin/env bash\necho "linux libraries: built"\n' >"$work/tree/scripts/build-linux-deps.sh"

cat >"$work/bin/id" <<'STUB'
#!/usr/bin/env bash
echo 0
STUB
# Nothing is installed yet.
cat >"$work/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
exit 1
STUB
# apt-get fails the first $FAIL_UPDATES updates and $FAIL_INSTALLS installs.
cat >"$work/bin/apt-get" <<'STUB'
#!/usr/bin/env bash
step=$1
[[ $step == -* ]] && step=$2
for a in "$@"; do [[ $a == update || $a == install ]] && step=$a; done
[[ $step == install ]] && echo "$*" >"$STATE/install-args"
count_file="$STATE/$step"
n=$(($(cat "$count_file" 2>/dev/null || echo 0) + 1))
echo $n >"$count_file"
limit=FAIL_UPDATES
[[ $step == install ]] && limit=FAIL_INSTALLS
if ((n <= ${!limit})); then
  echo "E: Could not get lock /var/lib/dpkg/lock-frontend ($step attempt $n)" >&2
  exit 100
fi
echo "apt $step ok"
STUB
chmod +x "$work/bin/"* "$work/tree/scripts/"*.sh

# run <fail updates> <fail installs> [args...]: runs the script, sets $out
# and $rc.
run() {
  rm -rf "$work/state"
  mkdir -p "$work/state"
  rc=0
  out=$(PATH="$work/bin:$PATH" STATE="$work/state" FAIL_UPDATES=$1 FAIL_INSTALLS=$2 \
    TAVRUNE_APT_RETRY_DELAY=0 bash "$work/tree/scripts/install-deps.sh" "${@:3}" 2>&1) || rc=$?
}

check() {
  local name=$1 cond=$2
  if ! eval "$cond"; then
    echo "FAIL: $name: $cond"
    echo "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  fi
}

run 1 0
check "first update fails" '((rc == 0))'
check "first update fails" '[[ $out == *"apt-get update failed (exit 100):"* ]]'
check "first update fails" '[[ $out == *"E: Could not get lock /var/lib/dpkg/lock-frontend (update attempt 1)"* ]]'
check "first update fails" '[[ $out == *"trying apt-get update and the install once more"* ]]'
check "first update fails" '[[ $out == *"windows libraries: cached"* ]]'
check "first update fails" '[[ $out != *"linux libraries"* ]]'

run 0 1
check "first install fails" '((rc == 0))'
check "first install fails" '[[ $out == *"apt-get install failed (exit 100):"* ]]'
check "first install fails" '(($(cat "$work/state/update") == 2))'
check "first install fails" '(($(cat "$work/state/install") == 2))'

run 0 5
check "install keeps failing" '((rc == 100))'
check "install keeps failing" '[[ $out == *"(install attempt 2)"* ]]'
check "install keeps failing" '[[ $out == *"install-deps: giving up (exit 100)"* ]]'
check "install keeps failing" '[[ $out != *"windows libraries"* ]]'

run 0 0
check "nothing fails" '((rc == 0))'
check "nothing fails" '[[ $out != *"failed"* && $out != *"once more"* ]]'
check "nothing fails" '[[ " $(cat "$work/state/install-args") " == *" wine "* ]]'
check "nothing fails" '[[ " $(cat "$work/state/install-args") " == *" libgtest-dev "*" libbenchmark-dev "* ]]'

run 0 0 --linux
check "linux only" '((rc == 0))'
check "linux only" '[[ $out != *"windows libraries"* ]]'
check "linux only" '[[ " $(cat "$work/state/install-args") " == *" libcurl4-openssl-dev "*" libminizip-dev "* ]]'
check "linux only" '[[ " $(cat "$work/state/install-args") " != *" wine "* ]]'
check "linux only" '[[ " $(cat "$work/state/install-args") " != *" g++-mingw-w64-x86-64-posix "* ]]'
check "linux only" '[[ " $(cat "$work/state/install-args") " != *" libgtest-dev "* ]]'
check "linux only" '[[ " $(cat "$work/state/install-args") " != *" libbenchmark-dev "* ]]'

run 0 0 --windows
check "unknown switch" '((rc == 2)) && [[ $out == *"usage: "*"[--linux]"* && ! -e $work/state/update ]]'

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "install-deps retry: all checks passed"
