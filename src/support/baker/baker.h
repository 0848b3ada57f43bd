// The baker under test, as the cases run it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "case_report.h"
#include "subprocess.h"

namespace preflight {

using BakerRun = StreamedRun;

// Runs `baker` with baker_arguments(dat_dir, out): "--dat-dir DAT_DIR --landblocks 0xA9B4
// --out OUT". Each stream is captured looking for the `watched` terms as it comes; past
// SPILL_THRESHOLD it keeps only its start and end, unless the case's channel asks for a
// keep, which needs the whole: then it spills to a file in the directory that holds
// `out` (the case's workspace, which pays for the baker's files anyway).
// Fails the case with "spawn ridgecast: ..." when it cannot be started or awaited.
// Tells the case's channel what the run used, and, when a keep is requested there, the
// command line and the captured run. A run cancelled by the case's time limit or an
// interrupt is stopped, tells the channel the same, and fails the case with
// "spawn ridgecast: cancelled; stdout=OUT stderr=ERR", each stream as far as it got,
// quoted as quoted_baker_stream does. `conditions` vary what the baker starts with
// (spawn_child): only a reproducibility check's second bake asks for that; in a
// hermetic run they apply inside the sandbox, which binds their home writable.
// The baker starts from the file the case's channel holds (CaseReport::baker_file: the
// run's, opened and digested once) when it is `baker`'s, else from `baker` opened now;
// a file written in place since it was opened fails the case, unjudged, with
// changed_after_digest_text: before the start (spawn_child), or after the run. The
// variables the case's channel withholds (CaseReport::withheld_variables) are in none
// of the environments a baker may start with.
BakerRun run_baker_at(const std::string& baker, const std::filesystem::path& dat_dir,
                      const std::filesystem::path& out, const std::vector<std::string>& watched = {},
                      const ChildConditions& conditions = {});

// What `run` used, in the units the reports show (seconds, bytes).
BakerUse baker_use(const BakerRun& run);

// A stream of the baker's (`name`: "stdout" or "stderr") as a failure message quotes it
// (quoted_stream), pointing at the file that keeps it whole when the case keeps its
// evidence.
std::string quoted_baker_stream(const Capture& stream, std::string_view name);

// "ExitStatus(unix_wait_status(N))", N the raw wait status in decimal.
std::string exit_status_text(int status);

}  // namespace preflight
