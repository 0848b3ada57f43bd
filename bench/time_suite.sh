#!/usr/bin/env bash
# Times the whole suite against its floor: the stand-in baker run on the same
# archives, the two cases' runs at once, which is all the suite cannot avoid waiting
# for. The gap is the suite's own work: threads, workspaces, writing and syncing six
# archives, three digests, two spawns and the checks.
#
#   bash bench/time_suite.sh [BUILD_DIR] [RUNS]     (defaults: build/default, 100)
set -euo pipefail

build=$(cd "${1:-build/default}" && pwd)
runs=${2:-100}
suite=$build/ridgecast_preflight
standin=$build/standin/ridgecast-standin
for tool in "$suite" "$standin" "$build/bench/write_case_dats"; do
  [[ -x $tool ]] || { echo "time_suite.sh: $tool is missing: build $build first" >&2; exit 2; }
done

# The floor's archives on the same volume as the suite's workspaces.
volume=$(sed -n 's/^RIDGECAST_SCRATCH_VOLUME:[A-Z]*=//p' "$build/CMakeCache.txt")
work=$(mktemp -d "${volume:-/tmp}/ridgecast-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/bench/write_case_dats" "$work"
mkdir "$work/out-accept" "$work/out-reject"

# LABEL COMMAND...: RUNS timed runs (EPOCHREALTIME: no process forked to read the clock).
time_runs() {
  local label=$1 start end
  shift
  local micros=()
  for ((i = 0; i < runs; i++)); do
    start=${EPOCHREALTIME/./}
    "$@" > /dev/null 2>&1 || true
    end=${EPOCHREALTIME/./}
    micros+=($((end - start)))
  done
  printf '%s\n' "${micros[@]}" | sort -n | awk -v label="$label" '
    { t[NR] = $1; sum += $1 }
    END { printf "%-44s min %7.2f ms   median %7.2f ms   mean %7.2f ms   (%d runs)\n",
                 label, t[1] / 1000, t[int((NR + 1) / 2)] / 1000, sum / NR / 1000, NR }'
}

# Both bakers at once, as the suite's two cases start them; the rejection exits 3.
floor() {
  "$standin" --dat-dir "$work/accept" --landblocks 0xA9B4 --out "$work/out-accept" &
  "$standin" --dat-dir "$work/reject" --landblocks 0xA9B4 --out "$work/out-reject" || true
  wait
}

echo "suite: $suite"
echo "baker: $standin"
time_runs "floor: the stand-in twice at once" floor
time_runs "suite, both cases at once (default)" "$suite"
time_runs "suite, one case at a time (--test-threads 1)" "$suite" --test-threads 1
