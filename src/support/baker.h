// The baker under test, as the cases run it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "case_report.h"
#include "subprocess.h"

namespace preflight {

using BakerRun = SpilledRun;

// Runs `baker` with baker_arguments(dat_dir, out): "--dat-dir DAT_DIR --landblocks 0xA9B4
// --out OUT". What it prints past SPILL_THRESHOLD goes to a spill file in the directory
// that holds `out` (the case's workspace, which pays for the baker's files anyway).
// Fails the case with "spawn ridgecast: ..." when it cannot be started or awaited.
// Tells the case's channel what the run used, and, when a keep is requested there, the
// command line and the captured run. A run cancelled by the case's time limit or an
// interrupt is stopped, tells the channel the same, and fails the case with
// "spawn ridgecast: cancelled; stdout=OUT stderr=ERR", each stream as far as it got,
// quoted as quoted_baker_stream does.
BakerRun run_baker_at(const std::string& baker, const std::filesystem::path& dat_dir,
                      const std::filesystem::path& out);

// What `run` used, in the units the reports show (seconds, bytes).
BakerUse baker_use(const BakerRun& run);

// A stream of the baker's (`name`: "stdout" or "stderr") as a failure message quotes it
// (quoted_stream), pointing at the file that keeps it whole when the case keeps its
// evidence.
std::string quoted_baker_stream(const Capture& stream, std::string_view name);

// "ExitStatus(unix_wait_status(N))", N the raw wait status in decimal.
std::string exit_status_text(int status);

}  // namespace preflight
