#include "baker.h"

namespace preflight {

BakerRun run_baker_at(const std::string& baker, const std::filesystem::path& dat_dir,
                      const std::filesystem::path& out) {
  // native(): the paths' bytes as they are, whatever their encoding.
  return run_captured(baker, {"--dat-dir", dat_dir.native(), "--landblocks", "0xA9B4", "--out", out.native()},
                      "spawn ridgecast");
}

std::string exit_status_text(int status) {
  return "ExitStatus(unix_wait_status(" + std::to_string(status) + "))";
}

}  // namespace preflight
