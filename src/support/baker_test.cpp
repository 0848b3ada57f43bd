#include "baker.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "check.h"

namespace preflight {
namespace {

namespace fs = std::filesystem;

struct TestDir {
  fs::path dir;
  TestDir() {
    std::string tmpl = testing::TempDir() + "baker-test-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
    dir = tmpl;
  }
  ~TestDir() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

TEST(RunBaker, PassesTheSixArgumentsWithThePathsBytesUnchanged) {
  TestDir t;
  const fs::path baker = t.dir / "baker";
  std::ofstream(baker) << "#!/bin/sh\nfor a; do printf '[%s]' \"$a\"; done\nexit 1\n";
  chmod(baker.c_str(), 0755);
  // A space and a byte that is not UTF-8 must reach the baker as they are.
  const fs::path dat_dir = t.dir / "dat dir\xff";
  const fs::path out = t.dir / "out";

  BakerRun run = run_baker_at(baker, dat_dir, out);

  EXPECT_EQ(run.stdout_bytes,
            "[--dat-dir][" + dat_dir.native() + "][--landblocks][0xA9B4][--out][" + out.native() + "]");
  EXPECT_EQ(exit_status_text(run.status), "ExitStatus(unix_wait_status(256))");
}

TEST(RunBaker, AMissingBakerFailsWithTheSpawnContext) {
  TestDir t;
  const fs::path baker = t.dir / "missing";
  try {
    run_baker_at(baker, t.dir, t.dir);
    FAIL() << "no failure";
  } catch (const CheckFailure& e) {
    EXPECT_EQ(std::string(e.what()),
              "spawn ridgecast: posix_spawn " + baker.native() + ": No such file or directory (os error 2, ENOENT)");
  }
}

}  // namespace
}  // namespace preflight
