// Which fault points a check tries, from the points its reference bake made: every
// one of each kind while a bake has no more than the bound, else those that most often
// decide what a crash or a failed write leaves, then the rest spread evenly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "keeper_channel.h"

namespace preflight {

// The most points of each kind (crashes; writes failed with ENOSPC; with EIO) tried by
// default, each costing one bake: an honest bake of one landblock makes a dozen or two
// changes under out/, so all of them are tried; a bake of thousands of writes is
// checked in some 300 bakes, a few seconds at the stand-in's speed of baking.
inline constexpr std::size_t FAULT_POINTS_PER_KIND = 100;

// The most --fault-points accepts: a bound, not a loop without end.
inline constexpr std::size_t MAX_FAULT_POINTS_PER_KIND = 1'000'000;

// One fault to make: a crash before the `index`-th change, or a write or sync failed
// with `error`.
struct FaultTarget {
  FaultMode mode = FaultMode::Crash;
  int error = 0;
  std::uint64_t index = 0;
};

// What a check tries, in order (crashes first, then ENOSPC, then EIO, each by index),
// and of how many it could have.
struct FaultSchedule {
  std::vector<FaultTarget> targets;
  std::uint64_t changes = 0;  // crash points the reference bake had
  std::uint64_t writes = 0;   // writes and syncs it had (each tried with both errors)
  std::uint64_t crashes_tried = 0;
  std::uint64_t writes_tried = 0;  // for each of the two errors
};

// Chooses at most `bound` points of each kind from `reference` (the points in the
// order the bake made them). Past the bound, first every rename, link, unlink, create,
// mkdir, truncate and sync (for failed writes: every sync) and the first and the last
// write of each file, in order, as far as the bound goes; then the other writes, spread
// evenly over them.
FaultSchedule schedule_faults(const std::vector<FaultPoint>& reference, std::size_t bound);

}  // namespace preflight
