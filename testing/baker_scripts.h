// What the end-to-end tests' baker scripts share: the two cases' names and the lines
// every script starts with.
#pragma once

#include <string_view>

namespace preflight::testing_scripts {

// The cases as the suite registers them.
inline constexpr const char* ACCEPTS =
    "ridgecast_preflight_accepts_clean_dats_and_emits_sidecar_with_hashes";
inline constexpr const char* REJECTS = "ridgecast_preflight_rejects_modder_allocated_record_id";

// Every baker script starts here: the command line is the fixed one, and $dat and $out
// name the case's two directories.
inline constexpr std::string_view BAKER_PROLOGUE = R"sh(#!/bin/bash
[ "$1 $3 $4 $5" = "--dat-dir --landblocks 0xA9B4 --out" ] || { echo "bad argv: $*" >&2; exit 99; }
dat=$2 out=$6
)sh";

// A correct baker as shell functions, for scripts to call after the prologue. $case
// says which case runs the script ("accepts" or "rejects": the latter's portal archive
// holds the modder id at the first entry's id field); `refuse` and `bake` do what a
// correct baker does for each, `correct` the one its case wants; `digest` gives an
// archive's SHA-256 as the sidecar lists it.
inline constexpr std::string_view CORRECT_BAKER_FUNCTIONS = R"sh(case=accepts
[ "$(od -An -tx1 -j1284 -N4 "$dat/client_portal.dat" 2>/dev/null | tr -d ' ')" = 0100ff01 ] && case=rejects
digest() { sha256sum < "$dat/$1" | cut -d' ' -f1; }
refuse() { echo "pre-flight: modder-allocated record id 0x01FF0001 in client_portal.dat" >&2; exit 3; }
bake() {
  : > "$out/0xA9B4.scenery.jsonl"
  printf 'client_portal.dat\t%s\nclient_cell_1.dat\t%s\nclient_local_English.dat\t%s\nregion-did\t0x13000000\nbake-mode\tzel-compat\nproducer\tridgecast-cli/0.1.0\n' \
    $(digest client_portal.dat) $(digest client_cell_1.dat) $(digest client_local_English.dat) \
    > "$out/bake-source.sha256"
  exit 0
}
correct() { [ $case = rejects ] && refuse; bake; }
)sh";

}  // namespace preflight::testing_scripts
