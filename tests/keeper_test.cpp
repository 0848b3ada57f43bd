// The keeper as a program of its own: what a baker of the suite's user can reach of the
// suite and of its keeper through /proc (nothing), and a suite whose keeper cannot be
// started, which refuses to run before any report. (What the sandbox's init shows a
// root baker: hermetic_test's table.)
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "baker_scripts.h"
#include "test_support.h"

namespace preflight {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t NOBODY = 65534;

// Set in the suite's environment: no baker may find it.
constexpr const char* SECRET = "PREFLIGHT_KEEPER_SECRET=open-sesame";

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class Keeper : public ::testing::Test {
 protected:
  void SetUp() override {
    // Under the build tree, open to nobody, who reads the scripts and writes `found`.
    dir = fs::path(KEEPER_TEST_DIR) /
          ("keeper-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "found");
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir / "found", fs::perms::all);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs `suite` with `args`, its baker the script of `body` after the prologue, as an
  // ordinary user (nobody when this test runs as root), with SECRET in its environment.
  Outcome run_as_user(const char* suite, const std::string& body, std::vector<std::string> args) {
    const fs::path script = dir / "baker";
    std::ofstream(script) << testing_scripts::BAKER_PROLOGUE << testing_scripts::CORRECT_BAKER_FUNCTIONS << body;
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "RIDGECAST_TEST_BAKER=" + script.native(), SECRET,
                                    "FOUND=" + (dir / "found").native()};
    args.insert(args.begin(), suite);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string out = (dir / "stdout").native();
    const std::string err = (dir / "stderr").native();
    const bool as_nobody = getuid() == 0;
    const pid_t pid = fork();
    if (pid == 0) {
      // Only system calls from here to the exec.
      const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (out_fd < 0 || err_fd < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(125);
      // The user's own, as a CI runner's log is: only the descriptor's owner keeps a
      // process of that user from opening it through /proc.
      if (as_nobody && (fchown(out_fd, NOBODY, NOBODY) != 0 || setgroups(0, nullptr) != 0 ||
                        setresgid(NOBODY, NOBODY, NOBODY) != 0 || setresuid(NOBODY, NOBODY, NOBODY) != 0)) {
        _exit(125);
      }
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    Outcome outcome;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (waitpid(pid, &outcome.status, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid, SIGKILL);
        waitpid(pid, &outcome.status, 0);
        ADD_FAILURE() << "the suite did not end";
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    outcome.out = read_text(out);
    outcome.err = read_text(err);
    return outcome;
  }

  fs::path dir;
};

// A baker of the suite's own user, in a plain run, tries what /proc allows between the
// processes of one user: to read its keeper's and the suite's memory and the suite's
// environment, and to write into the suite's standard output. Each is refused, as the
// suite and its keepers are not dumpable; the keeper's environment is empty anyway.
TEST_F(Keeper, ABakerReachesNothingOfTheSuiteOrItsKeeperThroughProc) {
  const std::string body = R"sh(suite=$(sed -n 's/^PPid:\t//p' /proc/$PPID/status)
try_open() { if ( : < "$1" ) 2>/dev/null; then echo "$2: opened"; else echo "$2: refused"; fi; }
{
  try_open /proc/$PPID/mem keeper-mem
  try_open /proc/$suite/mem suite-mem
  try_open /proc/$suite/environ suite-environ
  tr '\0' '\n' < /proc/$suite/environ 2>/dev/null
  tr '\0' '\n' < /proc/$PPID/environ 2>/dev/null
  if ( echo '::error::forged by the baker' > /proc/$suite/fd/1 ) 2>/dev/null; then
    echo "suite-stdout: written"; else echo "suite-stdout: refused"; fi
} > "$FOUND/$case"
correct
)sh";
  const Outcome run = run_as_user(SUITE_PATH, body, {});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  for (const char* which : {"accepts", "rejects"}) {
    SCOPED_TRACE(which);
    EXPECT_EQ(read_text(dir / "found" / which),
              "keeper-mem: refused\nsuite-mem: refused\nsuite-environ: refused\nsuite-stdout: refused\n");
  }
  EXPECT_EQ(run.out.find("forged"), std::string::npos) << run.out;
}

// A keeper that cannot be started fails the run at its start, before any report is
// opened, naming the keeper's path and the error; no case runs.
TEST_F(Keeper, AMissingKeeperFailsTheRunAtItsStart) {
  const fs::path junit = dir / "found" / "junit.xml";
  const Outcome run = run_as_user(MISSING_KEEPER_SUITE_PATH, "touch \"$FOUND/ran\"; correct\n",
                                  {"--junit", junit.native()});
  EXPECT_EQ(run.status, 101 << 8);
  EXPECT_EQ(run.err, std::string("error: keeper: open ") + MISSING_KEEPER_PATH +
                         ": No such file or directory (os error 2, ENOENT)\n");
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(fs::exists(junit));
  EXPECT_FALSE(fs::exists(dir / "found" / "ran"));
}

}  // namespace
}  // namespace preflight
