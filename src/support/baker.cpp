/*
 * Runs the baker and, when the case has a current report, records there its path, what the run
 * used and, for a keep, the whole call.
 */
#include "baker.h"

#include "case_fixtures.h"
#include "case_report.h"

namespace preflight {

namespace {

double seconds_of(const timeval& t) {
  // 2 s and 500000 µs give 2.5.
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

}  // namespace

BakerUse baker_use(const BakerRun& run) {
  constexpr std::uint64_t KIB = 1024;  // Linux gives ru_maxrss in KiB
  // Widened before the multiplication, so the product is formed in 64 bits: 2048 KiB gives 2097152
  // bytes.
  return {seconds_of(run.rusage.ru_utime), seconds_of(run.rusage.ru_stime),
          static_cast<std::uint64_t>(run.rusage.ru_maxrss) * KIB, run.stdout_bytes.size(),
          run.stderr_bytes.size(), run.status};
}

BakerRun run_baker_at(const std::string& baker, const std::filesystem::path& dat_dir,
                      const std::filesystem::path& out) {
  std::vector<std::string> arguments = baker_arguments(dat_dir, out);
  // Set before the start, so the report names the baker even if run_captured throws.
  if (CaseReport* report = current_case_report()) report->baker_path = baker;
  BakerRun run = run_captured(baker, arguments, "spawn ridgecast");
  if (CaseReport* report = current_case_report()) {
    report->baker = baker_use(run);
    // Copies of the streams only when a keep may need them: they can be large.
    if (report->keep) {
      // The arguments can be moved, as the run is over; the streams are copied because `run` is
      // still returned.
      report->baker_call =
          BakerCall{baker, std::move(arguments), run.status, run.stdout_bytes, run.stderr_bytes};
    }
  }
  return run;
}

std::string exit_status_text(int status) {
  // The raw status, not the exit code: a plain exit 1 shows as 256.
  return "ExitStatus(unix_wait_status(" + std::to_string(status) + "))";
}

}  // namespace preflight
