#!/usr/bin/env bash
# check-and-stage of a 256 MiB archive from a local HTTPS server, side by side with
# `curl -o` of the same URL followed by two `openssl dgst -sha256` runs (staging hashes
# the archive twice). Also the peak memory of check-and-stage for 16 and 256 MiB.
# Usage: bench/check_and_stage.sh BUILD_DIR [RUNS]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:?usage: $0 BUILD_DIR [RUNS]}" && pwd)/bin
runs=${2:-5}
source "$repo/scripts/local-feed.sh"
enter_private_namespace "$0" "$@"

work=$(mktemp -d /tmp/lw-bench-stage.XXXXXX)
trap 'stop_feed_server; rm -rf "$work"' EXIT
trust_only_throwaway_ca
mkdir -p "$work/feed"
( umask 077; head -c 32 /dev/urandom > "$work/release.key" )
head -c $((16 << 20)) /dev/urandom > "$work/feed/small.zip"
head -c $((256 << 20)) /dev/urandom > "$work/feed/large.zip"
start_feed_server "$work/feed"

sign() {  # sign NAME: writes manifest-NAME.json, prints the public key
  "$bin/LumenweaverUpdater" sign-manifest --private-key-file "$work/release.key" \
    --app-identifier com.lumenweaver.desktop --version 2.4.0 --build 317 \
    --minimum-system-version 1.0 --artifact-url "$base/$1.zip" \
    --artifact-file "$work/feed/$1.zip" --output "$work/feed/manifest-$1.json" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["publicKeyBase64"])'
}
key=$(sign small)
sign large >/dev/null

checking() {  # NAME: the check-and-stage command for manifest-NAME.json
  checking=("$bin/LumenweaverUpdater" check-and-stage --feed-url "$base/manifest-$1.json"
    --public-key "$key" --app-identifier com.lumenweaver.desktop --current-version 2.3.0
    --current-build 300 --staging-directory "$work/staging")
}
check() {  # NAME
  rm -rf "$work/staging"
  checking "$1"
  "${checking[@]}" > "$work/answer"
  grep -q '"outcome":"staged"' "$work/answer"
}
check_large() { check large; }
reference() {
  rm -f "$work/download.zip"
  curl -s -o "$work/download.zip" "$base/large.zip"
  openssl dgst -sha256 "$work/download.zip" >/dev/null
  openssl dgst -sha256 "$work/download.zip" >/dev/null
}
. "$(dirname "${BASH_SOURCE[0]}")/timing.sh"

check large && reference  # warm the page cache and the server
paired_runs "$runs" check_large reference

peak() {  # NAME: maximum resident set size of check-and-stage in KiB
  rm -rf "$work/staging"
  checking "$1"
  peak_rss "${checking[@]}"
}
rss_small=$(peak small)
rss_large=$(peak large)

echo "check-and-stage 256 MiB: median ${ours_median}s over $runs runs"
echo "curl -o + 2x openssl dgst: median ${theirs_median}s over $runs runs"
echo "ratio (ours / reference): $ratio_of_medians (goal <= 1.05)"
echo "peak RSS: 16 MiB archive ${rss_small} KiB, 256 MiB archive ${rss_large} KiB" \
  "(goal < 16384 KiB, growth < 1024 KiB)"
growth=pass
[ $((rss_large - rss_small)) -lt 1024 ] || { echo "FAIL: peak RSS grew by 1024 KiB or more"; growth=fail; }
bench_row "check-and-stage vs curl -o + 2x openssl dgst (256 MiB)" "$ratio_of_medians" 1.05 \
  "$rss_large" 16384 "$growth"
