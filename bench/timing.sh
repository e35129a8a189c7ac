# Sourced by the benchmark scripts: the timing, the figures and the row every one of them
# prints, so that each script only says what it runs and what it compares against.
#   paired_runs RUNS OURS THEIRS [BETWEEN]   the medians and ratio of two commands
#   alternate RUNS FIRST SECOND              the order of paired runs, for other shapes
#   seconds / median / ratio / at_most / peak_rss / bench_row   the pieces

# seconds COMMAND...: runs it and prints its wall time in seconds. A failing command fails
# the benchmark: a fast wrong answer must never pass as a good time.
seconds() {
  local start=$EPOCHREALTIME
  "$@" || { echo "FAIL: $* exited with status $?" >&2; exit 1; }
  elapsed "$start"
}

# elapsed START: seconds from START (an $EPOCHREALTIME) until now.
elapsed() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.6f\n", b - a }'; }

# median NUMBER...
median() {
  printf '%s\n' "$@" | sort -g |
    awk '{ a[NR] = $1 } END { printf "%.6f\n", (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}

# ratio A B: A / B to three decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f\n", a / b }'; }

# at_most VALUE LIMIT: succeeds when VALUE <= LIMIT (decimal numbers).
at_most() { awk -v v="$1" -v l="$2" 'BEGIN { exit !(v <= l) }'; }

# alternate RUNS FIRST SECOND: RUNS rounds of the two commands, FIRST first in odd rounds
# and SECOND first in even ones, so that neither always runs on a machine just warmed or
# just loaded by the other. They run in this shell, so they may append to arrays.
alternate() {
  local round
  for round in $(seq "$1"); do
    if [ $((round % 2)) = 1 ]; then $2; $3; else $3; $2; fi
  done
}

# paired_runs RUNS OURS THEIRS [BETWEEN]: times OURS and THEIRS (commands, word-split) in
# RUNS alternating pairs, running BETWEEN after each timed run outside the time. Sets
# ours_times and theirs_times (arrays), ours_median, theirs_median and ratio_of_medians.
paired_runs() {
  _between=${4:-:}
  _ours_command=$2 _theirs_command=$3
  ours_times=() theirs_times=()
  alternate "$1" _time_ours _time_theirs
  ours_median=$(median "${ours_times[@]}")
  theirs_median=$(median "${theirs_times[@]}")
  ratio_of_medians=$(ratio "$ours_median" "$theirs_median")
}
_time_ours() { ours_times+=("$(seconds $_ours_command)") || exit 1; $_between; }
_time_theirs() { theirs_times+=("$(seconds $_theirs_command)") || exit 1; $_between; }

# peak_rss COMMAND...: runs it once with its output discarded and prints its peak
# resident set size in KiB: the largest of the process and of every child it waited for.
peak_rss() {
  local report kib
  report=$(/usr/bin/time -v "$@" 2>&1 >/dev/null) ||
    { echo "FAIL: $* exited with a failure under /usr/bin/time" >&2; exit 1; }
  kib=$(awk -F': ' '/Maximum resident set size/ { print $2 }' <<< "$report")
  [ -n "$kib" ] || { echo "FAIL: /usr/bin/time gave no peak RSS for $*" >&2; exit 1; }
  echo "$kib"
}

# bench_row WHAT RATIO RATIO_GOAL RSS_KIB RSS_GOAL_KIB [OTHER_GOALS]: prints the row
# bench/run collects,
#   BENCH|what|ratio|ratio goal|peak RSS KiB|RSS goal KiB|pass or fail
# and a FAIL line for each missed goal above it. A goal of "-" is none; OTHER_GOALS is
# "pass" (the default) or "fail", for what a script checks besides the ratio and RSS.
# Fails when any goal is missed.
bench_row() {
  local what=$1 value=$2 goal=$3 rss=$4 rss_goal=$5 others=${6:-pass} verdict=pass
  if [ "$goal" != - ] && ! at_most "$value" "$goal"; then
    echo "FAIL: ratio above $goal"; verdict=fail
  fi
  if [ "$rss_goal" != - ] && [ "$rss" -ge "$rss_goal" ]; then
    echo "FAIL: peak RSS reached $rss_goal KiB"; verdict=fail
  fi
  [ "$others" = pass ] || verdict=fail
  echo "BENCH|$what|$value|$goal|$rss|$rss_goal|$verdict"
  [ "$verdict" = pass ]
}
