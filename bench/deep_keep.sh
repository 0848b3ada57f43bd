#!/usr/bin/env bash
# A deep keep held to a time and a memory bound: the suite copy whose baker
# (deep_baker) leaves a chain N levels deep with one file at each level (2N entries)
# and fails, run on the acceptance case alone for each N, without a keep (the workspace
# only deleted) and with --artifacts and --junit. Each line gives the least wall time
# over the rounds, the largest peak RSS (/usr/bin/time's %M: the suite, or the baker it
# reaped) and the sizes of result.json and the JUnit file.
#
# The bound, checked for every N: the keep costs at most KEEP_TIME_FACTOR (default 8)
# times the deletion's wall time plus a second, its peak RSS at most KEEP_RSS_MIB
# (default 64) MiB, and result.json and the JUnit file at most 2 MiB each. A keep
# that grows with the square of the depth (each entry's whole path built again, every
# path listed whole) fails it from N = 5,000 on. Exits 1 when any N is over the bound.
#
#   bash bench/deep_keep.sh [BUILD_DIR] [ROUNDS] [N...]
#
# Defaults: build/default, 3, and N = 5000 10000 20000.
set -euo pipefail

build=$(cd "${1:-build/default}" && pwd)
rounds=${2:-3}
shift $(( $# > 2 ? 2 : $# ))
levels=("${@:-5000 10000 20000}")
read -r -a levels <<< "${levels[*]}"
time_factor=${KEEP_TIME_FACTOR:-8}
rss_mib=${KEEP_RSS_MIB:-64}
bench=$build/bench
for tool in preflight_deep_baker deep_baker; do
  [[ -x $bench/$tool ]] || { echo "deep_keep.sh: $bench/$tool is missing: build it first" >&2; exit 2; }
done
[[ -x /usr/bin/time ]] || { echo "deep_keep.sh: /usr/bin/time is missing (apt-get install time)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
accepts=ridgecast_preflight_accepts_clean_dats_and_emits_sidecar_with_hashes
over=0

# Runs the command ROUNDS times; prints the least wall time and the largest peak RSS (KiB).
measure() {
  local least="" rss=0 line wall kib
  for ((round = 0; round < rounds; round++)); do
    rm -rf "$work/kept" "$work/junit.xml"
    /usr/bin/time -f "%e %M" -o "$work/time" bash -c "$1 > $work/console 2>&1" || true
    line=$(tail -n 1 "$work/time")
    wall=${line% *}
    kib=${line#* }
    if [[ -z $least ]] || awk -v a="$wall" -v b="$least" 'BEGIN { exit !(a < b) }'; then least=$wall; fi
    (( kib > rss )) && rss=$kib
  done
  echo "$least $rss"
}

for n in "${levels[@]}"; do
  export DEEP_BAKER_LEVELS=$n
  read -r plain_wall plain_rss < <(measure "$bench/preflight_deep_baker --exact $accepts")
  read -r keep_wall keep_rss < <(measure \
    "$bench/preflight_deep_baker --exact $accepts --artifacts $work/kept --junit $work/junit.xml")
  result=$(stat -c %s "$work/kept/$accepts/result.json" 2>/dev/null || echo 0)
  junit=$(stat -c %s "$work/junit.xml" 2>/dev/null || echo 0)
  verdict=$(awk -v k="$keep_wall" -v p="$plain_wall" -v f="$time_factor" -v r="$keep_rss" -v m="$rss_mib" \
                -v j="$result" -v x="$junit" '
    BEGIN { ok = k <= f * p + 1 && r <= m * 1024 && j > 0 && j <= 2097152 && x > 0 && x <= 2097152
            print ok ? "within the bound" : "OVER THE BOUND" }')
  [[ $verdict == "within the bound" ]] || over=1
  printf "N = %6d  deleted only: %6.2f s %6.1f MiB   kept: %6.2f s %6.1f MiB  result.json %8d bytes  junit %7d bytes  %s\n" \
    "$n" "$plain_wall" "$(awk -v k="$plain_rss" 'BEGIN { print k / 1024 }')" "$keep_wall" \
    "$(awk -v k="$keep_rss" 'BEGIN { print k / 1024 }')" "$result" "$junit" "$verdict"
done
exit $over
