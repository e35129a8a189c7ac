#!/usr/bin/env bash
# prepare-install of a 300 MiB, 5,000-file bundle archive (installed application of the
# same size), side by side in one run with what the standard tools need to look at the
# same bytes once: `openssl dgst -sha256` of the archive, `zipinfo -1`, `zipinfo -l`,
# `unzip -qq`, and one `find | xargs openssl dgst -sha256` pass over the unpacked bundle
# and one over the installed application. Also the peak memory of prepare-install.
# Usage: bench/prepare_install.sh BUILD_DIR [RUNS]
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR [RUNS]}" && pwd)
runs=${2:-5}
work=$(mktemp -d /tmp/lw-bench-prepare.XXXXXX)
trap 'rm -rf "$work"' EXIT
# A private installation trusting throwaway roots, make_bundle and stage_release.
prefix=$work/prefix
pki=$work/pki
. "$(dirname "${BASH_SOURCE[0]}")/release_fixture.sh"
make_installation "$build"

echo "making the bundles, the archive and the staged update..." >&2
mkdir -p "$work/Applications" "$work/release"
make_bundle "$work/Applications/Lumenweaver.app" 2.3.0 300
make_bundle "$work/release/Lumenweaver.app" 2.4.0 317
stage_release "$work/release/Lumenweaver.app"

preparing=("$prefix/bin/LumenweaverUpdater" prepare-install --public-key "$key"
  --app-identifier "$identifier" --current-version 2.3.0 --current-build 300
  --staged-directory "$staged" --installed-app "$work/Applications/Lumenweaver.app")
ours() {
  "${preparing[@]}" > "$work/answer"
  grep -q '"outcome":"prepared"' "$work/answer" || { cat "$work/answer" >&2; exit 1; }
}
reference() {
  local archive=$staged/LumenweaverUpdate.zip
  openssl dgst -sha256 "$archive" >/dev/null
  zipinfo -1 "$archive" >/dev/null
  zipinfo -l "$archive" >/dev/null
  mkdir -m 0700 "$work/reference"
  unzip -qq "$archive" -d "$work/reference" </dev/null
  find "$work/reference/Lumenweaver.app" -type f -print0 | xargs -0 openssl dgst -sha256 >/dev/null
  find "$work/Applications/Lumenweaver.app" -type f -print0 | xargs -0 openssl dgst -sha256 >/dev/null
}
# Each timed run starts with the previous run's files gone and written back, so that
# neither side pays for the other's writes.
clean() { rm -rf "$work/reference" "$staged"/InstallPreparation-*; sync; }
. "$(dirname "${BASH_SOURCE[0]}")/timing.sh"

ours && clean && reference && clean  # warm the page cache
paired_runs "$runs" ours reference clean
rss=$(peak_rss "${preparing[@]}")
clean

echo "prepare-install, 300 MiB / 5,000 files: median ${ours_median}s over $runs runs (${ours_times[*]})"
echo "openssl dgst + zipinfo -1 + zipinfo -l + unzip -qq + 2x find|xargs openssl dgst:" \
  "median ${theirs_median}s over $runs runs (${theirs_times[*]})"
echo "ratio (ours / reference): $ratio_of_medians (goal <= 0.95)"
echo "peak RSS of prepare-install: ${rss} KiB (goal < 24576 KiB)"
bench_row "prepare-install vs openssl dgst + zipinfo x2 + unzip + 2x find + xargs openssl dgst (300 MiB)" \
  "$ratio_of_medians" 0.95 "$rss" 24576
