// --check-faults end to end: bakers that leave a sidecar beside a partial bake or after
// a refusal, or exit 0 after a lost write, are caught with the fault, the call and the
// process named; correct bakers pass with the points tried counted; shell bakers, a
// statically linked one and ones that fork; as root and as an ordinary user, plain and
// hermetic; and the refusal at the start where seccomp is denied.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "baker_scripts.h"
#include "test_support.h"

namespace preflight {
namespace {

namespace fs = std::filesystem;

constexpr int EXIT_FAILED = 101 << 8;
constexpr uid_t NOBODY = 65534;

enum class User { Root, Nobody };
enum class Mode { Plain, Hermetic };
// Whether the suite starts under a seccomp filter that fails seccomp(2) itself with
// EPERM, as a container's profile may.
enum class Wall { None, NoSeccomp };

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// The sidecar a correct bake writes, on standard output (digest: baker_scripts.h).
constexpr std::string_view SIDECAR_TEXT = R"sh(sidecar_text() {
  printf 'client_portal.dat\t%s\nclient_cell_1.dat\t%s\nclient_local_English.dat\t%s\nregion-did\t0x13000000\nbake-mode\tzel-compat\nproducer\tridgecast-cli/0.1.0\n' \
    $(digest client_portal.dat) $(digest client_cell_1.dat) $(digest client_local_English.dat)
}
)sh";

// The C baker (fault_baker.c) in MODE, once the script has refused the rejection case.
std::string static_baker(const std::string& mode) {
  return "[ $case = rejects ] && refuse\nexec " + std::string(FAULT_BAKER_PATH) + " " + mode +
         " \"$out\" \"$(sidecar_text)\"\n";
}

