#!/usr/bin/env bash
# Builds the suite, its default baker (the stand-in) and the fixtures tool, and runs the
# suite; the options are the suite's own (`bash scripts/run.sh --help`). Installs first
# what the build lacks (scripts/install-deps.sh run). The build goes to build/run,
# without the project's tests: only the three programs are compiled. The fixtures tool,
# build/run/ridgecast-preflight-fixtures, writes a red case's very inputs to reproduce it.
#
#   bash scripts/run.sh [SUITE OPTIONS] [FILTERS...]
#
# The exit status is the suite's. CMake's and the compiler's output goes to
# build/run/build.log and is shown only when the build fails. The suite runs in the
# caller's directory, so relative paths among its options (--junit report.xml) are
# the caller's.
set -euo pipefail
root=$(CDPATH= cd -- "$(dirname -- "$0")/.." && pwd)

bash "$root/scripts/install-deps.sh" run

build=$root/build/run
log=$build/build.log
mkdir -p "$build"
fail() {
  tail -n 40 "$log" >&2
  echo "run.sh: the build failed (whole log: $log)" >&2
  exit 1
}
# Configured once; after that the build itself reconfigures when a CMakeLists.txt
# changes. g++ by name: the compiler the install step provides, whatever `c++` is.
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=g++ \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRIDGECAST_BUILD_TESTS=OFF > "$log" 2>&1 || fail
fi
# One line while a build has work to do; nothing when everything is up to date.
targets=(ridgecast_preflight ridgecast-preflight-fixtures)
plan=$(cmake --build "$build" --target "${targets[@]}" -- -n 2>&1 || true)
if [[ $plan != *"no work to do"* ]]; then
  echo "run.sh: building the suite, the stand-in and the fixtures tool in $build (log: $log)" >&2
  cmake --build "$build" -j2 --target "${targets[@]}" >> "$log" 2>&1 || fail
fi

exec "$build/ridgecast_preflight" "$@"
