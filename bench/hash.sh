#!/usr/bin/env bash
# The artifact hasher against `openssl dgst -sha256` on a 512 MiB file in the page
# cache: median wall time of RUNS paired runs (the order inside each pair alternates),
# the ratio ours/openssl, and the peak RSS of a process that only hashes.
# Fails when the digests differ, the ratio exceeds 0.95 or the peak RSS reaches 8 MiB.
# Usage: bench/hash.sh BUILD_DIR [RUNS]
set -euo pipefail
bin=$(cd "${1:?usage: $0 BUILD_DIR [RUNS]}" && pwd)/bin
runs=${2:-7}
tool=$bin/lw-sha256-file
[ -x "$tool" ] || { echo "missing $tool (build the lw-sha256-file target)" >&2; exit 2; }
(( runs >= 5 )) || { echo "RUNS must be at least 5" >&2; exit 2; }

# Reused between runs: making it takes longer than the benchmark.
file=/tmp/lw-bench-hash-$(id -u)-512MiB.bin
size=$((512 << 20))
if [ "$(stat -c %s "$file" 2>/dev/null || echo 0)" != "$size" ]; then
  rm -f "$file"
  ( umask 077; head -c "$size" /dev/urandom > "$file.partial" )
  sync "$file.partial"  # no writeback competing with the timed runs
  mv "$file.partial" "$file"
fi
cat "$file" > /dev/null  # into the page cache

. "$(dirname "${BASH_SOURCE[0]}")/timing.sh"

hash_with() {  # NAME COMMAND...: fails unless the hasher printed the expected digest
  local name=$1 digest
  shift
  digest=$("$@") || exit 1
  digest=${digest%% *}
  [ "$digest" = "$expected" ] || { echo "FAIL: $name gave $digest, openssl $expected" >&2; exit 1; }
}
ours() { hash_with ours "$tool" "$file"; }
reference() { hash_with openssl openssl dgst -sha256 -r "$file"; }

expected=$(openssl dgst -sha256 -r "$file")  # also the warm-up
expected=${expected%% *}
ours
paired_runs "$runs" ours reference
printf 'sha256 of 512 MiB, median of %s paired runs: ours %.3f s, openssl %.3f s, ratio %s (goal <= 0.95)\n' \
  "$runs" "$ours_median" "$theirs_median" "$ratio_of_medians"
rss=$(peak_rss "$tool" "$file")
echo "peak RSS of lw-sha256-file: $rss KiB (goal < 8192 KiB)"
bench_row "hasher vs openssl dgst -sha256 (512 MiB)" "$ratio_of_medians" 0.95 "$rss" 8192
