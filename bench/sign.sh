#!/usr/bin/env bash
# sign-manifest of a 512 MiB archive, side by side with `openssl dgst -sha256` of the
# same file. Signing is one hash of the archive plus a few microseconds of Ed25519, so
# it should cost no more than the reference hash. Runs alternate so that both see the
# same page cache and CPU state; the medians and their ratio are printed, and the
# script fails when the ratio is above 1.00.
# Usage: bench/sign.sh BUILD_DIR [RUNS]   (RUNS >= 5, default 7)
set -euo pipefail
bin=$(cd "${1:?usage: $0 BUILD_DIR [RUNS]}" && pwd)/bin
runs=${2:-7}
[ "$runs" -ge 5 ] || { echo "RUNS must be at least 5" >&2; exit 2; }
goal=1.00

# The archive is shared with the other benchmarks and made once: random bytes, so no
# layer can shortcut the hash. It is built under a temporary name and renamed, so a
# concurrent run never hashes a half-written file.
shared=/tmp/lw-bench
archive=$shared/archive-512MiB.zip
mkdir -p "$shared"
if [ ! -f "$archive" ] || [ "$(stat -c %s "$archive")" -ne $((512 << 20)) ]; then
  partial=$(mktemp "$shared/archive.XXXXXX")
  head -c $((512 << 20)) /dev/urandom > "$partial"
  mv -f "$partial" "$archive"
fi

work=$(mktemp -d /tmp/lw-bench-sign.XXXXXX)
trap 'rm -rf "$work"' EXIT
( umask 077; head -c 32 /dev/urandom > "$work/release.key" )

signing=("$bin/LumenweaverUpdater" sign-manifest --private-key-file "$work/release.key"
  --app-identifier com.lumenweaver.desktop --version 2.4.0 --build 317
  --minimum-system-version 13.0
  --artifact-url https://updates.example.test/LumenweaverUpdate.zip
  --artifact-file "$archive" --output "$work/manifest.json")
sign() { "${signing[@]}" > "$work/answer"; }
reference() { openssl dgst -sha256 "$archive" > "$work/reference"; }
. "$(dirname "${BASH_SOURCE[0]}")/timing.sh"

# Warm-up, and a check that both sides computed the same hash: a fast wrong answer
# must not pass as a good ratio.
sign && reference
ours_hash=$(sed -n 's/.*"artifactSHA256":"\([0-9a-f]\{64\}\)".*/\1/p' "$work/answer")
reference_hash=$(awk '{ print $NF }' "$work/reference")
if [ -z "$ours_hash" ] || [ "$ours_hash" != "$reference_hash" ]; then
  echo "sign-manifest did not report the archive's SHA-256: $(cat "$work/answer")" >&2
  exit 1
fi

paired_runs "$runs" sign reference
echo "sign-manifest 512 MiB:       median ${ours_median}s over $runs runs (${ours_times[*]})"
echo "openssl dgst -sha256 512 MiB: median ${theirs_median}s over $runs runs (${theirs_times[*]})"
echo "ratio (ours / reference): $ratio_of_medians (goal <= $goal)"
rss=$(peak_rss "${signing[@]}")
echo "peak RSS of sign-manifest: $rss KiB"
bench_row "sign-manifest vs openssl dgst -sha256 (512 MiB)" "$ratio_of_medians" "$goal" "$rss" -
