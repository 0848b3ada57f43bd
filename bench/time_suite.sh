#!/usr/bin/env bash
# Times the suite's start-up and the whole suite, each against its floor.
#  - Start-up: `--list` (parse the command line, select, print, exit) next to a
#    trivial C++ program that prints one line through iostreams.
#  - The whole suite, plainly and with --hermetic, next to two floors: the stand-in baker run on the same archives,
#    the two cases' runs at once, which is all the suite cannot avoid waiting for; and
#    the cases' mandated work: one process writing and syncing both cases' archives
#    (write_case_dats), then the stand-in twice at once. The gap to the second is the
#    suite's own overhead: threads, workspaces, keepers, capture, digests and checks.
# The commands take turns, one run of each per round, so a machine whose speed drifts
# (other jobs starting and stopping) slows all of them alike.
#
#   bash bench/time_suite.sh [--idle N] [BUILD_DIR] [RUNS] [BASELINE_BUILD_DIR]
#
# Defaults: build/default, 100. BASELINE_BUILD_DIR, another build of the suite (say
# of the commit before a change, configured the same way), adds its suite and its
# stand-in to the same rounds: a before-and-after taken under the same load.
# --idle N keeps N more idle processes on the machine while the commands are timed
# (BUILD_DIR's bench/idle_processes), as a busy CI runner or build machine has.
set -euo pipefail

idle=0
if [[ ${1:-} == --idle ]]; then
  idle=$2
  shift 2
fi
build=$(cd "${1:-build/default}" && pwd)
runs=${2:-100}
baseline=${3:+$(cd "$3" && pwd)}
suite=$build/ridgecast_preflight
standin=$build/standin/ridgecast-standin
yardstick=$build/bench/print_line
needed=("$suite" "$standin" "$yardstick" "$build/bench/write_case_dats" "$build/bench/idle_processes")
if [[ -n $baseline ]]; then
  needed+=("$baseline/ridgecast_preflight" "$baseline/standin/ridgecast-standin")
fi
for tool in "${needed[@]}"; do
  [[ -x $tool ]] || { echo "time_suite.sh: $tool is missing: build it first" >&2; exit 2; }
done

# The floor's archives on the same volume as the suite's workspaces.
volume=$(sed -n 's/^RIDGECAST_SCRATCH_VOLUME:[A-Z]*=//p' "$build/CMakeCache.txt")
work=$(mktemp -d "${volume:-/tmp}/ridgecast-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/bench/write_case_dats" "$work"

# They stay until their standard input, this script's end of a pipe, closes.
if ((idle > 0)); then
  coproc IDLE { "$build/bench/idle_processes" "$idle"; }
  idle_pid=$IDLE_PID
  trap 'exec {IDLE[1]}>&-; wait "$idle_pid"; rm -rf "$work"' EXIT
  read -r ready <&"${IDLE[0]}"
  [[ $ready == ready ]] || { echo "time_suite.sh: idle_processes $idle failed" >&2; exit 2; }
fi
mkdir "$work/out-accept" "$work/out-reject"

# Both bakers at once, as the suite's two cases start them; the rejection exits 3.
floor_of() {
  "$1" --dat-dir "$work/accept" --landblocks 0xA9B4 --out "$work/out-accept" &
  local accept=$!
  "$1" --dat-dir "$work/reject" --landblocks 0xA9B4 --out "$work/out-reject" || true
  wait "$accept"  # only it: the idle processes run in the background too
}
floor() { floor_of "$standin"; }
# (Rewritten in place each round: the archives are opened with O_TRUNC and synced.)
mandated() {
  "$build/bench/write_case_dats" "$work/mandated"
  floor_of "$standin"
}
baseline_floor() { floor_of "$baseline/standin/ridgecast-standin"; }

# compare "LABEL" COMMAND "LABEL" COMMAND ...: RUNS rounds, each command once a round
# in the order given (EPOCHREALTIME: no process forked to read the clock), then one
# line per command.
compare() {
  local labels=() commands=() times=() start end i
  while (($#)); do
    labels+=("$1")
    commands+=("$2")
    times+=("")
    shift 2
  done
  for ((round = 0; round < runs; round++)); do
    for i in "${!commands[@]}"; do
      start=${EPOCHREALTIME/./}
      ${commands[i]} > /dev/null 2>&1 || true
      end=${EPOCHREALTIME/./}
      times[i]+="$((end - start)) "
    done
  done
  for i in "${!commands[@]}"; do
    tr ' ' '\n' <<< "${times[i]}" | sed '/^$/d' | sort -n | awk -v label="${labels[i]}" '
      { t[NR] = $1; sum += $1 }
      END { printf "  %-44s min %7.2f ms   median %7.2f ms   mean %7.2f ms   (%d runs)\n",
                   label, t[1] / 1000, t[int((NR + 1) / 2)] / 1000, sum / NR / 1000, NR }'
  done
}

echo "suite: $suite"
echo "baker: $standin"
[[ -z $baseline ]] || echo "baseline: $baseline"
echo "processes on the machine: $(find /proc -maxdepth 1 -name '[0-9]*' | wc -l) ($idle of them idle_processes)"

start_up=("a trivial C++ program printing one line" "$yardstick"
          "suite --list" "$suite --list")
whole=("floor: the stand-in twice at once" floor
       "floor: archives written, then the stand-in twice" mandated
       "suite, both cases at once (default)" "$suite"
       "suite, one case at a time (--test-threads 1)" "$suite --test-threads 1"
       "suite --hermetic, both cases at once" "$suite --hermetic"
       "suite --hermetic --test-threads 1" "$suite --hermetic --test-threads 1")
if [[ -n $baseline ]]; then
  start_up+=("baseline suite --list" "$baseline/ridgecast_preflight --list")
  whole+=("baseline floor: its stand-in twice at once" baseline_floor
          "baseline suite, both cases at once" "$baseline/ridgecast_preflight")
fi
echo "start-up:"
compare "${start_up[@]}"
echo "whole run:"
compare "${whole[@]}"
