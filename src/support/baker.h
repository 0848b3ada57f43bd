// The baker under test, as the cases run it.
#pragma once

#include <filesystem>
#include <string>

#include "case_report.h"
#include "subprocess.h"

namespace preflight {

using BakerRun = CapturedRun;

// Runs `baker` with baker_arguments(dat_dir, out): "--dat-dir DAT_DIR --landblocks 0xA9B4
// --out OUT". Fails the case with "spawn ridgecast: ..." when it cannot be started or
// awaited. Tells the case's channel what the run used, and, when a keep is requested
// there, the command line and the captured run.
BakerRun run_baker_at(const std::string& baker, const std::filesystem::path& dat_dir,
                      const std::filesystem::path& out);

// What `run` used, in the units the reports show (seconds, bytes).
BakerUse baker_use(const BakerRun& run);

// "ExitStatus(unix_wait_status(N))", N the raw wait status in decimal.
std::string exit_status_text(int status);

}  // namespace preflight
