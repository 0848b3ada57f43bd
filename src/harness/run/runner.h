// Runs the selected cases, each on a thread of its own, and reports as they end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "case_report.h"
#include "report.h"
#include "select.h"
#include "stop.h"

namespace preflight {

// How often the console's progress line is redrawn: four times a second reads as live
// to a person, and more would only cost console writes.
inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL{250};

struct RunSettings {
  std::size_t threads = 1;  // cases running at once; at least 1
  // A case still running after this long is cancelled and fails as timed out, once
  // its thread has ended: a child run watches the cancel descriptor and stops at once;
  // a case body that waits on nothing else runs to its end. A case whose function
  // returned in time is never timed out. Absent: no limit, a case may run for ever.
  std::optional<std::chrono::duration<double>> timeout;
  // A case running longer than this gets one notice (a field so tests can shorten it).
  std::chrono::duration<double> long_running_notice{60.0};
  // How often the reporter's progress event is sent, when it has one: first as the
  // first cases start, then after each interval while cases run.
  std::chrono::duration<double> progress_interval{PROGRESS_INTERVAL};
  // Where each case's evidence is kept (DIR/CASE), if anywhere; and whether passing
  // cases' too, or only failing ones'.
  std::optional<std::string> artifacts_dir;
  bool keep_always = false;
  std::uint64_t keep_max_bytes = KEEP_MAX_BYTES;  // KeepRequest::max_bytes
  // Each selected case runs this many times, each run on a thread and in a workspace
  // of its own, run 1 of every case before run 2 of any; 0: once, reported as ever.
  std::size_t repeat = 0;
  // Tells each case's channel to check that its bake is reproducible (CaseReport).
  bool check_reproducible = false;
  // Tells each case's channel to check its bake's faults, at most `fault_points` of
  // each kind (CaseReport). Under --repeat, in every run: a check in the first run only
  // would make a baker that fails it read as flaky, its later runs passing unchecked.
  bool check_faults = false;
  std::size_t fault_points = 0;
  // Present: each baker runs hermetic in a sandbox of these settings (CaseReport::sandbox),
  // and a failed case's notices say so, with the walls its baker's output shows it met.
  std::optional<SandboxSettings> sandbox;
  // The baker's file as the run opened it (CaseReport::baker_file); null: each bake
  // opens the file at its path itself.
  const ProgramFile* baker_file = nullptr;
  // Under --repeat: what a flaky case comes to. Under Pass, a flaky case all of whose
  // failed runs judged the baker passes, its failed runs counted in
  // RunSummary::tolerated_failed_runs, and is listed in RunSummary::flaky_passes.
  FlakyResult flaky_result = FlakyResult::Fail;
  // Variables no baker is given (CaseReport::withheld_variables).
  std::vector<std::string> withheld_variables{};
};

// Runs the cases of `selection` that are not ignored, at most settings.threads at a
// time in registry order; a failing case never stops another. A stopper thread (stop.h)
// watches `signals` and the time limits: on a signal, every case still running is
// cancelled (one whose outcome is already recorded keeps it), no further case starts,
// and the run ends once the running ones have unwound, with summary.interrupted_by
// set; a second signal changes nothing. Stopping never waits for the reporter, which
// this thread calls and which may block (a console that does not drain). Signals that
// come after the last case has been reported are left queued in `signals`.  Each baker run
// kills what its baker left running (run_captured); summary.stopped_processes says how
// many, over all cases. What a
// case tells its channel (case_report.h) comes back in its result: the notices, what
// its baker used, and where its evidence was kept when settings.artifacts_dir asks for
// that (evidence_result.h). A failed case is unjudged (CaseResult::judged) when a signal
// stopped it, it could not be started, or its function failed in the suite's own part
// (FailureKind::NotJudged, any exception but CheckFailure) before a baker run had
// ended; a time limit and every failed check are verdicts against the baker. Throws
// CheckFailure when the run cannot be set up.
// With settings.repeat, every run is reported as it ends (Reporter::repeat_finished)
// and then only counted into its case's tally (report.h), which case_finished reports
// once the case's last run has: nothing of a run is held past its report. A signal
// stops the runs as it stops cases, and the tallies of the cases that ran so far are
// reported. The runs of a case share one claim on keeping evidence (KeepClaim): only
// the first failed run's is kept. A pass that a notice questions (case_concern; a
// refusal whose baker a signal ended is one) is listed in RunSummary::questioned.
RunSummary run_selected(const Selection& selection, const RunSettings& settings,
                        const Reporter& reporter, const SignalWatch& signals);

// Pass or fail as the descriptor's expected_failure asks, from what the case's
// function gave: nullopt for success, else the failure text.
CaseResult judge(const CaseDescriptor& desc, const CaseOutcome& outcome);

}  // namespace preflight
