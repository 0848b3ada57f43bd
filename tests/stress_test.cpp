// The capture and the suite under load: large interleaved output, a slow baker beside
// a quick one, many failing runs, a baker that leaves a child behind, and a deletion
// racing a helper that swaps names under it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "baker_scripts.h"
#include "remove_tree.h"
#include "unique_fd.h"
#include "byte_pattern.h"
#include "subprocess.h"
#include "test_support.h"

namespace preflight {
namespace {

namespace fs = std::filesystem;

using testing_scripts::ACCEPTS;
using testing_scripts::REJECTS;

TEST(CaptureStress, SixtyFourMebibytesOnEachStreamInterleavedArriveWhole) {
  constexpr std::size_t SIZE = std::size_t{64} << 20;
  const CapturedRun run = run_captured(INTERLEAVED_WRITER_PATH, {std::to_string(SIZE)}, "capture");
  EXPECT_EQ(run.status, 0);
  // Positions, not contents: a failure must not print 64 MiB.
  ASSERT_EQ(run.stdout_bytes.size(), SIZE);
  ASSERT_EQ(run.stderr_bytes.size(), SIZE);
  EXPECT_EQ(pattern_mismatch(1, run.stdout_bytes), SIZE) << "first wrong byte on stdout";
  EXPECT_EQ(pattern_mismatch(2, run.stderr_bytes), SIZE) << "first wrong byte on stderr";
}

// A helper of the baker's that swaps names in its workspace while the deletion runs:
// each swapped name is a directory when the walk looks at it and may be a link to a
// directory outside by the time the walk opens it. The walk must never follow it: a
// canary outside survives every round. Each round is bounded by the deletion itself.
TEST(WalkStress, ANameFlippedBetweenADirectoryAndALinkNeverLeadsTheDeletionOutside) {
  constexpr int ROUNDS = 50;  // a walk that follows links fails within about ten
  constexpr int PAIRS = 16;  // names swapped at once in each round
  TestDir t;
  const fs::path outside = t.path / "outside";
  fs::create_directories(outside / "inner");
  std::ofstream(outside / "canary") << "alive";
  std::ofstream(outside / "inner" / "canary") << "alive";
  for (int round = 0; round < ROUNDS; ++round) {
    const fs::path ws = t.path / ("ws-" + std::to_string(round));
    for (int i = 0; i < PAIRS; ++i) {
      const std::string n = std::to_string(i);
      fs::create_directories(ws / ("d" + n));
      std::ofstream(ws / ("d" + n) / "f") << "x";
      fs::create_directory_symlink(outside, ws / ("l" + n));
    }
    std::atomic<bool> done = false;
    std::thread flipper([&] {
      const UniqueFd dir(open(ws.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      while (!done) {
        for (int i = 0; i < PAIRS; ++i) {
          const std::string n = std::to_string(i);
          // Atomic: each name is always there, as one or the other. Fails quietly
          // once the deletion has removed either.
          renameat2(dir.fd, ("d" + n).c_str(), dir.fd, ("l" + n).c_str(), RENAME_EXCHANGE);
        }
      }
    });
    remove_tree(ws);
    done = true;
    flipper.join();
    ASSERT_EQ(read_text(outside / "canary"), "alive") << "round " << round;
    ASSERT_EQ(read_text(outside / "inner" / "canary"), "alive") << "round " << round;
    fs::remove_all(ws);
  }
}

// Every baker script starts, after the shared prologue, by checking that it holds no
// descriptor beyond its three standard streams (and bash's own handle on the script):
// anything else leaked out of the suite, and a leaked pipe end would keep the other
// case from ever seeing EOF.
const std::string PROLOGUE = std::string(testing_scripts::BAKER_PROLOGUE) + R"sh(ls -l /proc/$$/fd > "$out/.fds"
leaked=$(grep ' -> ' "$out/.fds" | grep -v -e ' [012] -> ' -e " -> $0\$")
[ -z "$leaked" ] || { echo "descriptors leaked into the baker: $leaked"; exit 97; }
rm "$out/.fds"
)sh";

// The suite's tests share the scratch volume of the suite copy under test; CTest runs
// them one at a time (RESOURCE_LOCK e2e_scratch).
class SuiteStress : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // CTest or a shell may hand this process descriptors that are not close-on-exec;
    // through the suite they would reach the bakers and hide a leak of the suite's own.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      const int fd = std::stoi(entry.path().filename());
      if (fd > 2) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
  }

  void SetUp() override { fs::create_directories(SCRATCH_VOLUME_PATH); }

  void TearDown() override {
    // Runs may have removed the volume; the other end-to-end tests expect it.
    fs::create_directories(SCRATCH_VOLUME_PATH);
    EXPECT_EQ(entries(base), std::vector<std::string>{}) << "left under " << base;
  }

