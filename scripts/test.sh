#!/usr/bin/env bash
# The project's test command. In order, stopping at the first failure:
#   1. the normal build (g++, RelWithDebInfo, benchmarks built too) and all its tests;
#   2. the same under AddressSanitizer and UndefinedBehaviorSanitizer;
#   3. the same under ThreadSanitizer (the suite runs its two cases on two threads);
#   4. the fuzzer (clang): its saved corpus replayed, then a bounded fuzz session;
#   5. clang-tidy over the normal build's sources.
# Any sanitizer report ends its process with an error, so it fails its test.
#
#   bash scripts/test.sh            FUZZ_SECONDS=N sets the fuzz session's length (60)
#
# Builds go to build/<preset> (see CMakePresets.json). The last line counts the tests
# of the three builds. First it installs what the machine lacks for all that
# (scripts/install-deps.sh test).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh test

fuzz_seconds=${FUZZ_SECONDS:-60}
passed=0
failed=0
started=$SECONDS

section() { printf '\n======== %s (%ds) ========\n' "$*" $((SECONDS - started)); }

for preset in default asan tsan; do
  section "$preset: configure"
  cmake --preset "$preset"
  section "$preset: build"
  cmake --build --preset "$preset"
  section "$preset: test"
  ctest --preset "$preset" 2>&1 | tee "build/$preset/ctest.log"
  # "100% tests passed, 0 tests failed out of 98"
  read -r bad total < <(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\1 \2/p' \
                          "build/$preset/ctest.log")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
done

section "fuzz: build (clang, libFuzzer)"
cmake --preset fuzz
cmake --build --preset fuzz
fuzzer=build/fuzz/fuzz/parse_dat_fuzzer

section "fuzz: replay of fuzz/corpus"
"$fuzzer" -runs=0 fuzz/corpus

section "fuzz: ${fuzz_seconds}s session"
# The session grows a corpus of its own from fresh seeds and the saved one; the saved
# corpus only changes by hand, with each finding kept there once it is fixed.
work=build/fuzz/session
rm -rf "$work"
mkdir -p "$work/findings"
build/fuzz/fuzz/write_seed_corpus "$work/corpus"
if ! "$fuzzer" -max_total_time="$fuzz_seconds" -max_len=16384 -print_final_stats=1 \
       -artifact_prefix="$work/findings/" "$work/corpus" fuzz/corpus > "$work/fuzz.log" 2>&1; then
  tail -n 60 "$work/fuzz.log"
  echo "fuzz: a finding, kept in $work/findings/: fix it, then add the input to fuzz/corpus/"
  exit 1
fi
grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$work/fuzz.log" || true
echo "fuzz: no finding; corpus grew to $(find "$work/corpus" -type f | wc -l) inputs"

section "clang-tidy"
run-clang-tidy -p build/default -j 2 -quiet \
  > build/default/clang-tidy.log 2>&1 || {
  grep -E 'warning:|error:' build/default/clang-tidy.log || tail -n 40 build/default/clang-tidy.log
  echo "clang-tidy: findings above (whole log: build/default/clang-tidy.log)"
  exit 1
}
echo "clang-tidy: no finding"

section "done"
echo "total: $passed passed, $failed failed"
