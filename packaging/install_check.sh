#!/usr/bin/env bash
# The install and the Debian package, as a team uses them, from a build of their own
# (tests off, so it needs no test libraries):
#   1. configured with a staging prefix, built, installed: the installed suite passes
#      against the installed stand-in under the installed keeper with the build tree
#      moved away, names it as the stand-in it judged, and nothing installed names the
#      build tree;
#   2. configured again with the prefix /usr and packed with cpack -G DEB: dpkg-deb
#      shows the files, the computed dependencies, the version and the baker; the
#      packed suite was built for /usr/bin/ridgecast-standin; lintian, when it is
#      installed, reports no error.
#
#   install_check.sh SOURCE_DIR GENERATOR CXX_COMPILER VERSION
set -euo pipefail
src=$1 generator=$2 cxx=$3 version=$4

work=$(mktemp -d "${TMPDIR:-/tmp}/preflight-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/stage/usr
fail() { echo "install_check: $*" >&2; exit 1; }
quiet() { "$@" > "$work/step.log" 2>&1 || { cat "$work/step.log" >&2; fail "failed: $*"; }; }
for tool in dpkg-deb dpkg-shlibdeps file; do
  command -v "$tool" > /dev/null || fail "$tool is missing (Debian packages dpkg-dev, file)"
done

# 1. Install into a staging prefix, compiled in as the installed programs' own.
quiet cmake -S "$src" -B "$work/build" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=Release -DRIDGECAST_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX="$prefix"
quiet cmake --build "$work/build" -j 2
quiet cmake --install "$work/build"

installed=$(cd "$prefix" && find . -type f | sort | tr '\n' ' ')
expected="./bin/ridgecast-preflight-fixtures ./bin/ridgecast-standin ./bin/ridgecast_preflight \
./libexec/ridgecast-preflight/ridgecast-preflight-keeper \
./share/doc/ridgecast-preflight/changelog.gz ./share/doc/ridgecast-preflight/copyright \
./share/man/man1/ridgecast_preflight.1.gz "
[ "$installed" = "$expected" ] || fail "installed files: $installed; expected: $expected"
if grep -rlF "$work/build" "$prefix"; then fail "the files above name the build tree"; fi
zcat "$prefix/share/man/man1/ridgecast_preflight.1.gz" > "$work/manual"
grep -qxF ".I $prefix/bin/ridgecast-standin" "$work/manual" ||
  fail "the manual page does not state the installed stand-in as the baker"
grep -qxF ".I $prefix/libexec/ridgecast-preflight/ridgecast-preflight-keeper" "$work/manual" ||
  fail "the manual page does not state the installed keeper"

# The build tree out of the way: the installed suite can only run the installed stand-in.
mv "$work/build" "$work/build-moved"
"$prefix/bin/ridgecast_preflight" --help > "$work/help" || fail "--help failed"
grep -qxF "  baker           $prefix/bin/ridgecast-standin (present and executable)" "$work/help" ||
  fail "--help of the installed suite: $(tail -n 3 "$work/help")"
# It runs the installed keeper: the build tree's is gone, and the run below passes.
grep -qxF "  keeper          $prefix/libexec/ridgecast-preflight/ridgecast-preflight-keeper (present and executable)" \
  "$work/help" || fail "--help of the installed suite: $(tail -n 3 "$work/help")"
"$prefix/bin/ridgecast_preflight" > "$work/run" 2>&1 || { cat "$work/run" >&2; fail "installed suite failed"; }
grep -q '^test result: ok. 2 passed;' "$work/run" || fail "installed suite: $(cat "$work/run")"
# Its first line names the baker it judged, and says it is the stand-in.
head -n 1 "$work/run" | grep -qF "judges the baker $prefix/bin/ridgecast-standin (this project's stand-in, not a real baker; sha256 " ||
  fail "installed suite's first line: $(head -n 1 "$work/run")"
"$prefix/bin/ridgecast-preflight-fixtures" "$work/fixtures" > "$work/fixtures.txt" ||
  fail "installed fixtures tool failed"
grep -q "^    $prefix/bin/ridgecast-standin --dat-dir " "$work/fixtures.txt" ||
  fail "fixtures tool's command line: $(cat "$work/fixtures.txt")"
mv "$work/build-moved" "$work/build"

# 2. The package, for /usr. Only the programs that print the prefix are rebuilt.
quiet cmake "$work/build" -DCMAKE_INSTALL_PREFIX=/usr
quiet cmake --build "$work/build" -j 2
(cd "$work/build" && quiet cpack -G DEB -B "$work/package")
debs=("$work"/package/*.deb)
[ ${#debs[@]} = 1 ] || fail "expected one package, got: ${debs[*]}"
deb=${debs[0]}

contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort | tr '\n' ' ')
expected="./usr/bin/ridgecast-preflight-fixtures ./usr/bin/ridgecast-standin \
./usr/bin/ridgecast_preflight ./usr/libexec/ridgecast-preflight/ridgecast-preflight-keeper \
./usr/share/doc/ridgecast-preflight/changelog.gz \
./usr/share/doc/ridgecast-preflight/copyright ./usr/share/man/man1/ridgecast_preflight.1.gz "
[ "$contents" = "$expected" ] || fail "package contents: $contents; expected: $expected"
[ "$(dpkg-deb -f "$deb" Package)" = ridgecast-preflight ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version: $(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
# Computed, with versions: the C and C++ runtimes at least, each library the
# executables need.
for lib in libc6 libstdc++6; do
  [[ ", $depends" == *", $lib (>= "* ]] || fail "Depends lacks $lib: $depends"
done
# Read whole before matching: under pipefail, a grep -q that stops at its match would
# fail the pipe with the writer's SIGPIPE.
description=$(dpkg-deb -f "$deb" Description)
grep -qE '^ +/usr/bin/ridgecast-standin$' <<<"$description" ||
  fail "description does not state the baker: $description"
dpkg-deb -x "$deb" "$work/root"
"$work/root/usr/bin/ridgecast_preflight" --help > "$work/packed-help"
grep -q '^  baker           /usr/bin/ridgecast-standin (' "$work/packed-help" ||
  fail "the packed suite is not built for /usr/bin/ridgecast-standin"
grep -q '^  keeper          /usr/libexec/ridgecast-preflight/ridgecast-preflight-keeper (' "$work/packed-help" ||
  fail "the packed suite does not run the packed keeper: $(tail -n 1 "$work/packed-help")"
if command -v lintian > /dev/null; then
  lintian --fail-on error "$deb" > "$work/lintian" 2>&1 || { cat "$work/lintian" >&2; fail "lintian: errors"; }
fi
echo "install_check: installed suite passed against the installed stand-in; $(basename "$deb"): Depends: $depends"
