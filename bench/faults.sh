#!/usr/bin/env bash
# What --check-faults costs.
#  - The acceptance case against a quick C baker, plain and with the check, taking turns
#    round by round. bench's min_baker writes its outputs in place, so the check fails
#    it at its 4th point; the tests' fault_baker in its "staged" mode (statically linked,
#    each output written under a temporary name, synced and renamed, the sidecar last)
#    passes, and is measured instead: wall and CPU time (/usr/bin/time's %U + %S, which
#    counts the reaped bakers and keepers), and so each fault bake's share of the check
#    (the check's bakes are its reference bake and one per point tried, read from its
#    notice) beside the plain case's single bake.
#  - A bake of 3,000 small writes (the tests' fault_baker, statically linked) checked
#    within the default bound, and within a tenth of it: the wall time, and the peak
#    RSS of the suite, which stays flat with the points tried.
#
#   bash bench/faults.sh [BUILD_DIR] [ROUNDS]
#
# Defaults: build/default, 10 (the 3,000 writes: 3 rounds).
set -euo pipefail

build=$(cd "${1:-build/default}" && pwd)
rounds=${2:-10}
under_test=$build/tests/preflight_under_test
fault_baker=$build/tests/fault_baker
for tool in "$under_test" "$fault_baker"; do
  [[ -x $tool ]] || { echo "faults.sh: $tool is missing: build it first" >&2; exit 2; }
done
[[ -x /usr/bin/time ]] || { echo "faults.sh: /usr/bin/time is missing (apt-get install time)" >&2; exit 2; }
accepts=ridgecast_preflight_accepts_clean_dats_and_emits_sidecar_with_hashes
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Baker scripts for the suite copy under test: fault_baker in MODE with the sidecar's
# text, the archives' digests taken once and kept (the cases' archives never change),
# so that each bake costs about what the stand-in's does, not three sha256sum runs.
for mode in staged many; do
  cat > "$work/$mode" <<SCRIPT
#!/bin/bash
dat=\$2 out=\$6
digest() { sha256sum < "\$dat/\$1" | cut -d' ' -f1; }
[ -s $work/sidecar ] || printf 'client_portal.dat\t%s\nclient_cell_1.dat\t%s\nclient_local_English.dat\t%s\nregion-did\t0x13000000\nbake-mode\tzel-compat\nproducer\tridgecast-cli/0.1.0\n' \$(digest client_portal.dat) \$(digest client_cell_1.dat) \$(digest client_local_English.dat) > $work/sidecar
exec $fault_baker $mode "\$out" "\$(cat $work/sidecar)"
SCRIPT
  chmod 755 "$work/$mode"
done

# measure ROUNDS NAME COMMAND...: the commands take turns; a line each: the median wall
# and CPU times, the largest peak RSS, and the bakes the last run's notice counted.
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
      /usr/bin/time -f "%e %U %S %M" -o "$work/time" bash -c "${commands[$i]} > $work/console-$i 2>&1" ||
        { echo "faults.sh: ${commands[$i]} failed:" >&2; cat "$work/console-$i" >&2; exit 1; }
      tail -n 1 "$work/time" >> "$work/times-$i"
    done
  done
  for i in "${!commands[@]}"; do
    # The reference bake, the crash points and both errors' failed writes.
    local bakes
    bakes=$(sed -n 's/.*fault check: \([0-9]*\) crash points\? of [0-9]* and \([0-9]*\) failed writes\? .*/\1 \2/p' \
              "$work/console-$i" | awk '{ print 1 + $1 + 2 * $2 }')
    awk -v name="${names[$i]}" -v bakes="${bakes:-1}" '
      { wall[NR] = $1; cpu[NR] = $2 + $3; if ($4 > rss) rss = $4 }
      function median(a,   i, j, t) {
        for (i = 1; i <= NR; i++) for (j = i + 1; j <= NR; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
        return a[int((NR + 1) / 2)]
      }
      END { w = median(wall); c = median(cpu)
            printf "  %-28s wall median %7.3f s  CPU median %7.3f s  peak RSS %6.1f MiB  %4d bakes: %6.2f ms wall, %6.2f ms CPU each  (%d runs)\n",
                   name, w, c, rss / 1024, bakes, 1000 * w / bakes, 1000 * c / bakes, NR }' "$work/times-$i"
    rm -f "$work/times-$i"
  done
}

echo "$(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "the acceptance case against a quick C baker that stages its outputs:"
measure "$rounds" \
  "plain" "RIDGECAST_TEST_BAKER=$work/staged $under_test --exact $accepts" \
  "--check-faults" "RIDGECAST_TEST_BAKER=$work/staged $under_test --exact $accepts --check-faults"
echo "the acceptance case, 3,000 small writes under out/:"
measure "${MANY_ROUNDS:-3}" \
  "--check-faults" "RIDGECAST_TEST_BAKER=$work/many $under_test --exact $accepts --check-faults" \
  "--check-faults --fault-points 10" "RIDGECAST_TEST_BAKER=$work/many $under_test --exact $accepts --check-faults --fault-points 10"
