#!/usr/bin/env bash
# Unpacking a 300 MiB, 5,000-file bundle archive (a 400 MiB bundle) as the preparation does (both listings
# and their policies, extraction into a new directory, the layout walk) side by side
# with `zipinfo -1`, `zipinfo -l` and `unzip -qq` run from a shell: median wall time of
# RUNS paired runs (the order inside each pair alternates), the ratio ours/shell, and
# the peak RSS of the unpacking process (/usr/bin/time -v).
# Fails when the two unpack different trees, the ratio exceeds 1.10 or the peak RSS
# reaches 16 MiB.
# Usage: bench/archive.sh BUILD_DIR [RUNS]
set -euo pipefail
bin=$(cd "${1:?usage: $0 BUILD_DIR [RUNS]}" && pwd)/bin
runs=${2:-7}
tool=$bin/lw-archive-unpack
[ -x "$tool" ] || { echo "missing $tool (build the lw-archive-unpack target)" >&2; exit 2; }
(( runs >= 5 )) || { echo "RUNS must be at least 5" >&2; exit 2; }

# Reused between runs: making it takes longer than the benchmark.
archive=/tmp/lw-bench-archive-$(id -u)-300MiB-5000-v2.zip
if [ ! -s "$archive" ]; then
  tree=$(mktemp -d /tmp/lw-bench-archive-tree.XXXXXX)
  trap 'rm -rf "$tree"' EXIT
  # A bundle shaped like a real one: a large main executable, frameworks, and thousands
  # of small resources; three quarters of each file random, the rest repetitive, so
  # deflate has work and the archive comes to about 300 MiB.
  python3 - "$tree" <<'PY'
import os, random, sys
root = os.path.join(sys.argv[1], "Lumenweaver.app", "Contents")
rng = random.Random(5000)
def write(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    random_part = size * 3 // 4
    with open(path, "wb") as f:
        f.write(os.urandom(random_part))
        f.write((b"Lumenweaver resource line %d\n" % size) * ((size - random_part) // 30 + 1))
        f.truncate(size)
write(os.path.join(root, "MacOS", "Lumenweaver"), 80 << 20)
for i in range(20):
    write(os.path.join(root, "Frameworks", f"Kit{i}.framework", "Versions", "A", f"Kit{i}"), 6 << 20)
left, count = (200 << 20), 5000 - 21 - 1
for i in range(count):
    size = left // (count - i) if i == count - 1 else rng.randint(1, 2 * (left // (count - i)))
    left -= size
    write(os.path.join(root, "Resources", f"group{i % 50}", f"item{i}.dat"), size)
with open(os.path.join(root, "Info.plist"), "w") as f:
    f.write("<plist version=\"1.0\"><dict/></plist>\n")
PY
  ( cd "$tree" && zip -q -r -X "$archive.partial" Lumenweaver.app )
  sync "$archive.partial"
  mv "$archive.partial" "$archive"
  rm -rf "$tree"
  trap - EXIT
fi
cat "$archive" > /dev/null  # into the page cache

. "$(dirname "${BASH_SOURCE[0]}")/timing.sh"

work=$(mktemp -d /tmp/lw-bench-archive-run.XXXXXX)
trap 'rm -rf "$work"' EXIT
# What the tools get from us.
clean_environment=(env -i PATH=/usr/bin:/bin LC_ALL=C.UTF-8)
ours() { "${clean_environment[@]}" "$tool" "$archive" "$work/ours"; }
shell() {
  "${clean_environment[@]}" /bin/sh -c 'zipinfo -1 "$1" > /dev/null && zipinfo -l "$1" > /dev/null &&
    mkdir -m 0700 "$2" && unzip -qq "$1" -d "$2" < /dev/null' sh "$archive" "$work/shell"
}
# No run's files, nor their writeback, left to compete with the next run.
clean() { rm -rf "$work/ours" "$work/shell"; sync; }
shape() {  # DIRECTORY: every entry below it with its size, directories as -1
  find "$1" -mindepth 1 \( -type d -printf '%P -1\n' \) -o -printf '%P %s\n' | LC_ALL=C sort
}

# Warm-up, and both must unpack the same tree.
ours && shell
[ "$(shape "$work/ours")" = "$(shape "$work/shell")" ] ||
  { echo "FAIL: ours and the shell unpacked different trees" >&2; exit 1; }
clean
paired_runs "$runs" ours shell clean
size_mib=$(stat -c %s "$archive" | awk '{ printf "%.0f", $1 / 1048576 }')
printf 'unpack of a %s MiB, 5000-file archive, median of %s paired runs: ours %.3f s, %s %.3f s, %s\n' \
  "$size_mib" "$runs" "$ours_median" "zipinfo -1 + zipinfo -l + unzip -qq" "$theirs_median" \
  "ratio $ratio_of_medians (goal <= 1.10)"
rss=$(peak_rss "${clean_environment[@]}" "$tool" "$archive" "$work/measured")
echo "peak RSS of lw-archive-unpack (the largest of it and the tools it ran): $rss KiB (goal < 16384 KiB)"
bench_row "archive listing + policies + extraction + walk vs zipinfo x2 + unzip (300 MiB)" \
  "$ratio_of_medians" 1.10 "$rss" 16384
