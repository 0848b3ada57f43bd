#!/usr/bin/env bash
# Installs the Debian packages a profile needs that the machine lacks, and nothing else;
# shared by scripts/run.sh and scripts/test.sh.
#
#   bash scripts/install-deps.sh run     build the suite and the stand-in, and run them
#   bash scripts/install-deps.sh test    build and pass the project's own tests
#
# On a machine that has them all it reads the package database and exits: no update of
# the package lists, no root needed. Otherwise it needs root (or sudo) for apt-get.
# The test profile also installs, once, the JUnit readers of other tools that the tests
# hand the suite's reports to (below).
set -euo pipefail
root=$(CDPATH= cd -- "$(dirname -- "$0")/.." && pwd)

# The suite and the stand-in: the compiler, CMake and its generators (Ninja for the
# scripts and the presets, make for a plain `cmake -S . -B build`), pkg-config to find
# the digest library, and the digest library (Nettle).
run_packages=(g++ cmake ninja-build make pkg-config nettle-dev)

# The tests on top: GoogleTest, Python for the report checks, Google Benchmark (the
# default preset builds the benchmarks), clang with its fuzzer runtime for the fuzzing
# round, and clang-tidy. g++ brings the ASan, UBSan and TSan runtimes with it.
test_packages=("${run_packages[@]}" libgtest-dev python3 libbenchmark-dev
               clang libclang-rt-14-dev clang-tidy)
# Packaging: the test that builds and inspects the Debian package (dpkg-shlibdeps
# computes its dependencies; CPack asks `file` which files are executables).
test_packages+=(dpkg-dev file)
# The reproducibility check's variations, so its tests vary what a real machine can:
# libfaketime moves a second bake's clock (47 KB); locales holds the sources of the
# locale generated below (3.9 MB to fetch, present on most machines).
test_packages+=(libfaketime locales)
# A locale that writes dates and numbers otherwise than C, generated from those sources
# (about 2 s, 3 MB in /usr/lib/locale/locale-archive), rather than locales-all's 227 MB.
test_locale=de_DE.UTF-8
# A JUnit reader for the reports' test: Python's junitparser, as Debian packages it.
test_packages+=(python3-junitparser)

case ${1:-} in
  run) needed=("${run_packages[@]}") ;;
  test) needed=("${test_packages[@]}") ;;
  *) echo "usage: $0 run|test" >&2; exit 2 ;;
esac

missing=()
for pkg in "${needed[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$pkg")
done
# Node.js and npm, which install the other readers: the machine's own where it has them
# (a newer one than Debian's may stand outside the package database), else Debian's.
if [[ $1 == test ]] && ! { command -v node && command -v npm; } > /dev/null; then
  missing+=(nodejs npm)
fi
# The C library spells an installed UTF-8 locale "de_DE.utf8".
locale_missing=false
if [[ $1 == test ]] && ! locale -a 2>/dev/null | grep -qx "${test_locale%.UTF-8}.utf8"; then
  locale_missing=true
fi

sudo=()
if { ((${#missing[@]})) || $locale_missing; } && ((EUID != 0)); then
  command -v sudo > /dev/null || {
    what=${missing[*]}
    $locale_missing && what+="${what:+ and }the locale $test_locale"
    echo "install-deps.sh: missing $what; run as root, or install them" >&2
    exit 1
  }
  sudo=(sudo)
fi
if ((${#missing[@]})); then
  echo "install-deps.sh: installing ${missing[*]}" >&2
  # Quiet (-qq): the person wants the suite's report or the tests' results, not apt's.
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}" > /dev/null
fi
if $locale_missing; then
  echo "install-deps.sh: generating the locale $test_locale" >&2
  "${sudo[@]}" localedef -i "${test_locale%.UTF-8}" -f UTF-8 "$test_locale"
fi
[[ $1 == test ]] || exit 0

# The JUnit readers from the npm registry (junit-to-ctrf, test-results-parser), at the
# versions testing/report-readers/package-lock.json pins, into build/report-readers:
# when they are not there, or the pins changed; the tests then read them without the
# network. No install scripts run: the readers need none.
pins=$root/testing/report-readers
readers=$root/build/report-readers
if ! cmp -s "$pins/package-lock.json" "$readers/installed-lock.json"; then
  echo "install-deps.sh: installing the report readers into $readers" >&2
  rm -rf "$readers"
  mkdir -p "$readers"
  cp "$pins/package.json" "$pins/package-lock.json" "$readers/"
  (cd "$readers" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error > /dev/null)
  cp "$pins/package-lock.json" "$readers/installed-lock.json"
fi
