// A second bake of the acceptance case, to see whether the baker's output is
// reproducible: its workspace, its run under varied conditions, the wait that puts it
// in a later second than the first, and its evidence, kept beside the first bake's.
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "baker.h"
#include "case_report.h"
#include "varied_conditions.h"
#include "workspace.h"

namespace preflight {

// Where, below the second bake's workspace, its dat_dir, out and HOME are: two levels
// deeper than the first bake's and longer, so that a baker that writes its paths
// writes other bytes.
inline constexpr char SECOND_BAKE_DIR[] = "reproducibility/second-bake";

// Where the second bake's evidence goes in the case's kept folder: DIR/CASE/second-bake,
// with its dat_dir, out, stdout, stderr and command, beside the first bake's out.
inline constexpr char SECOND_BAKE_KEPT[] = "second-bake";

// The longest the wait for a later second takes: a second, and a margin for a clock
// that is stepped meanwhile.
inline constexpr std::chrono::milliseconds LATER_SECOND_WAIT_MAX{2000};

// Declare it before the case's own workspace, so that it is released after it: the
// first bake's evidence is then in DIR/CASE, and this one's goes into
// DIR/CASE/second-bake (keep_evidence, with the channel's request pointed there; its
// files are added to the case's kept ones, so result.json lists them). Released
// otherwise as a workspace is: deleted with everything in it.
//
// The fault check's bakes use one too (check_faults.h), with a place and a kept folder
// of their own: the out/ its failing point left is kept in DIR/CASE/KEPT.
struct SecondBake {
  SecondBake() = default;
  SecondBake(std::string_view place, std::string_view kept) : dir(place), kept_as(kept) {}
  SecondBake(const SecondBake&) = delete;
  SecondBake& operator=(const SecondBake&) = delete;
  ~SecondBake();

  // Takes `made` as the workspace and makes ROOT/dat_dir, ROOT/out and ROOT/home in it,
  // ROOT being SECOND_BAKE_DIR below it. Fails the case as make_dirs does.
  void set_up(TempDirOrPath made);
  std::filesystem::path root() const;

  // Runs the baker on ROOT/dat_dir and ROOT/out under `conditions`, as run_baker_at
  // does; the channel keeps the first bake's use and command line (what the case's
  // reports and evidence show), and this run's command line is kept for this bake's
  // evidence.
  BakerRun bake(const std::string& baker, const ChildConditions& conditions);

  std::string dir = SECOND_BAKE_DIR;       // ROOT, below the workspace
  std::string kept_as = SECOND_BAKE_KEPT;  // below DIR/CASE
  std::optional<TempDirOrPath> workspace;
  std::optional<BakerCall> call;
  int exceptions_at_birth = std::uncaught_exceptions();
};

// Runs the baker on `dat_dir` and `out` under `conditions`, as run_baker_at does, beside
// the case's own bake: the case's channel keeps the first bake's use and command line
// (what its reports and evidence show); `call`, when given, gets this run's.
BakerRun bake_aside(const std::string& baker, const std::filesystem::path& dat_dir,
                    const std::filesystem::path& out, const ChildConditions& conditions,
                    std::optional<BakerCall>* call = nullptr);

// Waits until the wall clock is in a later second than `first_ended`, for at most
// LATER_SECOND_WAIT_MAX, so that anything a baker writes of the time to the second
// differs. A time limit or a signal stops the wait ("CONTEXT: cancelled").
void wait_for_a_later_second(std::chrono::system_clock::time_point first_ended,
                             std::string_view context);

}  // namespace preflight