bool deny_seccomp() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_seccomp, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    // Under the build tree, shown to a hermetic baker with --hermetic-bind. Open to
    // nobody, whose runs read the scripts.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) c = c == '/' ? '-' : c;
    dir = fs::path(FAULTS_TEST_DIR) / ("faults-" + name + "-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec |
                             fs::perms::group_read | fs::perms::group_exec);
    fs::create_directories(SCRATCH_VOLUME_PATH);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string baker(const std::string& body) {
    const fs::path path = dir / ("baker-" + std::to_string(count++));
    std::ofstream(path) << testing_scripts::BAKER_PROLOGUE << testing_scripts::CORRECT_BAKER_FUNCTIONS
                        << SIDECAR_TEXT << body;
    fs::permissions(path, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec |
                              fs::perms::group_read | fs::perms::group_exec);
    return path;
  }

  // Runs the suite copy under test with --check-faults and `options` as `user`, in
  // `mode`, behind `wall`, its baker the script of `body`.
  Outcome suite(User user, Mode mode, const std::string& body, std::vector<std::string> options = {},
                Wall wall = Wall::None) {
    std::vector<std::string> args = {SUITE_PATH, "--check-faults"};
    // The scripts and the C baker they start are shown read-only, as the sandbox shows
    // nothing of the host it is not asked to.
    if (mode == Mode::Hermetic) {
      args.insert(args.end(), {"--hermetic", "--hermetic-env", "RIDGECAST_TEST_BAKER", "--hermetic-bind", dir.native(),
                               "--hermetic-bind", FAULT_BAKER_PATH});
    }
    args.insert(args.end(), options.begin(), options.end());
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "RIDGECAST_TEST_BAKER=" + baker(body)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string out = (dir / "stdout").native();
    const std::string err = (dir / "stderr").native();
    const pid_t pid = fork();
    if (pid == 0) {
      // Only system calls from here to the exec.
      const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (out_fd < 0 || err_fd < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(125);
      if (user == User::Nobody && (setgroups(0, nullptr) != 0 || setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
                                   setresuid(NOBODY, NOBODY, NOBODY) != 0)) {
        _exit(125);
      }
      if (wall == Wall::NoSeccomp && !deny_seccomp()) _exit(125);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    Outcome outcome;
    waitpid(pid, &outcome.status, 0);
    outcome.out = read_text(dir / "stdout");
    outcome.err = read_text(dir / "stderr");
    return outcome;
  }

  fs::path dir;
  int count = 0;
};

struct Row {
  const char* name;
  std::string body;
  bool passes;
  // What the report must hold: for a failure, the message's parts.
  std::vector<std::string> shows;
};

// Each baker, with the verdict it must get and what its report must say.
std::vector<Row> rows() {
  const std::string staged_shell = R"sh([ $case = rejects ] && refuse
set -e
printf '{"t":1}\n' > "$out/.j.part"; sync "$out/.j.part"; mv "$out/.j.part" "$out/0xA9B4.scenery.jsonl"
sidecar=$(sidecar_text); printf '%s\n' "$sidecar" > "$out/.s.part"
sync "$out/.s.part"; mv "$out/.s.part" "$out/bake-source.sha256"
)sh";
  const std::string pass = "a sidecar stood only beside a complete out/";
  return {
      {"stages, syncs and renames, the sidecar last", staged_shell, true, {"fault check: ", pass}},
      {"a static binary that stages with the sidecar last", static_baker("staged"), true, {pass}},
      {"a static binary whose child writes the sidecar last", static_baker("child"), true, {pass}},
      {"writes in place: the sidecar is there and empty",
       "[ $case = rejects ] && refuse\n: > \"$out/0xA9B4.scenery.jsonl\"\nsidecar_text > \"$out/bake-source.sha256\"\n",
       false,
       {"not crash-safe: crash before the baker's 3rd change under out/, write(1, ",
        "the sidecar stood beside an incomplete out/",
        "out/bake-source.sha256 differs at byte 0, where it ends in this bake (0 bytes; "}},
      {"renames the sidecar first",
       "[ $case = rejects ] && refuse\nset -e\nsidecar_text > \"$out/.s\"; mv \"$out/.s\" \"$out/bake-source.sha256\"\n"
       "echo '{}' > \"$out/.j\"; mv \"$out/.j\" \"$out/0xA9B4.scenery.jsonl\"\n",
       false,
       {"not crash-safe: crash before the baker's ", "out/0xA9B4.scenery.jsonl is missing"}},
      {"a static binary that renames the sidecar first", static_baker("sidecar-first"), false,
       {"not crash-safe: crash before the baker's 5th change under out/, openat(\"", "(fault_baker)",
        "out/0xA9B4.scenery.jsonl is missing"}},
      {"a forked child renames the sidecar first", static_baker("child-sidecar-first"), false,
       {"not crash-safe: crash before the baker's 5th change under out/", "(fault_baker)",
        "out/0xA9B4.scenery.jsonl is missing"}},
      {"writes a sidecar at start and removes it on refusal",
       ": > \"$out/bake-source.sha256\"\n[ $case = rejects ] && { rm -f \"$out/bake-source.sha256\"; refuse; }\nbake\n",
       false,
       {"a refused bake left provenance: crash before the baker's 2nd change under out/, unlinkat(",
        "(rm), the baker's tree killed there; out/bake-source.sha256 was there afterwards"}},
      {"ignores a failed write and exits 0",
       "[ $case = rejects ] && refuse\necho '{}' > \"$out/.j\"; mv \"$out/.j\" \"$out/0xA9B4.scenery.jsonl\"\n"
       "sidecar=$(sidecar_text); printf '%s\\n' \"$sidecar\" > \"$out/.s\"; mv \"$out/.s\" \"$out/bake-source.sha256\"\nexit 0\n",
       false,
       {"a failed write went unnoticed: ENOSPC on the baker's 1st write or sync under out/, write(1, ",
        "failed; the baker then ended with exit 0"}},
  };
}

void expect_row(const Row& row, const Outcome& run, const std::string& where) {
  const std::string report = run.out + run.err;
  EXPECT_EQ(run.status, row.passes ? 0 : EXIT_FAILED) << where << "\n" << report;
  for (const std::string& part : row.shows) EXPECT_NE(report.find(part), std::string::npos) << where << ": " << part << "\n" << report;
}

// The whole table as root in a plain run.
TEST_F(Faults, EachBakerGetsItsVerdict) {
  for (const Row& row : rows()) expect_row(row, suite(User::Root, Mode::Plain, row.body), row.name);
}

