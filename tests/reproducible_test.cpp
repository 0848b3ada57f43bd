// --check-reproducible end to end: bakers whose output follows each varied condition
// are caught, the message naming the file and what was varied; a correct baker passes;
// both outputs are kept.
#include <gtest/gtest.h>

#include <algorithm>

#include "suite_run.h"
#include "test_support.h"

namespace preflight {
namespace {

namespace fs = std::filesystem;
using testing_scripts::ACCEPTS;
using testing_scripts::REJECTS;

constexpr int EXIT_FAILED = 101 << 8;

// Every script is a correct baker (baker_scripts.h) that may write more into out/.
class Reproducible : public SuiteRun {
 protected:
  Reproducible()
      : SuiteRun(std::string(testing_scripts::BAKER_PROLOGUE) +
                 std::string(testing_scripts::CORRECT_BAKER_FUNCTIONS)) {}
};

// The failure message of the acceptance case in a pretty report.
std::string acceptance_message(const std::string& out) {
  const std::string head = "---- " + std::string(ACCEPTS) + " stdout ----\n";
  const auto from = out.find(head);
  if (from == std::string::npos) return "";
  const auto begin = from + head.size();
  // A blank line, then the next block or the list of failures.
  const auto end = std::min(out.find("\n\n---- ", begin), out.find("\n\nfailures:\n", begin));
  return out.substr(begin, end - begin);
}

TEST_F(Reproducible, EachVariedConditionCatchesABakerThatFollowsIt) {
  struct Row {
    const char* name;
    const char* writes;     // shell writing to "$out/provenance.txt"
    const char* varied;     // in the message: what was varied that the output followed
  };
  const Row rows[] = {
      {"its own path", R"(echo "baked in $out")", "varied for the second bake: its workspace "},
      {"the time", "date +%s", "after the first bake ended, in a later second"},
      {"the time zone", "date -d @0 +%H:%M", "; TZ=<+1430>-14:30;"},
      {"the locale's character set and date format", "locale charmap; TZ=UTC date -d @86400 +%x",
       "; LANG and LC_ALL "},
      {"the home directory", R"(echo "$HOME")", "; HOME="},
      {"the umask", "umask", "; umask 00"},
      {"the environment's order and an added variable", R"(tr '\0' '\n' < /proc/$$/environ)",
       "its environment in reverse order with RIDGECAST_PREFLIGHT_UNRELATED=second-bake added"},
      {"a random value", "od -An -N8 -tx1 /dev/urandom", "varied for the second bake: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome run = suite("[ $case = rejects ] && refuse\n{ " + std::string(row.writes) +
                                  "; } > \"$out/provenance.txt\"\nbake\n",
                              {"--check-reproducible", "--color", "never"});
    EXPECT_EQ(run.status, EXIT_FAILED) << run.out << run.err;
    EXPECT_NE(run.out.find("test " + std::string(REJECTS) + " ... ok\n"), std::string::npos) << run.out;
    const std::string message = acceptance_message(run.out);
    EXPECT_EQ(message.rfind("not reproducible: out/provenance.txt differs at byte ", 0), 0u) << run.out;
    EXPECT_NE(message.find("\n  first bake:  \""), std::string::npos) << message;
    EXPECT_NE(message.find("\n  second bake: \""), std::string::npos) << message;
    EXPECT_NE(message.find(row.varied), std::string::npos) << message;
  }
}

TEST_F(Reproducible, ACorrectBakerPassesEveryRunAndTheRejectionIsUnchanged) {
  const Outcome run = suite("correct", {"--check-reproducible", "--repeat", "2", "--test-threads", "1",
                                        "--color", "never"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::string note = "note: " + std::string(ACCEPTS) +
                           ": reproducible: a second bake under varied conditions left the same out/ (2 entries)\n";
  for (const char* line : {" (run 1 of 2) ... ok\n", " (run 2 of 2) ... ok\n"}) {
    EXPECT_NE(run.out.find("test " + std::string(ACCEPTS) + line + note), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("test " + std::string(REJECTS) + line), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("test " + std::string(REJECTS) + line + "note:"), std::string::npos) << run.out;
  }
}

TEST_F(Reproducible, BothOutputsAreKeptAndASecondBakeThatFailsSaysSo) {
  const fs::path evidence = dir / "evidence";
  const Outcome path = suite(R"([ $case = rejects ] && refuse
echo "baked in $out" > "$out/provenance.txt"
bake
)",
                             {"--check-reproducible", "--exact", ACCEPTS, "--artifacts", evidence.native()});
  EXPECT_EQ(path.status, EXIT_FAILED) << path.out << path.err;
  const fs::path kept = evidence / ACCEPTS;
  const std::string first = read_text(kept / "out" / "provenance.txt");
  const std::string second = read_text(kept / "second-bake" / "out" / "provenance.txt");
  EXPECT_EQ(first.rfind("baked in /", 0), 0u) << first;
  EXPECT_NE(second.find("/reproducibility/second-bake/out\n"), std::string::npos) << second;
  EXPECT_NE(acceptance_message(path.out).find("\nboth outputs are kept: " + (kept / "out").native() + " and " +
                                              (kept / "second-bake" / "out").native()),
            std::string::npos)
      << path.out;
  for (const char* name : {"command", "stdout", "stderr", "dat_dir/client_portal.dat"}) {
    EXPECT_TRUE(fs::exists(kept / "second-bake" / name)) << name;
  }
  EXPECT_NE(read_text(kept / "result.json").find("{\"path\": \"second-bake/out/provenance.txt\", \"size\": "),
            std::string::npos);

  const Outcome refused = suite(R"([ $case = rejects ] && refuse
[ -n "$RIDGECAST_PREFLIGHT_UNRELATED" ] && { echo "unknown variable" >&2; exit 4; }
bake
)",
                                {"--check-reproducible", "--exact", ACCEPTS});
  EXPECT_EQ(refused.status, EXIT_FAILED) << refused.out << refused.err;
  EXPECT_EQ(acceptance_message(refused.out)
                .rfind("not reproducible: the second bake did not exit 0 (baker end: exit 4); "
                       "status=ExitStatus(unix_wait_status(1024)) "
                       "stdout= stderr=unknown variable\n\nvaried for the second bake: ",
                       0),
            0u)
      << refused.out;
}

// Modes are compared on the bits neither bake's umask clears: a baker that sets them
// itself is caught; one whose files take the umask's is not (the test above).
TEST_F(Reproducible, AModeTheUmaskDoesNotExplainIsCaught) {
  const Outcome run = suite(R"([ $case = rejects ] && refuse
: > "$out/provenance.txt"
case "$HOME" in */second-bake/home) chmod 600 "$out/provenance.txt";; *) chmod 644 "$out/provenance.txt";; esac
bake
)",
                            {"--check-reproducible", "--exact", ACCEPTS});
  EXPECT_EQ(run.status, EXIT_FAILED) << run.out << run.err;
  EXPECT_EQ(acceptance_message(run.out).rfind(
                "not reproducible: out/provenance.txt has mode 0644 in the first bake and 0600 in the second bake\n", 0),
            0u)
      << run.out;
}

}  // namespace
}  // namespace preflight
