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

exec python3 - "$tool" "$archive" "$runs" <<'PY'
import os, re, shutil, statistics, subprocess, sys, tempfile, time

tool, archive, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
work = tempfile.mkdtemp(prefix="lw-bench-archive-run.")
environment = {"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8"}  # what the tools get from us
shell = ('zipinfo -1 "$1" > /dev/null && zipinfo -l "$1" > /dev/null && '
         'mkdir -m 0700 "$2" && unzip -qq "$1" -d "$2" < /dev/null')
commands = {
    "ours": lambda d: [tool, archive, d],
    "shell": lambda d: ["/bin/sh", "-c", shell, "sh", archive, d],
}

def tree(directory):
    found = []
    for base, dirs, files in os.walk(directory):
        for name in dirs + files:
            path = os.path.join(base, name)
            found.append((os.path.relpath(path, directory), os.lstat(path).st_size
                          if name in files else -1))
    return sorted(found)

def run(name, keep=False):
    destination = os.path.join(work, name)
    start = time.perf_counter()
    subprocess.run(commands[name](destination), env=environment, check=True)
    seconds = time.perf_counter() - start
    shape = tree(destination) if keep else None
    shutil.rmtree(destination)
    os.sync()  # no writeback of this run competing with the next
    return seconds, shape

try:
    # Warm-up, and both must unpack the same tree.
    if run("ours", keep=True)[1] != run("shell", keep=True)[1]:
        sys.exit("FAIL: ours and the shell unpacked different trees")
    times = {"ours": [], "shell": []}
    for i in range(runs):
        for name in ("ours", "shell") if i % 2 == 0 else ("shell", "ours"):
            times[name].append(run(name)[0])
    ours, theirs = statistics.median(times["ours"]), statistics.median(times["shell"])
    ratio = ours / theirs
    size = os.path.getsize(archive) / (1 << 20)
    print(f"unpack of a {size:.0f} MiB, 5000-file archive, median of {runs} paired runs: "
          f"ours {ours:.3f} s, zipinfo -1 + zipinfo -l + unzip -qq {theirs:.3f} s, "
          f"ratio {ratio:.3f} (goal <= 1.10)")

    destination = os.path.join(work, "measured")
    report = subprocess.run(["/usr/bin/time", "-v", tool, archive, destination], env=environment,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                            check=True).stderr
    rss_kib = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", report).group(1))
    print(f"peak RSS of lw-archive-unpack (the largest of it and the tools it ran): "
          f"{rss_kib} KiB (goal < 16384 KiB)")
finally:
    shutil.rmtree(work, ignore_errors=True)

failed = False
if ratio > 1.10:
    print("FAIL: ratio above 1.10"); failed = True
if rss_kib >= 16384:
    print("FAIL: peak RSS reached 16 MiB"); failed = True
print(f"BENCH|archive listing + policies + extraction + walk vs zipinfo x2 + unzip (300 MiB)|"
      f"{ratio:.3f}|1.10|{rss_kib}|16384|{'fail' if failed else 'pass'}")
sys.exit(1 if failed else 0)
PY
