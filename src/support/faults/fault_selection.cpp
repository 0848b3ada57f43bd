/*
 * Builds the list of faults to try from the points of a reference bake. One pass marks each file's
 * first and last write, a second sorts the points into changes and writes, each with a parallel
 * list of flags for what goes first; both then go through the same bounded choice, and the chosen
 * indices become targets.
 */
#include "fault_selection.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>

namespace preflight {

namespace {

// From `candidates` (indices, ascending), those `first` says go first, then the others
// spread evenly, at most `bound` in all; ascending.
std::vector<std::uint64_t> choose(const std::vector<std::uint64_t>& candidates, const std::vector<bool>& first,
                                  std::size_t bound) {
  if (candidates.size() <= bound) return candidates;
  std::vector<std::uint64_t> chosen;
  std::vector<std::uint64_t> rest;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // Once the bound is full, a further preferred candidate is dropped rather than moved to the
    // rest; no room is left by then, so the rest is not drawn on either.
    if (first[i] && chosen.size() < bound) {
      chosen.push_back(candidates[i]);
    } else if (!first[i]) {
      rest.push_back(candidates[i]);
    }
  }
  const std::size_t room = bound - chosen.size();
  // The middle of each of `room` equal stretches of the rest.
  for (std::size_t i = 0; i < room && !rest.empty(); ++i) {
    // With 3 to 8 as the rest and room for 2, the places are 1*6/4 = 1 and 3*6/4 = 4, which gives
    // 4 and 7. The rest is always larger than the room here, so no place comes up twice.
    chosen.push_back(rest[(2 * i + 1) * rest.size() / (2 * room)]);
  }
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

}  // namespace

FaultSchedule schedule_faults(const std::vector<FaultPoint>& reference, std::size_t bound) {
  FaultSchedule schedule;
  // The first and the last write of each file, by the place of each point.
  std::map<std::string, std::pair<std::size_t, std::size_t>> writes_of;
  for (std::size_t i = 0; i < reference.size(); ++i) {
    if (reference[i].kind != PointKind::Write) continue;
    auto [at, added] = writes_of.try_emplace(reference[i].file, i, i);
    // The places only rise, so the latest overwrite is the last write; a file written once keeps
    // the same place for both.
    if (!added) at->second.second = i;
  }
  std::vector<bool> edge(reference.size(), false);
  for (const auto& [file, places] : writes_of) {
    edge[places.first] = true;
    edge[places.second] = true;
  }
  std::vector<std::uint64_t> changes;
  std::vector<bool> changes_first;
  std::vector<std::uint64_t> writes;
  std::vector<bool> writes_first;
  for (std::size_t i = 0; i < reference.size(); ++i) {
    const FaultPoint& point = reference[i];
    const bool is_write = point.kind == PointKind::Write;
    changes.push_back(point.change);
    changes_first.push_back(!is_write || edge[i]);
    // A write number of 0 marks a point that can be crashed before but not failed.
    if (point.write != 0) {
      writes.push_back(point.write);
      writes_first.push_back(!is_write || edge[i]);
    }
  }
  schedule.changes = changes.size();
  schedule.writes = writes.size();
  const std::vector<std::uint64_t> crashes = choose(changes, changes_first, bound);
  const std::vector<std::uint64_t> failed = choose(writes, writes_first, bound);
  schedule.crashes_tried = crashes.size();
  schedule.writes_tried = failed.size();
  for (const std::uint64_t index : crashes) schedule.targets.push_back({FaultMode::Crash, 0, index});
  // The same indices are used for both errors, so each chosen write costs two bakes.
  for (const int error : {ENOSPC, EIO}) {
    for (const std::uint64_t index : failed) schedule.targets.push_back({FaultMode::Fail, error, index});
  }
  return schedule;
}

}  // namespace preflight
