// The harness's side of kept evidence: the request it gives each case, and the
// verdict it adds once that is known.
#pragma once

#include <chrono>
#include <optional>

#include "case.h"
#include "case_report.h"
#include "report.h"
#include "runner.h"

namespace preflight {

// What the case's channel is given: keep in settings.artifacts_dir/NAME, or nothing.
std::optional<KeepRequest> keep_request(const RunSettings& settings, const CaseDescriptor& desc);

// Moves what the case told its channel into its result, now that the verdict is in
// it: the notices, the baker's path and use, and what was kept. When evidence was
// kept, writes "result.json" beside it; a failure there is a notice, and no partial
// file is left.
//
// result.json, one object: "name"; under --repeat "run", the number of the run kept;
// "verdict" ("ok", "failed" or "timed_out");
// "reason" ("time limit exceeded", "interrupted", or null); "judged" (false when the
// case could not judge the baker: JUnit's <error>); "message" (the whole failure
// message, "" for a pass); "run_started_at" and "started_at" (the run's and the
// case's start, ISO 8601 in UTC, to the millisecond); "baker_path" (or null when the
// case did not get as far as the baker); "wait_status" (the baker's raw wait status,
// null when no baker ran to its end); "baker_end" (that status in words, "exit 3",
// "killed by SIGSEGV (signal 11)", or null); "time" (the case's seconds); "baker" (as
// in the JSON report, or null); "notices" (the case's notices so far); "files" (every
// kept entry but directories and result.json itself, in name order: {"path": relative
// to DIR/CASE, "size": bytes, "link": true for a link, whose size is its target's
// length, for a stream kept by its first and last parts "left_out": the bytes left
// out between them, "mode": the permission bits the file had in the workspace ("0640";
// null for the suite's own files), "kept_mode": those of the kept copy ("0644")});
// "skipped" (paths of special files and mount points that were not kept); "links"
// (each link of the workspace, not kept: {"path", "target"}); "over_cap" (files not
// kept for the size cap, as in "files", without "kept_mode"); "not_listed" ({"files",
// "skipped", "links", "over_cap"}: how many entries each list left out for its bound,
// KEPT_LIST_MAX_BYTES). The result's kept_files list result.json too.
void take_case_report(CaseResult& result, CaseReport& report, const CaseDescriptor& desc,
                      std::chrono::system_clock::time_point run_started);

}  // namespace preflight
