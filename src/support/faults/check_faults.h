// The fault check of both cases (--check-faults): the case's bake again, once per
// fault point, each in a fresh out/, and what each leaves judged. A point is a change
// the baker's tree makes to a file under out/ (a create or an open for writing, a
// write, a truncate, a rename, a link, an unlink, a mkdir, a sync): the tree is killed
// just before it (a crash), or a write or sync fails with ENOSPC or EIO, the call not
// made. The keeper makes the faults (keeper_channel.h's FaultPlan).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "case_fixtures.h"
#include "keeper_channel.h"
#include "second_bake.h"
#include "workspace.h"

namespace preflight {

// Which case's bake is checked, and so what must hold after each point:
// - Accepts: after a crash, a sidecar only beside a complete out/ (every file of the
//   complete bake there, byte for byte; leftovers are a notice); after a failed write,
//   an exit other than 0, or 0 with out/ complete, and a sidecar only beside a
//   complete out/;
// - Rejects: no sidecar, ever.
enum class FaultCase { Accepts, Rejects };

// Where the fault check's bakes run, below their workspace, and where the out/ of its
// failing point (with its dat_dir, streams and command) is kept, below DIR/CASE.
inline constexpr char FAULT_BAKES_DIR[] = "faults";
inline constexpr char FAULT_POINT_KEPT[] = "fault-point";

// Nothing unless the harness asked for the check (CaseReport::check_faults). Otherwise,
// in one new workspace of `new_workspace`, set up in `bakes` (declared before the
// case's own workspace, so that with --artifacts what the failing point left is kept
// beside the case's evidence: SecondBake): a reference bake of `archives` that records
// the points, then one bake per point of schedule_faults (fault_selection.h) with
// CaseReport::fault_points the bound of each kind. Fails the case at the first point
// whose outcome breaks what must hold, naming the fault, the call and its path as the
// baker made it, the process, what out/ then held against the complete bake, and how
// the baker ended when it ended by itself. Passes with a notice of the points tried
// and not, those not reached, and the leftovers seen.
void check_faults(const std::string& baker, FaultCase which, const std::vector<CaseArchive>& archives,
                  const std::function<TempDirOrPath()>& new_workspace, SecondBake& bakes);

// "the 7th": an ordinal in English digits.
std::string ordinal(std::uint64_t n);

// A point's call as the baker made it: `rename(".b.part", "b")`; a call on a
// descriptor with the path it is open on: `write(5, 4096 bytes) on "/ws/out/x.part"`;
// each path escaped as a C string literal's body.
std::string call_text(const FaultPoint& point);

}  // namespace preflight
