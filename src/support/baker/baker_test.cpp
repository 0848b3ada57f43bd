#include "baker.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "check.h"
#include "test_support.h"

namespace preflight {
namespace {

namespace fs = std::filesystem;

TEST(RunBaker, PassesTheSixArgumentsWithThePathsBytesUnchanged) {
  TestDir t;
  const fs::path baker = t.path / "baker";
  std::ofstream(baker) << "#!/bin/sh\nfor a; do printf '[%s]' \"$a\"; done\nexit 1\n";
  chmod(baker.c_str(), 0755);
  // A space and a byte that is not UTF-8 must reach the baker as they are.
  const fs::path dat_dir = t.path / "dat dir\xff";
  const fs::path out = t.path / "out";

  BakerRun run = run_baker_at(baker, dat_dir, out);

  EXPECT_EQ(whole_text(run.stdout_capture, "test"),
            "[--dat-dir][" + dat_dir.native() + "][--landblocks][0xA9B4][--out][" + out.native() + "]");
  EXPECT_EQ(exit_status_text(run.status), "ExitStatus(unix_wait_status(256))");
}

TEST(RunBaker, AMissingBakerFailsWithTheSpawnContext) {
  TestDir t;
  const fs::path baker = t.path / "missing";
  try {
    run_baker_at(baker, t.path, t.path);
    FAIL() << "no failure";
  } catch (const CheckFailure& e) {
    EXPECT_EQ(std::string(e.what()),
              "spawn ridgecast: execve " + baker.native() + ": No such file or directory (os error 2, ENOENT)");
  }
}

// The channel learns what the run used; the command line and the streams only when a
// keep may need them.
TEST(RunBaker, TellsTheCasesChannelWhatItUsed) {
  TestDir t;
  const fs::path baker = t.path / "baker";
  // The CPU is burnt by a child the baker waits for: the kernel's figures include it.
  std::ofstream(baker) << "#!/bin/sh\nprintf abc; printf de >&2\n"
                          "sh -c 'i=0; while [ $i -lt 30000 ]; do i=$((i+1)); done'\nexit 3\n";
  chmod(baker.c_str(), 0755);
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    CaseReport report;
    if (keep) report.keep = KeepRequest{t.path.native(), "case", false};
    {
      CaseReportScope scope(report);
      run_baker_at(baker, t.path / "dat_dir", t.path / "out");
    }
    ASSERT_TRUE(report.baker);
    EXPECT_EQ(report.baker->stdout_bytes, 3u);
    EXPECT_EQ(report.baker->stderr_bytes, 2u);
    EXPECT_GT(report.baker->user_time + report.baker->system_time, 0.01);
    // A shell is more than 100 KiB resident and far less than 1 GiB.
    EXPECT_GT(report.baker->max_rss, 100u * 1024);
    EXPECT_LT(report.baker->max_rss, 1024u * 1024 * 1024);
    EXPECT_EQ(report.baker_call.has_value(), keep);
    if (keep) {
      EXPECT_EQ(report.baker_call->program, baker.native());
      EXPECT_EQ(report.baker_call->arguments.size(), 6u);
      EXPECT_EQ(report.baker_call->status, 3 * 256);
      EXPECT_EQ(whole_text(report.baker_call->stdout_bytes, "test"), "abc");
      EXPECT_EQ(whole_text(report.baker_call->stderr_bytes, "test"), "de");
    }
  }
}

}  // namespace
}  // namespace preflight
