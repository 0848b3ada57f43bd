/*
 * Runs run_baker_at on a small shell script and on a path with no file, checking the argument
 * bytes, the raw wait status and the text of the failure thrown.
 */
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
  // Brackets show where each argument ends, so one split at its space would print as two pairs.
  // The temporary stream closes with this statement, before the script is run.
  std::ofstream(baker) << "#!/bin/sh\nfor a; do printf '[%s]' \"$a\"; done\nexit 1\n";
  chmod(baker.c_str(), 0755);
  // A space and a byte that is not UTF-8 must reach the baker as they are.
  const fs::path dat_dir = t.path / "dat dir\xff";
  const fs::path out = t.path / "out";

  BakerRun run = run_baker_at(baker, dat_dir, out);

  EXPECT_EQ(run.stdout_bytes,
            "[--dat-dir][" + dat_dir.native() + "][--landblocks][0xA9B4][--out][" + out.native() + "]");
  // The raw status holds the exit code in its second byte: exit 1 gives 1 * 256 = 256.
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

}  // namespace
}  // namespace preflight
