#!/usr/bin/env bash
# Times `--repeat N` of both cases against N separate runs of the suite (a shell loop),
# the two taking turns round by round, so a machine whose speed drifts slows both
# alike; and one plain run and `--list` in the same rounds, so the per-run part of a
# repeated run can be set against a whole run and the start-up it saves. Each round
# prints the pair and its ratio; the end, the medians.
#
#   bash bench/repeat.sh [BUILD_DIR] [N] [ROUNDS]
#
# Defaults: build/default, 100, 7. Against the stand-in, at the default --test-threads.
set -euo pipefail

build=$(cd "${1:-build/default}" && pwd)
n=${2:-100}
rounds=${3:-7}
suite=$build/ridgecast_preflight
[[ -x $suite ]] || { echo "repeat.sh: $suite is missing: build it first" >&2; exit 2; }
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT

separate() {
  local i
  for ((i = 0; i < n; i++)); do "$suite" > /dev/null 2>&1 || return 1; done
}
repeated() { "$suite" --repeat "$n" > /dev/null 2>&1; }
single() { "$suite" > /dev/null 2>&1; }
listing() { "$suite" --list > /dev/null 2>&1; }

# The wall time of a command in microseconds (EPOCHREALTIME: no process forked to read
# the clock); a failed run stops the bench, since its time would mean nothing.
timed() {
  local start=${EPOCHREALTIME/./}
  "$@" || { echo "repeat.sh: $* failed" >&2; exit 1; }
  echo $((${EPOCHREALTIME/./} - start))
}

echo "suite: $suite, N = $n, $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf "  %5s  %14s  %14s  %6s  %12s  %12s\n" round "--repeat N" "N runs" ratio "one run" "--list"
for ((round = 1; round <= rounds; round++)); do
  r=$(timed repeated)
  s=$(timed separate)
  one=$(timed single)
  list=$(timed listing)
  echo "$r $s $one $list" >> "$tmp"
  awk -v round="$round" -v r="$r" -v s="$s" -v one="$one" -v list="$list" 'BEGIN {
    printf "  %5d  %11.0f ms  %11.0f ms  %6.3f  %9.2f ms  %9.2f ms\n", round, r / 1000, s / 1000, r / s,
           one / 1000, list / 1000 }'
done
awk -v n="$n" '
  { r[NR] = $1; s[NR] = $2; one[NR] = $3; list[NR] = $4; ratio[NR] = $1 / $2 }
  function median(a,   k, i, j, t) {
    for (i = 1; i <= NR; i++) for (j = i + 1; j <= NR; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return a[int((NR + 1) / 2)]
  }
  END {
    mr = median(r); ms = median(s); mo = median(one); ml = median(list); mq = median(ratio)
    printf "medians: --repeat N %.0f ms, N runs %.0f ms, ratio (pair by pair) %.3f\n", mr / 1000, ms / 1000, mq
    printf "         per run: repeated %.2f ms, separate %.2f ms; one whole run %.2f ms, --list %.2f ms\n",
           mr / n / 1000, ms / n / 1000, mo / 1000, ml / 1000
  }' "$tmp"