// A failing baker and a passing one as an ordinary user, hermetic, and both.
class FaultsElsewhere : public Faults, public ::testing::WithParamInterface<std::tuple<User, Mode>> {};
TEST_P(FaultsElsewhere, FailsAndPassesAsPlainRuns) {
  const auto [user, mode] = GetParam();
  const std::vector<Row> all = rows();
  for (const Row& row : {all[1], all[5], all[7]}) expect_row(row, suite(user, mode, row.body), row.name);
}
std::string run_name(const ::testing::TestParamInfo<std::tuple<User, Mode>>& info) {
  return std::string(std::get<0>(info.param) == User::Root ? "Root" : "Nobody") +
         (std::get<1>(info.param) == Mode::Plain ? "Plain" : "Hermetic");
}
INSTANTIATE_TEST_SUITE_P(Runs, FaultsElsewhere,
                         ::testing::Values(std::make_tuple(User::Nobody, Mode::Plain),
                                           std::make_tuple(User::Root, Mode::Hermetic),
                                           std::make_tuple(User::Nobody, Mode::Hermetic)),
                         run_name);

// 3,000 small writes: the points tried within the bound, the rest counted. The bound
// here is lower than the default, which bench/README.md measures, to keep the test short.
TEST_F(Faults, ManyWritesAreCheckedWithinTheBound) {
  const Outcome run = suite(User::Root, Mode::Plain, static_baker("many"), {"--fault-points", "20"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("fault check: 20 crash points of 3008 and 20 failed writes of 3004 (ENOSPC and EIO each) "
                         "tried, 8956 not tried (at most 20 of each kind)"),
            std::string::npos)
      << run.out;
}

// With --artifacts, the out/ the failing point left is kept beside the case's evidence,
// and the message says where.
TEST_F(Faults, TheFailingPointsOutIsKept) {
  const fs::path evidence = dir / "evidence";
  const Row row = rows()[4];  // renames the sidecar first
  const Outcome run = suite(User::Root, Mode::Plain, row.body, {"--artifacts", evidence.native()});
  EXPECT_EQ(run.status, EXIT_FAILED);
  const fs::path kept = evidence / testing_scripts::ACCEPTS / "fault-point" / "out";
  EXPECT_NE(run.out.find("out/ as this point left it is kept: " + kept.native()), std::string::npos) << run.out;
  EXPECT_TRUE(fs::exists(kept / "bake-source.sha256"));
  EXPECT_FALSE(fs::exists(kept / "0xA9B4.scenery.jsonl"));
  // The case's own bake's out/ is kept as ever, whole.
  EXPECT_TRUE(fs::exists(evidence / testing_scripts::ACCEPTS / "out" / "0xA9B4.scenery.jsonl"));
}

// A time limit stops the check like any bake, and the failure says how far it got.
TEST_F(Faults, ATimeLimitStopsTheCheckWithWhatItFound) {
  // The baker that stages with the sidecar last, slowed: it passes every point it reaches.
  const Outcome run = suite(User::Root, Mode::Plain, "sleep 0.3\n" + rows()[0].body,
                            {"--timeout", "2", "--exact", testing_scripts::ACCEPTS});
  EXPECT_EQ(run.status, EXIT_FAILED);
  EXPECT_NE(run.out.find("time limit exceeded: still running after 2s"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("the fault check was stopped after "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" bakes with a fault, none of them breaking what must hold"), std::string::npos) << run.out;
}

// Where seccomp is denied the run refuses at its start, naming the call, why and what
// to do, and runs nothing.
TEST_F(Faults, RefusedWhereSeccompIsDenied) {
  const Outcome run = suite(User::Root, Mode::Plain, "correct\n", {}, Wall::NoSeccomp);
  EXPECT_EQ(run.status, EXIT_FAILED);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "error: --check-faults: the baker's calls cannot be intercepted here: seccomp(SECCOMP_SET_MODE_FILTER, "
            "SECCOMP_FILTER_FLAG_NEW_LISTENER): Operation not permitted (os error 1, EPERM)\n"
            "  why: a seccomp policy this run is under (a container's, a tracer's) denies installing the filter whose "
            "listener sends the baker's calls on files to the suite\n"
            "  what you can do: run the suite on Linux 5.0 or later with seccomp filters enabled, outside any policy "
            "that denies seccomp(); or run without --check-faults, and no fault is checked\n");
}

}  // namespace
}  // namespace preflight
