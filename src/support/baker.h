// The baker under test, as the cases run it.
#pragma once

#include <filesystem>
#include <string>

#include "subprocess.h"

namespace preflight {

using BakerRun = CapturedRun;

// Runs `baker` with baker_arguments(dat_dir, out): "--dat-dir DAT_DIR --landblocks 0xA9B4
// --out OUT". Fails the case with "spawn ridgecast: ..." when it cannot be started or
// awaited.
BakerRun run_baker_at(const std::string& baker, const std::filesystem::path& dat_dir,
                      const std::filesystem::path& out);

// "ExitStatus(unix_wait_status(N))", N the raw wait status in decimal.
std::string exit_status_text(int status);

}  // namespace preflight
