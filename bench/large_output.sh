#!/usr/bin/env bash
# Peak resident memory and wall time of the suite whose baker prints LOUD_BAKER_BYTES
# (default 1 GiB) and exits 1, against the floor: the same baker's output read through
# a pipe to its end and thrown away (read_pipe), which any capture has to do.
#  - rejects: the rejection case alone; its terms stand at the very end, so it passes
#    only by searching every byte;
#  - accepts: the acceptance case alone; it fails quoting the stream's ends;
#  - both: the whole suite, two bakers at once (twice the bytes);
#  - accepts --artifacts: the stream spilled to a file and kept whole.
# The commands take turns, one run of each per round; each line gives the least and
# the median wall time and the largest peak RSS (/usr/bin/time's %M, the largest
# single process: the suite, or the baker it reaped) over the rounds.
#
#   bash bench/large_output.sh [BUILD_DIR] [ROUNDS]
#
# Defaults: build/default, 5.
set -euo pipefail

build=$(cd "${1:-build/default}" && pwd)
rounds=${2:-5}
bench=$build/bench
for tool in preflight_loud_baker loud_baker read_pipe; do
  [[ -x $bench/$tool ]] || { echo "large_output.sh: $bench/$tool is missing: build it first" >&2; exit 2; }
done
[[ -x /usr/bin/time ]] || { echo "large_output.sh: /usr/bin/time is missing (apt-get install time)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rejects=ridgecast_preflight_rejects_modder_allocated_record_id
accepts=ridgecast_preflight_accepts_clean_dats_and_emits_sidecar_with_hashes

names=("floor: the baker read through a pipe" "suite, rejects (passes)" "suite, accepts (fails)"
       "suite, both cases (two bakers)" "suite, accepts --artifacts")
commands=(
  "$bench/loud_baker | $bench/read_pipe"
  "$bench/preflight_loud_baker --exact $rejects"
  "$bench/preflight_loud_baker --exact $accepts"
  "$bench/preflight_loud_baker"
  "rm -rf $work/kept; $bench/preflight_loud_baker --exact $accepts --artifacts $work/kept"
)

for ((round = 0; round < rounds; round++)); do
  for i in "${!commands[@]}"; do
    /usr/bin/time -f "%e %M" -o "$work/time" bash -c "${commands[$i]} > $work/console 2>&1" || true
    # The last line: /usr/bin/time puts "Command exited with non-zero status N" first.
    tail -n 1 "$work/time" >> "$work/times-$i"
    stat -c %s "$work/console" > "$work/console-size-$i"
  done
done

for i in "${!commands[@]}"; do
  sort -n "$work/times-$i" | awk -v name="${names[$i]}" -v console="$(cat "$work/console-size-$i")" '
    { wall[NR] = $1; if ($2 > rss) rss = $2 }
    END { printf "  %-40s min %6.2f s  median %6.2f s  peak RSS %7.1f MiB  console %8d bytes\n",
                 name, wall[1], wall[int((NR + 1) / 2)], rss / 1024, console }'
done
