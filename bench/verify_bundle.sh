#!/usr/bin/env bash
# One verifyApplicationBundle with the Gatekeeper assessment (the validity check twice,
# the requirement, lipo and spctl, which checks the seal again) of a signed, notarized
# 300 MiB, 5,000-file bundle, side by side in one run with one
# `find B -type f -print0 | xargs -0 openssl dgst -sha256 >/dev/null` pass over the same
# bundle: medians of RUNS paired runs (the order inside each pair alternates), their
# ratio and the peak RSS of the verification (spctl included).
# Fails when the ratio exceeds 1.0 or the peak RSS reaches 16 MiB.
# Usage: bench/verify_bundle.sh BUILD_DIR [RUNS]
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR [RUNS]}" && pwd)
runs=${2:-7}
tool=$build/bin/lw-verify-bundle
[ -x "$tool" ] || { echo "missing $tool (build the lw-verify-bundle target)" >&2; exit 2; }
(( runs >= 5 )) || { echo "RUNS must be at least 5" >&2; exit 2; }
work=$(mktemp -d /tmp/lw-bench-verify.XXXXXX)
trap 'rm -rf "$work"' EXIT

prefix=$work/prefix
pki=$work/pki
. "$(dirname "${BASH_SOURCE[0]}")/bundle_fixture.sh"
echo "making the installation and the bundle..." >&2
make_installation "$build"
bundle=$work/Lumenweaver.app
make_bundle "$bundle" 2.4.0 317
sync

. "$(dirname "${BASH_SOURCE[0]}")/timing.sh"

verifying=("$tool" "$prefix" "$bundle" com.lumenweaver.desktop 2.4.0 317 TEAMA12345)
ours() { "${verifying[@]}" > "$work/answer"; }
reference() {
  find "$bundle" -type f -print0 | xargs -0 openssl dgst -sha256 >/dev/null
}

ours  # also the warm-up of the page cache
printf 'com.lumenweaver.desktop 2.4.0 317 TEAMA12345\n' | cmp -s - "$work/answer" ||
  { echo "FAIL: the verification answered $(cat "$work/answer")" >&2; exit 1; }
reference
paired_runs "$runs" ours reference
printf '%s, median of %s paired runs: ours %.3f s, find|xargs openssl dgst %.3f s, ratio %s (goal <= 1.0)\n' \
  "verifyApplicationBundle with Gatekeeper, 300 MiB / 5,000 files" "$runs" "$ours_median" \
  "$theirs_median" "$ratio_of_medians"
rss=$(peak_rss "${verifying[@]}")  # the verifier and each tool it ran
echo "peak RSS of the verification: $rss KiB (goal < 16384 KiB)"
bench_row "bundle verification with Gatekeeper vs find + xargs openssl dgst (300 MiB)" \
  "$ratio_of_medians" 1.0 "$rss" 16384
