// The harness's command line: what it asks for, or why it was rejected.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "case_report.h"
#include "fault_selection.h"

namespace preflight {

enum class Format { Pretty, Terse, Json, Junit };
enum class ColorChoice { Auto, Always, Never };
// The CI service whose log the console is, if any (--ci): the console then also guards
// the baker's text the way that service documents and speaks its log's own language.
enum class CiFlavor { None, Github, Gitlab };

// Default: an ignored case is reported as ignored and not run.
enum class IgnoredCases { Report, RunOnly, RunToo };

// What a flaky case comes to (--flaky-result): it fails the run, as any failed run does,
// or it passes, when its failed runs all judged the baker (a run that could not judge
// it is no flakiness of the baker's and still fails the case).
enum class FlakyResult { Fail, Pass };

// The runner's files that GitHub Actions reads commands from after a step: a process
// that writes to them sets the environment and PATH of the job's later steps. Under
// --ci github no baker is given their names.
inline constexpr std::array<std::string_view, 5> GITHUB_FILE_COMMAND_VARIABLES = {
    "GITHUB_ENV", "GITHUB_PATH", "GITHUB_OUTPUT", "GITHUB_STATE", "GITHUB_STEP_SUMMARY"};

struct Options {
  std::vector<std::string> filters;  // a case is selected when its name contains any
  std::vector<std::string> skip;     // ... and contains none of these
  bool exact = false;                // filters and skips match whole names only
  bool list = false;
  bool help = false;
  bool version = false;
  bool report_time = false;
  IgnoredCases ignored = IgnoredCases::Report;
  std::size_t test_threads = 1;  // at least 1; the parser defaults it to the CPU count
  Format format = Format::Pretty;
  ColorChoice color = ColorChoice::Auto;
  CiFlavor ci = CiFlavor::None;
  std::optional<std::string> junit_path;
  std::optional<std::string> summary_path;  // appended to, never truncated
  // Absent: no evidence kept. keep_always: passing cases' too, not only failing ones'.
  std::optional<std::string> artifacts_dir;
  bool keep_always = false;
  // The most bytes of files of dat_dir and out kept per case.
  std::uint64_t keep_max_bytes = KEEP_MAX_BYTES;
  // Absent: no time limit. Present: greater than 0 and at most MAX_TIMEOUT.
  std::optional<std::chrono::duration<double>> timeout;
  // --repeat N: each selected case runs N times (1 to MAX_REPEAT); 0: once, as ever.
  std::size_t repeat = 0;
  // --check-reproducible: the acceptance case bakes a second time under varied
  // conditions and compares the outputs.
  bool check_reproducible = false;
  // --check-faults: each case bakes again once per fault point (a crash, a failed
  // write) and what each leaves is judged; --fault-points N: at most N of each kind.
  bool check_faults = false;
  std::size_t fault_points = FAULT_POINTS_PER_KIND;
  // --hermetic: each baker runs in a sandbox; the names of the variables passed through
  // to it (--hermetic-env), each a name without '='.
  bool hermetic = false;
  std::vector<std::string> hermetic_env;
  // --hermetic-bind: paths of the host shown read-only to a hermetic baker at their own
  // places, each made absolute with its links resolved.
  std::vector<std::string> hermetic_bind;
  // --flaky-result: what a flaky case of a --repeat run comes to.
  FlakyResult flaky_result = FlakyResult::Fail;
};

// One check a run asks for beyond the cases themselves, as the command line names it:
// "--repeat" with "20", "--check-reproducible" with no value.
struct CheckInForce {
  std::string option;
  std::optional<std::string> value{};
};

// The checks in force for `options`, in a fixed order, each option once per value:
// --hermetic (and each --hermetic-env NAME), --check-reproducible, --check-faults with
// the --fault-points N that holds for it, --repeat N with the --flaky-result that holds for it, --timeout SECONDS. Empty for a plain run. Every
// report names them, so a green run says what it proved; a new check adds its entry here.
std::vector<CheckInForce> checks_in_force(const Options& options);

// The most runs --repeat asks for: far more than any flakiness hunt needs, and small
// enough that the count of all runs of all cases cannot overflow.
inline constexpr std::size_t MAX_REPEAT = 1'000'000;

// Longer limits are taken as this one: over 31 years, and far enough below what a
// steady_clock time point can hold that adding it to now() cannot overflow.
inline constexpr std::chrono::duration<double> MAX_TIMEOUT{1e9};

// The text after "error: " for a command line the harness rejects.
struct CommandLineError {
  std::string message;
};

// argv[0] is the program; everything after it is parsed. Both "--opt VALUE" and
// "--opt=VALUE"; "--" ends the options.
std::variant<Options, CommandLineError> parse_command_line(int argc, const char* const* argv);

// The program's name for messages and reports: the last component of argv[0].
std::string program_name(int argc, const char* const* argv, std::string_view fallback);

std::string usage_text(std::string_view program);

}  // namespace preflight
