#include "second_bake.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "cancel.h"
#include "case_report.h"
#include "test_support.h"

namespace preflight {
namespace {

using namespace std::chrono;

TEST(SecondBake, WaitsForALaterSecondOfTheClock) {
  const auto first_ended = system_clock::now();
  wait_for_a_later_second(first_ended, "second bake");
  EXPECT_GT(floor<seconds>(system_clock::now()), floor<seconds>(first_ended));
  // Already later: no wait at all.
  const auto begin = steady_clock::now();
  wait_for_a_later_second(first_ended - seconds(5), "second bake");
  EXPECT_LT(steady_clock::now() - begin, milliseconds(100));
}

TEST(SecondBake, TheWaitStopsWithTheCase) {
  const int cancel = ::eventfd(1, EFD_CLOEXEC);  // raised already
  ASSERT_GE(cancel, 0);
  const CaseCancelScope scope(cancel);
  const auto begin = steady_clock::now();
  EXPECT_EQ(failure_of([] { wait_for_a_later_second(system_clock::now(), "second bake"); }),
            "second bake: cancelled");
  EXPECT_LT(steady_clock::now() - begin, milliseconds(500));
  ::close(cancel);
}

// Under --repeat the runs of a case share one evidence folder, which a failed run takes
// over from a passing one: a run's second bake is kept beside its first bake's only
// while the folder still holds that run's evidence.
TEST(SecondBake, IsKeptOnlyWhileTheFolderIsItsOwnRunsEvidence) {
  for (const bool still_ours : {true, false}) {
    SCOPED_TRACE(still_ours ? "the folder is still this run's" : "another run has taken it since");
    const TestDir dir;
    const std::filesystem::path evidence = dir.path / "evidence";
    const auto claim = std::make_shared<KeepClaim>();
    CaseReport report;
    report.keep = KeepRequest{evidence.native(), "c", true};
    report.keep->claim = claim;
    report.keep->run = 1;
    const CaseReportScope scope(report);
    {
      SecondBake second;
      {
        const TempDirOrPath first(Temporary{dir.path / "first"});
        std::filesystem::create_directories(dir.path / "first" / "dat_dir");
        std::filesystem::create_directories(dir.path / "first" / "out");
        dir.write("first/out/x", "first");
      }
      ASSERT_EQ(claim->run, 1u);
      second.set_up(TempDirOrPath(Temporary{dir.path / "second"}));
      dir.write((std::filesystem::path("second") / SECOND_BAKE_DIR / "out" / "x").native(), "second");
      if (!still_ours) {
        const std::lock_guard lock(claim->mutex);
        claim->run = 2;
        claim->failed = true;
      }
    }
    EXPECT_EQ(std::filesystem::exists(evidence / "c" / SECOND_BAKE_KEPT / "out" / "x"), still_ours);
    EXPECT_FALSE(std::filesystem::exists(dir.path / "second"));
  }
}

}  // namespace
}  // namespace preflight
