// What was judged is what ran: a suite copy whose baker is a file the tests replace
// (REPLACEABLE_BAKER_PATH), a script, a link, renamed over or written in place between
// the runs of --repeat, and a script run where /dev/fd does not lead to it (no /proc).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "baker_scripts.h"
#include "digest.h"
#include "subprocess.h"
#include "suite_run.h"
#include "test_support.h"

namespace preflight {
namespace {

namespace fs = std::filesystem;
using testing_scripts::ACCEPTS;

constexpr int EXIT_FAILED = 101 << 8;

class BakerFile : public SuiteRun {
 protected:
  void TearDown() override {
    fs::remove(REPLACEABLE_BAKER_PATH);
    SuiteRun::TearDown();
  }

  // A correct baker script of the prologue and `body`, at `path`.
  static std::string write_script(const fs::path& path, const std::string& body) {
    std::string text = std::string(testing_scripts::BAKER_PROLOGUE) +
                       std::string(testing_scripts::CORRECT_BAKER_FUNCTIONS) + body;
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all);
    return text;
  }

  // The suite copy whose baker is REPLACEABLE_BAKER_PATH, with `args`; `wrapper` runs it.
  static Outcome run(std::vector<std::string> args, std::vector<std::string> wrapper = {}) {
    wrapper.push_back(REPLACEABLE_SUITE_PATH);
    wrapper.insert(wrapper.end(), args.begin(), args.end());
    const std::string program = wrapper.front();
    const CapturedRun run = run_captured(program, {wrapper.begin() + 1, wrapper.end()}, "run suite");
    return {run.status, run.stdout_bytes, run.stderr_bytes};
  }

  static std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }
};

// A script runs from the file the run digested (its interpreter reads it through
// /dev/fd), and a path with links is named with where they lead.
TEST_F(BakerFile, AScriptRunsAndALinkIsNamedWithItsTarget) {
  const std::string script = write_script(dir / "baker.sh", "correct\n");
  fs::create_symlink(dir / "baker.sh", REPLACEABLE_BAKER_PATH);
  const Outcome linked = run({});
  EXPECT_EQ(linked.status, 0) << linked.out << linked.err;
  EXPECT_NE(first_line(linked.out).find(std::string(" judges the baker ") + REPLACEABLE_BAKER_PATH + " -> " +
                                        (dir / "baker.sh").native() + " (sha256 " + sha256_hex(script) + ", " +
                                        std::to_string(script.size()) + " bytes)"),
            std::string::npos)
      << linked.out;
  EXPECT_EQ(linked.out.find("note: "), std::string::npos) << linked.out;

  // No link: the path alone, as ever.
  fs::remove(REPLACEABLE_BAKER_PATH);
  write_script(REPLACEABLE_BAKER_PATH, "correct\n");
  const Outcome plain = run({"--exact", ACCEPTS});
  EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
  EXPECT_NE(first_line(plain.out).find(std::string(" judges the baker ") + REPLACEABLE_BAKER_PATH + " (sha256 " +
                                       sha256_hex(script) + ", "),
            std::string::npos)
      << plain.out;
}

