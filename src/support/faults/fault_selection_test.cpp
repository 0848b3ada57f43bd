#include "fault_selection.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace preflight {
namespace {

// A bake's points from a compact text: one letter per point (c create, w write,
// s sync, r rename), each write of the file named by the digit after it.
std::vector<FaultPoint> points(const std::string& text) {
  std::vector<FaultPoint> made;
  std::uint64_t changes = 0;
  std::uint64_t writes = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    FaultPoint point;
    point.change = ++changes;
    switch (text[i]) {
      case 'c': point.kind = PointKind::Create; break;
      case 'r': point.kind = PointKind::Rename; break;
      case 's': point.kind = PointKind::Sync; point.write = ++writes; break;
      default:
        point.kind = PointKind::Write;
        point.write = ++writes;
        point.file = std::string(1, text[++i]);
    }
    made.push_back(point);
  }
  return made;
}

// The indices of one kind's targets, in order.
std::vector<std::uint64_t> tried(const FaultSchedule& schedule, FaultMode mode, int error = 0) {
  std::vector<std::uint64_t> indices;
  for (const FaultTarget& target : schedule.targets) {
    if (target.mode == mode && target.error == error) indices.push_back(target.index);
  }
  return indices;
}

TEST(FaultSelection, EveryPointWithinTheBound) {
  const FaultSchedule schedule = schedule_faults(points("cw1w1sr"), 100);
  EXPECT_EQ(tried(schedule, FaultMode::Crash), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(tried(schedule, FaultMode::Fail, ENOSPC), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(tried(schedule, FaultMode::Fail, EIO), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(schedule.changes, 5u);
  EXPECT_EQ(schedule.writes, 3u);
}

// Past the bound: the creates, renames and syncs and each file's first and last write
// first, then the other writes spread evenly over them; the order stays the bake's.
TEST(FaultSelection, PastTheBoundWhatDecidesMostComesFirst) {
  // c, 8 writes of file 1, s, r, c, 2 writes of file 2, r: 15 changes.
  const FaultSchedule schedule = schedule_faults(points("cw1w1w1w1w1w1w1w1srcw2w2r"), 9);
  // First: 1 (c), 2 and 9 (first and last of file 1), 10 (s), 11 (r), 12 (c), 13 and
  // 14 (file 2), 15 (r); nothing left for the middle writes.
  EXPECT_EQ(tried(schedule, FaultMode::Crash), (std::vector<std::uint64_t>{1, 2, 9, 10, 11, 12, 13, 14, 15}));
  const FaultSchedule wider = schedule_faults(points("cw1w1w1w1w1w1w1w1srcw2w2r"), 11);
  // Two more, from the middle writes 3 to 8: the middles of two equal stretches.
  EXPECT_EQ(tried(wider, FaultMode::Crash), (std::vector<std::uint64_t>{1, 2, 4, 7, 9, 10, 11, 12, 13, 14, 15}));
  // Writes and syncs: 11 of them; the bound 4 takes the edges (1, 8 of file 1, the sync
  // 9, 10 and 11 of file 2) in order as far as it goes.
  EXPECT_EQ(tried(schedule_faults(points("cw1w1w1w1w1w1w1w1srcw2w2r"), 4), FaultMode::Fail, ENOSPC),
            (std::vector<std::uint64_t>{1, 8, 9, 10}));
  EXPECT_EQ(wider.crashes_tried, 11u);
}

}  // namespace
}  // namespace preflight
