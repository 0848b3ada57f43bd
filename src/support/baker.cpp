#include "baker.h"

#include "case_fixtures.h"

namespace preflight {

BakerRun run_baker_at(const std::string& baker, const std::filesystem::path& dat_dir,
                      const std::filesystem::path& out) {
  return run_captured(baker, baker_arguments(dat_dir, out), "spawn ridgecast");
}

std::string exit_status_text(int status) {
  return "ExitStatus(unix_wait_status(" + std::to_string(status) + "))";
}

}  // namespace preflight