// Between the runs of --repeat the baker's file is replaced on disk: renamed over, every
// run still runs the bytes the first line digested; written in place, each run after the
// write fails, unjudged, naming the change, and none is judged on other bytes.
TEST_F(BakerFile, EveryRunRunsTheDigestedBytesOrFailsNamingTheChange) {
  const std::string junit_path = (dir / "junit.xml").native();
  struct Row {
    const char* name;
    std::string change;  // run by the first run only
    int status;
    std::vector<std::string> shows;
  };
  const std::string changed = std::string("spawn ridgecast: ") + REPLACEABLE_BAKER_PATH +
                              " changed after the run's digest (the same file written in place)";
  const Row rows[] = {
      {"renamed over",
       "printf '#!/bin/sh\\nexit 7\\n' > \"$d/new\"; chmod +x \"$d/new\"; mv \"$d/new\" '" +
           std::string(REPLACEABLE_BAKER_PATH) + "'",
       0,
       {"test result: ok. 3 passed; 0 failed;"}},
      {"written in place", "echo '# written in place' >> '" + std::string(REPLACEABLE_BAKER_PATH) + "'",
       EXIT_FAILED,
       {"test result: FAILED. 0 passed; 3 failed;", "(run 1 of 3) ... FAILED", "(run 2 of 3) ... FAILED",
        "(run 3 of 3) ... FAILED", changed}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(dir / "done");
    const std::string script =
        write_script(REPLACEABLE_BAKER_PATH, "d=" + dir.native() + "\n[ -e \"$d/done\" ] || { " + row.change +
                                                 "; : > \"$d/done\"; }\ncorrect\n");
    const Outcome outcome = run({"--repeat", "3", "--test-threads", "1", "--exact", ACCEPTS, "--junit", junit_path});
    EXPECT_EQ(outcome.status, row.status) << outcome.out << outcome.err;
    EXPECT_TRUE(fs::exists(dir / "done"));
    EXPECT_NE(first_line(outcome.out).find("(sha256 " + sha256_hex(script) + ", "), std::string::npos) << outcome.out;
    for (const std::string& part : row.shows) {
      EXPECT_NE(outcome.out.find(part), std::string::npos) << "missing: " << part << "\nin:\n" << outcome.out;
    }
    if (row.status != 0) {
      // Not a verdict on the baker: nothing that ran was what was judged.
      const std::string junit = read_text(junit_path);
      EXPECT_NE(junit.find("type=\"not_judged\""), std::string::npos) << junit;
      EXPECT_EQ(junit.find("type=\"failure\""), std::string::npos) << junit;
    }
    fs::remove(REPLACEABLE_BAKER_PATH);
  }
}

// Where /dev/fd does not lead to the opened file (no /proc), a script's interpreter can
// only open it by its path: the script runs so, while the path still names that file,
// with a notice that says so. Hermetic, its own /proc gives it /dev/fd again.
TEST_F(BakerFile, AScriptRunsWithoutProcByItsPathWithANotice) {
  write_script(REPLACEABLE_BAKER_PATH, "correct\n");
  const std::string notice = "note: " + std::string(ACCEPTS) + ": " + std::string(SCRIPT_BY_PATH_NOTICE);
#if defined(__SANITIZE_ADDRESS__)
  std::cout << "no /proc row skipped: LeakSanitizer needs /proc\n";
#else
  if (getuid() != 0) {
    std::cout << "no /proc row skipped: a mount namespace needs root\n";
  } else {
    const Outcome without_proc = run({"--exact", ACCEPTS}, {"/usr/bin/unshare", "--mount", "--propagation", "private",
                                                             "/bin/sh", "-c", "umount -l /proc && exec \"$@\"", "sh"});
    EXPECT_EQ(without_proc.status, 0) << without_proc.out << without_proc.err;
    EXPECT_NE(without_proc.out.find(notice), std::string::npos) << without_proc.out;
  }
#endif
  const Outcome hermetic = run({"--hermetic", "--exact", ACCEPTS});
  if (hermetic.err.find("the baker cannot be sandboxed here") != std::string::npos) {
    // Skipped only where the kernel, asked by another program, makes no namespaces either.
    const std::string kernel = namespaces_refused(getuid(), getgid());
    EXPECT_FALSE(kernel.empty()) << "--hermetic refused, though unshare makes the namespaces: " << hermetic.err;
    std::cout << "hermetic row skipped: " << kernel;
    return;
  }
  EXPECT_EQ(hermetic.status, 0) << hermetic.out << hermetic.err;
  EXPECT_EQ(hermetic.out.find("note: "), std::string::npos) << hermetic.out;
}

}  // namespace
}  // namespace preflight