  std::string baker(const std::string& body) {
    return dir.write("baker-" + std::to_string(count++), PROLOGUE + body, 0700);
  }

  // The suite copy under test with `baker_path` as its baker and `env` (NAME=VALUE)
  // added to its environment.
  CapturedRun suite(const std::string& baker_path, std::vector<std::string> env,
                    const std::vector<std::string>& args) {
    env.insert(env.begin(), "RIDGECAST_TEST_BAKER=" + baker_path);
    env.push_back(SUITE_PATH);
    env.insert(env.end(), args.begin(), args.end());
    return run_captured("/usr/bin/env", env, "run suite");
  }

  static std::vector<std::string> entries(const fs::path& d) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(d, ec)) names.push_back(entry.path().filename());
    return names;
  }

  const fs::path base = fs::path(SCRATCH_VOLUME_PATH) / "kestrel-scratch" / "ridgecast-test";
  const TestDir dir;
  int count = 0;
};

// Single quotes for /bin/sh, with any quote inside closed, escaped and reopened.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST_F(SuiteStress, QuickCaseIsReportedWhileTheOtherCasesBakerStillRuns) {
  // The rejection case's baker holds on until the test has seen the acceptance case's
  // verdict, so that verdict can only come while the slow baker runs. If a pipe end of
  // the quick case leaked into the slow baker, the quick case would wait for it; the
  // bound of 30 s then turns that into a failure instead of a hang.
  const fs::path release = dir.path / "release";
  const std::string body = R"sh(
if [ "$(od -An -tx1 -j1284 -N4 "$dat/client_portal.dat" | tr -d ' ')" = 0100ff01 ]; then
  for i in $(seq 600); do [ -e "$STRESS_RELEASE" ] && break; sleep 0.05; done
  [ -e "$STRESS_RELEASE" ] || { echo 'never released' >&2; exit 1; }
  echo 'modder-allocated 0x01FF0001' >&2
  exit 3
fi
: > "$out/0xA9B4.scenery.jsonl"
for f in client_portal.dat client_cell_1.dat client_local_English.dat; do
  printf '%s\t%s\n' $f "$(sha256sum < "$dat/$f" | cut -d' ' -f1)"
done > "$out/bake-source.sha256"
printf 'region-did\t0x13000000\nbake-mode\tzel-compat\nproducer\tridgecast-cli/0.1.0\n' >> "$out/bake-source.sha256"
)sh";
  const std::string command = "RIDGECAST_TEST_BAKER=" + quoted(baker(body)) +
                              " STRESS_RELEASE=" + quoted(release) + " exec " + quoted(SUITE_PATH) +
                              " --test-threads 2";
  // popen: the report has to be read line by line while the suite runs, and the
  // command is ours, its paths quoted.
  const auto close_pipe = [](FILE* f) { return pclose(f); };
  std::unique_ptr<FILE, decltype(close_pipe)> report(
      popen(command.c_str(), "r"), close_pipe);  // NOLINT(cert-env33-c)
  ASSERT_NE(report, nullptr);

  const std::string quick_verdict = std::string("test ") + ACCEPTS + " ... ok\n";
  std::string seen;
  std::size_t released_after = std::string::npos;
  char* line = nullptr;
  std::size_t capacity = 0;
  while (getline(&line, &capacity, report.get()) > 0) {
    seen += line;
    if (released_after == std::string::npos && seen.ends_with(quick_verdict)) {
      released_after = seen.size();
      std::ofstream{release};
    }
  }
  std::free(line);
  const int status = pclose(report.release());

  EXPECT_EQ(status, 0) << seen;
  ASSERT_NE(released_after, std::string::npos) << seen;
  // The slow case's verdict comes after the release, so after the quick one's.
  EXPECT_NE(seen.find(std::string("test ") + REJECTS + " ... ok\n", released_after), std::string::npos)
      << seen;
}

TEST_F(SuiteStress, HundredFailingRunsLeaveNoWorkspaceBehind) {
  // Fails both cases after leaving files in the workspace to delete, and notes where
  // that workspace was.
  const std::string failing = baker(R"sh(
echo "$dat" >> "$STRESS_LOG"
echo partial > "$out/0xA9B4.scenery.jsonl"
echo failed >&2
exit 1
)sh");
  const fs::path log = dir.path / "workspaces";
  const fs::path temp = dir.path / "tmp";
  fs::create_directory(temp);
  const std::vector<std::string> env = {"STRESS_LOG=" + log.native(), "TMPDIR=" + temp.native()};

  constexpr int RUNS = 100;
  for (int i = 0; i < RUNS; ++i) {
    // The second half without the scratch volume: the fallback in TMPDIR.
    if (i == RUNS / 2) fs::remove_all(SCRATCH_VOLUME_PATH);
    const CapturedRun run = suite(failing, env, {});
    ASSERT_EQ(run.status, 101 * 256) << "run " << i << ":\n" << run.stdout_bytes << run.stderr_bytes;
    // Failing bakers fail the cases either way; the prologue's verdict is in the report.
    ASSERT_EQ(run.stdout_bytes.find("descriptors leaked"), std::string::npos)
        << "run " << i << ":\n" << run.stdout_bytes;
  }

  EXPECT_EQ(entries(base), std::vector<std::string>{});
  EXPECT_EQ(entries(temp), std::vector<std::string>{});
  // Both kinds of workspace were made, two per run.
  std::ifstream in(log);
  int in_base = 0;
  int in_temp = 0;
  for (std::string path; std::getline(in, path);) {
    in_base += path.starts_with(base.native() + "/run-");
    in_temp += path.starts_with(temp.native() + "/");
  }
  EXPECT_EQ(in_base, RUNS);
  EXPECT_EQ(in_temp, RUNS);
}

