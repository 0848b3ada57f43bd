// A suite of fake cases for the harness's own process-level tests (reports_check.py):
// one passes, one passes with a notice, one fails with a message no report format
// likes, one is ignored, and two (ignored unless asked for) hold a workspace while a
// child runs for 30 s.
// Built for tests only. Unlike the real suite it reads one environment variable,
// HARNESS_DEMO_SCRATCH, the volume its workspaces go on, so a test can look there.

#include <cstdlib>
#include <filesystem>

#include "case.h"
#include "check.h"
#include "harness.h"
#include "case_report.h"
#include "subprocess.h"
#include "workspace.h"

namespace preflight {
namespace {

// Control bytes (a NUL among them), quotes, a backslash, "]]>", markup, non-ASCII
// text, U+FFFE, U+FFFF, two bytes that are not UTF-8 and UTF-16; reports_check.py
// holds the same bytes.
constexpr char AWKWARD[] =
    "expected \"modder-allocated\" in stderr, found 'none' \\ ]]> <&>\n"
    "second line: caf\xC3\xA9 \xE2\x98\x83\t\x01\x1b[31mred\x1b[0m\r\n"
    "noncharacter \xEF\xBF\xBE \xEF\xBF\xBF, bad bytes \xFF\xFE end\n"
    "after a NUL: abc\0def\x1F\x7F, UTF-16: E\0R\0R\0";

CaseOutcome demo_awkward_message() { fail(std::string(AWKWARD, sizeof AWKWARD - 1)); }

CaseOutcome demo_passes() { return std::nullopt; }

CaseOutcome demo_passes_with_notice() {
  case_notice("the baker left processes running after it exited; they were stopped");
  return std::nullopt;
}

CaseOutcome demo_ignored_with_reason() { fail("ran although ignored"); }

TempDirOrPath workspace() {
  const char* volume = std::getenv("HARNESS_DEMO_SCRATCH");
  const std::filesystem::path dir = volume != nullptr ? volume : "/tmp";
  return scratch_root_in({dir, dir, std::chrono::system_clock::now});
}

// Ends only when the harness cancels it (time limit or signal); the workspace goes as
// the failure unwinds.
CaseOutcome demo_sleeps_in_a_child() {
  TempDirOrPath ws = workspace();
  run_captured("/bin/sleep", {"30"}, "sleep");
  return std::nullopt;
}

// The shell waits for its background child, which holds the output pipes too, so
// stopping the run has to kill a process that is not the one it started.
CaseOutcome demo_grandchild_holds_output() {
  TempDirOrPath ws = workspace();
  run_captured("/bin/sh", {"-c", "/bin/sleep 30 & wait"}, "sh");
  return std::nullopt;
}

constexpr const char* SLOW = "runs for 30 s; for the time-limit and interrupt tests";

constexpr CaseDescriptor make(const char* name, CaseOutcome (*run)(),
                              const char* ignore_reason = nullptr) {
  return {name,
          ignore_reason != nullptr,
          ignore_reason,
          {__FILE__, 1, 1, 1, 1},
          {},
          CaseKind::Integration,
          run};
}

constexpr CaseDescriptor CASE_AWKWARD = make("demo_awkward_message", demo_awkward_message);
constexpr CaseDescriptor CASE_GRANDCHILD =
    make("demo_grandchild_holds_output", demo_grandchild_holds_output, SLOW);
constexpr CaseDescriptor CASE_IGNORED =
    make("demo_ignored_with_reason", demo_ignored_with_reason, "needs \"a GPU\" & <more>");
constexpr CaseDescriptor CASE_PASSES = make("demo_passes", demo_passes);
constexpr CaseDescriptor CASE_NOTICE = make("demo_passes_with_notice", demo_passes_with_notice);
constexpr CaseDescriptor CASE_SLEEPS = make("demo_sleeps_in_a_child", demo_sleeps_in_a_child, SLOW);

constexpr const CaseDescriptor* CASES[] = {&CASE_AWKWARD, &CASE_GRANDCHILD, &CASE_IGNORED,
                                           &CASE_PASSES,  &CASE_NOTICE,     &CASE_SLEEPS};

}  // namespace
}  // namespace preflight

int main(int argc, char** argv) {
  return preflight::test_main_static(preflight::CASES, std::size(preflight::CASES), argc, argv);
}
