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

exec python3 - "$tool" "$file" "$runs" <<'PY'
import re, statistics, subprocess, sys, time

tool, path, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
commands = {"ours": [tool, path], "openssl": ["openssl", "dgst", "-sha256", "-r", path]}

def run(name):
    start = time.perf_counter()
    out = subprocess.run(commands[name], stdout=subprocess.PIPE, check=True).stdout
    return time.perf_counter() - start, out.split()[0].decode()

expected = run("openssl")[1]  # also the warm-up
run("ours")
times = {"ours": [], "openssl": []}
for i in range(runs):
    for name in ("ours", "openssl") if i % 2 == 0 else ("openssl", "ours"):
        seconds, digest = run(name)
        if digest != expected:
            sys.exit(f"FAIL: {name} gave {digest}, openssl {expected}")
        times[name].append(seconds)
ours, theirs = statistics.median(times["ours"]), statistics.median(times["openssl"])
ratio = ours / theirs
print(f"sha256 of 512 MiB, median of {runs} paired runs: ours {ours:.3f} s, "
      f"openssl {theirs:.3f} s, ratio {ratio:.3f} (goal <= 0.95)")

report = subprocess.run(["/usr/bin/time", "-v", tool, path], stdout=subprocess.DEVNULL,
                        stderr=subprocess.PIPE, text=True, check=True).stderr
rss_kib = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", report).group(1))
print(f"peak RSS of lw-sha256-file: {rss_kib} KiB (goal < 8192 KiB)")

failed = False
if ratio > 0.95:
    print("FAIL: ratio above 0.95"); failed = True
if rss_kib >= 8192:
    print("FAIL: peak RSS reached 8 MiB"); failed = True
print(f"BENCH|hasher vs openssl dgst -sha256 (512 MiB)|{ratio:.3f}|0.95|{rss_kib}|8192|"
      f"{'fail' if failed else 'pass'}")
sys.exit(1 if failed else 0)
PY
