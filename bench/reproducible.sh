#!/usr/bin/env bash
# What --check-reproducible adds to a run of the acceptance case, and what it holds in
# memory when the output is large.
#  - The acceptance case against the stand-in, plain and with the check, taking turns
#    round by round: wall time, and the CPU time of the suite and everything it ran
#    (/usr/bin/time's %U + %S, which counts the reaped bakers). Where the second bake's
#    clock cannot be moved (no libfaketime), the wall time includes the wait for a later
#    second of the clock (up to 1 s, half of it on average), which costs no CPU; the CPU
#    time is the second bake and the comparison. Each command starts at a random point
#    of a second, as a run in CI does.
#  - The same with a baker that adds BIG_OUTPUT_BYTES (default 256 MiB) of fixed bytes
#    to out/ (big_output_baker): peak RSS of the suite's process (%M is the largest
#    single process among it and those it reaped), and the wall and CPU times.
#
#   bash bench/reproducible.sh [BUILD_DIR] [ROUNDS]
#
# Defaults: build/default, 20 (the large output: a fifth of that, at least 3).
set -euo pipefail

build=$(cd "${1:-build/default}" && pwd)
rounds=${2:-20}
suite=$build/ridgecast_preflight
big=$build/bench/preflight_big_output
for tool in "$suite" "$big"; do
  [[ -x $tool ]] || { echo "reproducible.sh: $tool is missing: build it first" >&2; exit 2; }
done
[[ -x /usr/bin/time ]] || { echo "reproducible.sh: /usr/bin/time is missing (apt-get install time)" >&2; exit 2; }
accepts=ridgecast_preflight_accepts_clean_dats_and_emits_sidecar_with_hashes
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run NAME ROUNDS COMMAND...: the commands take turns, ROUNDS rounds; a line each:
# the median wall and CPU times, the largest peak RSS.
measure() {
  local rounds=$1 i round
  shift
  local names=() commands=()
  while (($#)); do
    names+=("$1")
    commands+=("$2")
    shift 2
  done
  for ((round = 0; round < rounds; round++)); do
    for i in "${!commands[@]}"; do
      # Untimed, a random part of a second first: back to back, each check would start
      # at the same point of a second and always wait about as long.
      sleep "0.$(printf %03d $((RANDOM % 1000)))"
      /usr/bin/time -f "%e %U %S %M" -o "$work/time" bash -c "${commands[$i]} > $work/console 2>&1" ||
        { echo "reproducible.sh: ${commands[$i]} failed:" >&2; cat "$work/console" >&2; exit 1; }
      tail -n 1 "$work/time" >> "$work/times-$i"
    done
  done
  for i in "${!commands[@]}"; do
    awk -v name="${names[$i]}" '
      { wall[NR] = $1; cpu[NR] = $2 + $3; if ($4 > rss) rss = $4 }
      function median(a,   i, j, t) {
        for (i = 1; i <= NR; i++) for (j = i + 1; j <= NR; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
        return a[int((NR + 1) / 2)]
      }
      END { for (i = 1; i <= NR; i++) sum += wall[i]
            printf "  %-24s wall median %6.3f s, mean %6.3f s  CPU median %6.3f s  peak RSS %6.1f MiB  (%d runs)\n",
                   name, median(wall), sum / NR, median(cpu), rss / 1024, NR }' "$work/times-$i"
    rm -f "$work/times-$i"
  done
}

echo "suite: $suite, $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "the acceptance case against the stand-in:"
measure "$rounds" \
  "plain" "$suite --exact $accepts" \
  "--check-reproducible" "$suite --exact $accepts --check-reproducible"
big_rounds=$((rounds / 5 > 3 ? rounds / 5 : 3))
echo "the acceptance case, $((${BIG_OUTPUT_BYTES:-268435456} >> 20)) MiB more in out/:"
measure "$big_rounds" \
  "plain" "$big --exact $accepts" \
  "--check-reproducible" "$big --exact $accepts --check-reproducible"
