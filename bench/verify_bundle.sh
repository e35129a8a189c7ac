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

exec python3 - "$tool" "$prefix" "$bundle" "$runs" <<'PY'
import re, statistics, subprocess, sys, time

tool, prefix, bundle, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
verify = [tool, prefix, bundle, "com.lumenweaver.desktop", "2.4.0", "317", "TEAMA12345"]
commands = {
    "ours": verify,
    "openssl": ["/bin/sh", "-c",
                'find "$1" -type f -print0 | xargs -0 openssl dgst -sha256 >/dev/null', "sh", bundle],
}

def run(name):
    start = time.perf_counter()
    out = subprocess.run(commands[name], stdout=subprocess.PIPE, check=True).stdout
    return time.perf_counter() - start, out

answer = run("ours")[1].decode()  # also the warm-up of the page cache
if answer != "com.lumenweaver.desktop 2.4.0 317 TEAMA12345\n":
    sys.exit(f"FAIL: the verification answered {answer!r}")
run("openssl")
times = {"ours": [], "openssl": []}
for i in range(runs):
    for name in ("ours", "openssl") if i % 2 == 0 else ("openssl", "ours"):
        times[name].append(run(name)[0])
ours, theirs = statistics.median(times["ours"]), statistics.median(times["openssl"])
ratio = ours / theirs
print(f"verifyApplicationBundle with Gatekeeper, 300 MiB / 5,000 files, median of {runs} "
      f"paired runs: ours {ours:.3f} s, find|xargs openssl dgst {theirs:.3f} s, "
      f"ratio {ratio:.3f} (goal <= 1.0)")

# ru_maxrss of the waited-for process tree: the verifier and each tool it ran.
report = subprocess.run(["/usr/bin/time", "-v"] + verify, stdout=subprocess.DEVNULL,
                        stderr=subprocess.PIPE, text=True, check=True).stderr
rss_kib = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", report).group(1))
print(f"peak RSS of the verification: {rss_kib} KiB (goal < 16384 KiB)")

failed = False
if ratio > 1.0:
    print("FAIL: ratio above 1.0"); failed = True
if rss_kib >= 16384:
    print("FAIL: peak RSS reached 16 MiB"); failed = True
print(f"BENCH|bundle verification with Gatekeeper vs find + xargs openssl dgst (300 MiB)|"
      f"{ratio:.3f}|1.0|{rss_kib}|16384|{'fail' if failed else 'pass'}")
sys.exit(1 if failed else 0)
PY