TEST_F(SuiteStress, HelperLeftRunningByTheBakerIsStoppedAndTheCaseJudgesItsOutput) {
  // The baker exits once its helper has printed what the rejection case needs; the
  // helper then holds the output pipes for 30 s. The case must end soon after the
  // baker, pass on what was printed, and leave no helper running.
  const fs::path helper = dir.path / "helper";
  const std::string leaky = baker(R"sh(
sh -c 'echo "modder-allocated 0x01FF0001" >&2; echo $$ > "$0"; exec sleep 30' "$STRESS_HELPER" &
until [ -s "$STRESS_HELPER" ]; do sleep 0.01; done
exit 3
)sh");
  const auto began = std::chrono::steady_clock::now();
  const CapturedRun run = suite(leaky, {"STRESS_HELPER=" + helper.native()}, {"--exact", REJECTS});
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  EXPECT_EQ(run.status, 0) << run.stdout_bytes << run.stderr_bytes;
  EXPECT_NE(run.stdout_bytes.find(std::string("test ") + REJECTS + " ... ok\n"), std::string::npos)
      << run.stdout_bytes;

  // Stopped and reaped by the suite, which adopts it; by the pid it wrote, it must be gone.
  const pid_t pid = std::stoi(read_text(helper));
  const fs::path stat = "/proc/" + std::to_string(pid) + "/stat";
  const auto running = [&] {
    const std::string state = read_text(stat);
    return state.find("(sleep) ") != std::string::npos && state.find("(sleep) Z ") == std::string::npos;
  };
  for (int i = 0; i < 200 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(running()) << "the helper is still running: " << read_text(stat);
  if (running()) kill(pid, SIGKILL);
}

// A baker whose writer writes without pause until the time limit stops it: the kept
// stdout holds every line it had written by then. It logs its count after each line,
// so the log's last line is at most what it wrote (one more may be written, not logged
// yet). The writer stands at the end of a chain of sessions, each leaving the one
// before, so the stop reaches it a few rounds after the rest: all it writes meanwhile
// is in the pipe only, which a cancel must read out.
TEST_F(SuiteStress, ABakerStoppedWhileItWritesKeepsEveryLineItWrote) {
  const fs::path count = dir.path / "count";
  const fs::path kept_root = dir.path / "evidence";
  const std::string writer = baker(R"sh(
write() {
  exec 3>> "$STRESS_COUNT"
  pad=$(printf '%*s' 4000 '' | tr ' ' x)
  i=0
  while :; do i=$((i + 1)); printf '%d %s\n' $i "$pad"; echo $i >&3; done
}
chain() {
  if [ $1 -gt 0 ]; then setsid bash -c "$(declare -f chain write); chain $(($1 - 1))" & wait; else write; fi
}
chain 4
)sh");
  const std::string pad(4000, 'x');
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove(count);
    fs::remove_all(kept_root);
    const CapturedRun run = suite(writer, {"STRESS_COUNT=" + count.native()},
                                  {"--exact", REJECTS, "--timeout", "1", "--artifacts", kept_root.native()});
    ASSERT_EQ(run.status, 101 * 256) << run.stdout_bytes << run.stderr_bytes;
    std::string logged = read_text(count);
    while (!logged.empty() && logged.back() == '\n') logged.pop_back();
    ASSERT_FALSE(logged.empty()) << "the writer wrote nothing within the time limit";
    const long written = std::stol(logged.substr(logged.find_last_of('\n') + 1));
    // Line by line, and no megabytes in a failure message. A last line the kill cut
    // short is not counted.
    std::istringstream kept(read_text(kept_root / REJECTS / "stdout"));
    long lines = 0;
    for (std::string line; std::getline(kept, line) && !kept.eof(); ++lines) {
      ASSERT_TRUE(line == std::to_string(lines + 1) + " " + pad) << "kept line " << lines + 1;
    }
    EXPECT_GE(lines, written) << "lines kept of the " << written << " written";
  }
}

}  // namespace
}  // namespace preflight
