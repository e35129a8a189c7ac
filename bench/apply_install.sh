#!/usr/bin/env bash
# apply-install of a prepared 300 MiB, 5,000-file bundle, side by side in one run with
# what the standard tools need for the same work:
#   B2: `cp -a` of the candidate beside the installed application and one
#       `find | xargs openssl dgst -sha256` pass over the copy;
#   US: what a user would do by hand: B2, then `mv I I.old; mv copy I; rm -rf I.old;
#       rm -rf S`.
# Three figures of ours, each the median over RUNS runs:
#   start -> relaunch, parent exited: from the start of apply-install, whose parent has
#       already gone, until it starts the launcher; against B2;
#   parent's exit -> relaunch: apply-install starts with its parent alive, and the parent
#       is killed once apply-install is in its wait (its main thread blocked in the
#       pidfd poll or in the probe's sleep, read from /proc/PID/syscall, so the moment
#       holds whatever the checks before the wait cost); from the kill until the
#       launcher starts; against B2;
#   the whole run, parent exited, until apply-install has exited; against US.
# The relaunch is timed by a launcher of the benchmark's own in the private
# installation, which only writes the time it was started. Each round runs our three
# and the two references in alternating order, every one on fresh copies of the staged
# update and the installed application, written back to disk first. Also the peak
# memory of apply-install.
# Usage: bench/apply_install.sh BUILD_DIR [RUNS]
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR [RUNS]}" && pwd)
runs=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
pki=$work/pki
. "$(dirname "${BASH_SOURCE[0]}")/release_fixture.sh"
. "$(dirname "${BASH_SOURCE[0]}")/timing.sh"

echo "making the bundles, the staged update and its preparation in $work..." >&2
make_installation "$build"
relaunched=$work/relaunched
printf '#!/bin/sh\ndate +%%s.%%N > %s\n' "$relaunched" > "$prefix/libexec/lumenweaver/open"
mkdir -p "$work/Applications" "$work/release"
make_bundle "$work/Applications/Lumenweaver.app" 2.3.0 300
make_bundle "$work/release/Lumenweaver.app" 2.4.0 317
stage_release "$work/release/Lumenweaver.app"
installed=$work/Applications/Lumenweaver.app
"$prefix/bin/LumenweaverUpdater" prepare-install --public-key "$key" \
  --app-identifier "$identifier" --current-version 2.3.0 --current-build 300 \
  --staged-directory "$staged" --installed-app "$installed" > "$work/answer"
preparation=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["preparationDirectoryPath"])' "$work/answer")
# Pristine copies to start every run from: apply-install consumes S and replaces I.
cp -a "$staged" "$work/pristine-staged"
cp -a "$installed" "$work/pristine-installed"
result=$work/staging/last-install-result.json

minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f\n", a - b }'; }

applying() {  # PARENT_PID: the apply-install command
  applying=("$prefix/bin/LumenweaverUpdater" apply-install --public-key "$key"
    --app-identifier "$identifier" --current-version 2.3.0 --current-build 300
    --staged-directory "$staged" --preparation-directory "$preparation"
    --installed-app "$installed" --parent-pid "$1" --result-file "$result")
}
apply() {  # PARENT_PID; run in the background, the updater takes the subshell's pid
  rm -f "$relaunched" "$result"
  applying "$1"
  exec "${applying[@]}"
}
succeeded() {  # the run's answer file; the launcher's time must be there too
  # The launcher is started detached, not waited for: give it a moment to write.
  for _ in $(seq 500); do [ -s "$relaunched" ] && break; sleep 0.01; done
  [ ! -s "$1" ] && grep -q '"succeeded":true' "$result" && [ -s "$relaunched" ] ||
    { cat "$1" "$result" >&2; echo "apply-install did not succeed" >&2; exit 1; }
}

# The parent has exited and been reaped before the start. Prints "to-relaunch whole".
ours_exited() {
  true & local parent=$!
  wait "$parent"
  local start whole
  start=$EPOCHREALTIME
  (apply "$parent") > "$work/answer"
  whole=$(elapsed "$start")
  succeeded "$work/answer"
  echo "$(minus "$(cat "$relaunched")" "$start") $whole"
}

# Whether the main thread of PID is blocked in the wait for its parent: ppoll (the
# pidfd), or clock_nanosleep / nanosleep (the probe's sleep). The tool runner waits in
# poll, the hashing in futex: neither is taken for the wait.
# Read by the shell itself, the updater's parent: ptrace rules (Yama) let an ancestor
# read it where another process of the same user may not.
in_wait() {
  local call rest
  { read -r call rest < "/proc/$1/syscall"; } 2>/dev/null || return 1
  case " $wait_calls " in *" $call "*) return 0 ;; *) return 1 ;; esac
}
case $(uname -m) in  # ppoll, clock_nanosleep, nanosleep
  x86_64) wait_calls="271 230 35" ;;
  aarch64) wait_calls="73 115 101" ;;
  *) echo "no syscall numbers for $(uname -m)" >&2; exit 1 ;;
