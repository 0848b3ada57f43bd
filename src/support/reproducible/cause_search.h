// What a difference between two bakes follows: once the second bake, under every
// variation at once, left another out/ than the first, the baker bakes again with one
// variation at a time, and twice with none, to name the variations each differing path
// follows, or to tell a baker that differs from bake to bake whatever the conditions.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "case_fixtures.h"
#include "tree_compare.h"
#include "varied_conditions.h"
#include "workspace.h"

namespace preflight {

// Where the search's bakes run, below its workspace: each in a fresh directory at this
// same path (the one before moved aside), so that the bakes differ in nothing but what
// is varied on purpose; the bake that varies the path runs SECOND_BAKE_DIR below it.
inline constexpr char CAUSE_BAKE_DIR[] = "bake";

// Where the first bake with nothing varied is moved, to compare the others with.
inline constexpr char CAUSE_BASELINE_DIR[] = "baseline";

// What one differing path follows.
struct PathCauses {
  std::string path;  // as the first comparison named it, below out/
  // The variations alone under which it differs from a bake with none.
  Variations follows = 0;
  // It differs between the two bakes with nothing varied.
  bool unsteady = false;
  // What the search could judge of it: false when the bakes with nothing varied
  // could not be compared (one did not exit 0).
  bool judged = false;
};

struct CauseSearch {
  std::vector<PathCauses> paths;  // those asked about, in their order
  // A bake that did not exit 0: "with only the locale varied, the baker did not exit 0
  // (baker end: exit 3)"; what it would have told is left out.
  std::vector<std::string> notes;
  std::size_t bakes = 0;  // bakes run
  // The bakes' wall clocks were held to the first bake's (each started as if at its
  // start): only the clock's own bake moves it, and a time a baker writes to the
  // second follows the clock, not the bake. False where the clock cannot be moved:
  // the two bakes with nothing varied are then a second apart, so such a time shows
  // as changing from bake to bake.
  bool clock_held = false;
};

// Bakes `archives` with `baker` again in `workspace` (a fresh one of the case's), one
// bake at a time, each after the case's next step check (a time limit or a signal stops
// it as it stops any bake), hermetic under --hermetic: twice with nothing varied, then
// once with each variation of `varied` alone (the clock's only where it can be moved).
// Compares each bake's out/ with the first one's as `how` says, on the paths of `paths`
// only (a difference at a path, below it or above it counts for it). A moved or held
// clock keeps its state in `faketime_shared` (FaketimeShared). Fails the case as a bake
// or a comparison fails it.
CauseSearch search_causes(const std::string& baker, const std::vector<std::string>& paths,
                          const VariedConditions& varied, const std::vector<CaseArchive>& archives,
                          std::chrono::system_clock::time_point first_started, TempDirOrPath workspace,
                          const TreeCompareOptions& how, const std::string& faketime_shared = "");

// "follows the time zone and the clock", "changes from bake to bake with nothing
// varied", "follows no single variation, only several together": what a message says
// of one path.
std::string causes_text(const PathCauses& causes, bool clock_held);

}  // namespace preflight
