#!/usr/bin/env bash
# A whole default run against the least its mandated work takes, in one command.
#  - The floor: mandated_floor, both cases' mandated work in plain C, each on a thread
#    of its own, with min_baker, the least baker that passes both cases.
#  - The suite: preflight_min_baker, a copy of the suite whose baker is min_baker and
#    whose scratch volume is the floor's, plainly and with --repeat N (per run).
#  - Start-up: the suite's --list next to /bin/true.
# The commands take turns round by round (take_turns), so a machine whose speed drifts
# slows all of them alike; the ratio to the floor is taken round by round, then its
# median printed.
#
#   bash bench/floor.sh [BUILD_DIR] [ROUNDS] [OTHER_SUITE...]
#
# Defaults: build/default, 30. Each OTHER_SUITE, another build's preflight_min_baker
# (a copy of the binary from before a change: it keeps the baker and the volume it was
# built with), joins the same rounds: a before-and-after under the same load.
set -euo pipefail

build=$(cd "${1:-build/default}" && pwd)
rounds=${2:-30}
shift $(($# < 2 ? $# : 2))
bench=$build/bench
for tool in take_turns mandated_floor min_baker preflight_min_baker; do
  [[ -x $bench/$tool ]] || { echo "floor.sh: $bench/$tool is missing: build it first" >&2; exit 2; }
done
repeat=20

# The volume the suite copy was built with: it must exist, and be closed to others on
# its whole path, or the suite falls back to the temporary directory.
volume=$bench/scratch-volume
mkdir -p -m 0755 "$volume"
"$bench/mandated_floor" "$bench/min_baker" "$volume" > /dev/null ||
  { echo "floor.sh: the floor failed a case:" >&2; "$bench/mandated_floor" "$bench/min_baker" "$volume" >&2; exit 1; }
"$bench/preflight_min_baker" | grep "workspaces in $volume/" > /dev/null ||
  { echo "floor.sh: the suite copy does not use $volume" >&2; exit 1; }

echo "$(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg), $rounds rounds"
args=("floor: mandated work in C" -- "$bench/mandated_floor" "$bench/min_baker" "$volume"
      -- "suite, both cases at once" -- "$bench/preflight_min_baker"
      -- "suite --repeat $repeat (all runs)" -- "$bench/preflight_min_baker" --repeat "$repeat")
n=0
for other in "$@"; do
  n=$((n + 1))
  args+=(-- "other suite $n" -- "$other")
done
echo "whole run (/ first: the ratio to the floor, round by round):"
"$bench/take_turns" "$rounds" "${args[@]}"
echo "start-up:"
"$bench/take_turns" "$rounds" /bin/true -- /bin/true -- "suite --list" -- "$bench/preflight_min_baker" --list