esac

# The parent is alive at the start and killed once apply-install waits for it. Prints
# the time from the kill to the relaunch.
ours_live() {
  sleep 600 & local parent=$!
  apply "$parent" > "$work/answer" &
  local updater=$! killed seen=0
  # Twice in a row, 2 ms apart: a sleep of the probe loop, not a passing call.
  while [ "$seen" -lt 2 ]; do
    if ! kill -0 "$updater" 2>/dev/null; then break; fi
    if in_wait "$updater"; then seen=$((seen + 1)); else seen=0; fi
    sleep 0.002
  done
  killed=$EPOCHREALTIME
  kill -KILL "$parent"
  wait "$parent" 2>/dev/null || true
  wait "$updater" || true
  succeeded "$work/answer"
  minus "$(cat "$relaunched")" "$killed"
}

b2() {
  cp -a "$preparation/Lumenweaver.app" "$work/Applications/copy.app"
  find "$work/Applications/copy.app" -type f -print0 | xargs -0 openssl dgst -sha256 >/dev/null
}
us() {
  b2
  mv "$installed" "$work/Applications/Lumenweaver.app.old"
  mv "$work/Applications/copy.app" "$installed"
  rm -rf "$work/Applications/Lumenweaver.app.old"
  rm -rf "$staged"
}
reset() {  # back to the prepared state, outside the timed part
  rm -rf "$staged" "$installed" "$work/Applications/copy.app" "$work/Applications/Lumenweaver.app.old"
  cp -a "$work/pristine-staged" "$staged"
  cp -a "$work/pristine-installed" "$installed"
  sync  # no write-back of the reset left to compete with the timed run
}

sleep 0.3 & probe=$!
sleep 0.1
{ read -r _ < "/proc/$probe/syscall"; } 2>/dev/null ||
  { echo "needs to read /proc/PID/syscall of its children" >&2; exit 1; }
wait "$probe"
ours_exited >/dev/null; reset; b2; reset  # warm the page cache
relaunch=() whole=() exit_relaunch=() b2s=() uss=()
round() {
  local figures
  case $1 in
    ours) figures=$(ours_exited); reset
          relaunch+=("${figures% *}") whole+=("${figures#* }")
          exit_relaunch+=("$(ours_live)"); reset ;;
    theirs) b2s+=("$(seconds b2)"); reset
            uss+=("$(seconds us)"); reset ;;
  esac
}
alternate "$runs" "round ours" "round theirs"
m_relaunch=$(median "${relaunch[@]}")
m_whole=$(median "${whole[@]}")
m_exit=$(median "${exit_relaunch[@]}")
m_b2=$(median "${b2s[@]}")
m_us=$(median "${uss[@]}")
r_relaunch=$(ratio "$m_relaunch" "$m_b2")
r_exit=$(ratio "$m_exit" "$m_b2")
r_whole=$(ratio "$m_whole" "$m_us")

true & parent=$!
wait "$parent"
applying "$parent"
rss=$(peak_rss "${applying[@]}")

echo "300 MiB / 5,000 files, medians over $runs rounds in alternating order (seconds):"
echo "  start -> relaunch, parent exited: ${m_relaunch}  (runs: ${relaunch[*]})"
echo "  parent's exit -> relaunch:        ${m_exit}  (runs: ${exit_relaunch[*]})"
echo "  whole run, parent exited:         ${m_whole}  (runs: ${whole[*]})"
echo "  B2 (cp -a + find|xargs openssl dgst): ${m_b2}  (runs: ${b2s[*]})"
echo "  US (B2 + mv, mv, rm -rf, rm -rf):     ${m_us}  (runs: ${uss[*]})"
echo "ratios: start->relaunch/B2 $r_relaunch (goal <= 1.35), exit->relaunch/B2 $r_exit" \
  "(goal <= 1.0), whole/US $r_whole (goal <= 0.8)"
echo "peak RSS of apply-install: ${rss} KiB (goal < 24576 KiB)"
status=0
bench_row "apply-install start -> relaunch, parent exited (${m_relaunch}s) vs B2: cp -a + find + xargs openssl dgst (${m_b2}s)" \
  "$r_relaunch" 1.35 "$rss" 24576 || status=1
bench_row "apply-install parent's exit -> relaunch (${m_exit}s) vs B2 (${m_b2}s)" \
  "$r_exit" 1.0 - - || status=1
bench_row "apply-install whole run, parent exited (${m_whole}s) vs US: B2 + mv + mv + rm -rf + rm -rf (${m_us}s)" \
  "$r_whole" 0.8 - - || status=1
exit $status
