// --check-reproducible end to end: bakers whose output follows each varied condition
// are caught, the message naming each differing file, what it follows and what was
// varied; a correct baker passes, saying what was varied; both outputs are kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <set>
#include <system_error>

#include "clock_move.h"
#include "suite_run.h"
#include "test_support.h"
#include "varied_conditions.h"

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

// Whether the second bake's clock is moved here, and if not why: libfaketime, and a
// dispatching baker that is dynamically linked and, in a sanitizer's build, is not
// linked with its runtime.
ClockMove clock_here() { return clock_move_for(DISPATCH_BAKER_PATH, installed_faketime()); }
bool clock_moves() { return !clock_here().library.empty(); }

// A baker whose output follows one condition fails, and the message names that
// condition as what the file follows: found by baking again with one variation at a
// time, and twice with none.
TEST_F(Reproducible, EachVariedConditionCatchesABakerAndNamesItsCause) {
  // Without a clock that moves, and so holds still, a time and a random value look alike.
  // Whole: the cause is all the first line says; Start: it starts so; Within: the first
  // line names it among others, or one of its alternatives (separated by '|').
  enum class Match { Whole, Start, Within };
  const std::string unsteady = clock_moves() ? "changes from bake to bake with nothing varied"
                                             : "changes from bake to bake with nothing varied, or follows the "
                                               "clock, which could not be held still";
  struct Row {
    const char* name;
    const char* writes;  // shell writing to "$out/provenance.txt"
    std::string cause;   // what the first line says the file follows
    Match match;         // how much of the first line `cause` is
    bool needs_clock;    // the row needs a clock that moves, and is skipped without one
  };
  const Row rows[] = {
      {"its own path", R"(echo "baked in $out")", "follows the workspace path", Match::Whole, false},
      {"the date in UTC", "date -u +%F", "follows the clock", Match::Whole, true},
      // Hour and offset: pinned to the first bake's start, the hour does not move between
      // the bakes with nothing varied; without a moved clock it changes only across an hour.
      {"the local time", "date +%H%z", clock_moves() ? "follows the time zone and the clock" : "follows the time zone",
       clock_moves() ? Match::Whole : Match::Start, false},
      // To the second, each bake's held clock starts where the first bake's did, and the
      // shell's start-up on a busy machine can carry one bake's `date` past a second the
      // other's did not reach: another variation's bake, or one with none, may then
      // differ too.
      {"the time to the second", "date +%s", "the clock|changes from bake to bake", Match::Within, false},
      {"the time zone alone", "date -d @0 +%H:%M", "follows the time zone", Match::Whole, false},
      {"the locale's character set and date format", "locale charmap; TZ=UTC date -d @86400 +%x",
       "follows the locale", Match::Whole, false},
      {"the home directory", R"(echo "$HOME")", "follows the home directory", Match::Whole, false},
      {"the umask", "umask", "follows the umask", Match::Whole, false},
      // Every variable a variation sets is in the environment too. The offset a held
      // clock is given is one for each bake, so it is left out here.
      {"the environment's order and an added variable", R"(tr '\0' '\n' < /proc/$$/environ | grep -v ^FAKETIME=)",
       "follows the environment", Match::Start, false},
      {"a random value", "od -An -N8 -tx1 /dev/urandom", unsteady, Match::Whole, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needs_clock && !clock_moves()) {
      std::cerr << "row \"" << row.name << "\" skipped: the clock cannot be moved: " << clock_here().why_not << "\n";
      continue;
    }
    const Outcome run = suite("[ $case = rejects ] && refuse\n{ " + std::string(row.writes) +
                                  "; } > \"$out/provenance.txt\"\nbake\n",
                              {"--check-reproducible", "--color", "never"});
    EXPECT_EQ(run.status, EXIT_FAILED) << run.out << run.err;
    EXPECT_NE(run.out.find("test " + std::string(REJECTS) + " ... ok\n"), std::string::npos) << run.out;
    const std::string message = acceptance_message(run.out);
    const std::string first_line = message.substr(0, message.find('\n'));
    const std::string expected = "not reproducible: out/provenance.txt " + row.cause;
    switch (row.match) {
      case Match::Whole:
        EXPECT_EQ(first_line, expected) << message;
        break;
      case Match::Start:
        EXPECT_EQ(first_line.rfind(expected, 0), 0u) << message;
        break;
      case Match::Within: {
        EXPECT_EQ(first_line.rfind("not reproducible: out/provenance.txt ", 0), 0u) << message;
        bool named = false;
        for (std::size_t at = 0; at <= row.cause.size();) {
          const std::size_t end = std::min(row.cause.find('|', at), row.cause.size());
          named = named || first_line.find(row.cause.substr(at, end - at)) != std::string::npos;
          at = end + 1;
        }
        EXPECT_TRUE(named) << message;
        break;
      }
    }
    EXPECT_NE(message.find("\n  out/provenance.txt differs at byte "), std::string::npos) << message;
    EXPECT_NE(message.find("\n    first bake:  \""), std::string::npos) << message;
    EXPECT_NE(message.find("\n    second bake: \""), std::string::npos) << message;
    EXPECT_NE(message.find("\nwhat each follows, from "), std::string::npos) << message;
    EXPECT_NE(message.find("\nvaried for the second bake: "), std::string::npos) << message;
  }
}

// What libfaketime leaves in /dev/shm when left to itself.
std::set<std::string> faketime_leftovers() {
  std::set<std::string> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/dev/shm", error)) {
    const std::string name = entry.path().filename().native();
    if (name.find("faketime_s") != std::string::npos) found.insert(name);
  }
  return found;
}

// Every differing file is named with its own first difference and cause.
TEST_F(Reproducible, TwoDifferingFilesAreBothNamed) {
  const std::set<std::string> leftovers_before = faketime_leftovers();
  const Outcome run = suite(R"([ $case = rejects ] && refuse
echo "baked in $out" > "$out/a.txt"
date -d @0 +%H:%M > "$out/b.txt"
echo same > "$out/c.txt"
bake
)",
                            {"--check-reproducible", "--exact", ACCEPTS});
  EXPECT_EQ(run.status, EXIT_FAILED) << run.out << run.err;
  const std::string message = acceptance_message(run.out);
  EXPECT_EQ(message.substr(0, message.find('\n')),
            "not reproducible: out/a.txt follows the workspace path; out/b.txt follows the time zone")
      << message;
  const auto a = message.find("\n  out/a.txt differs at byte ");
  const auto b = message.find("\n  out/b.txt differs at byte 0\n    first bake:  \"");
  EXPECT_NE(a, std::string::npos) << message;
  EXPECT_NE(b, std::string::npos) << message;
  EXPECT_LT(a, b);
  EXPECT_EQ(message.find("c.txt"), std::string::npos) << message;
  // A moved clock's shared state is the suite's, removed after: libfaketime's own, named
  // by the pid of the process that execs, would stay in /dev/shm.
  EXPECT_EQ(faketime_leftovers(), leftovers_before);
}

// The bakes that look for a difference's cause are stopped by the time limit as any
// bake is, and leave no workspace behind (the fixture checks).
TEST_F(Reproducible, TheBakesThatFindACauseStopWithTheTimeLimit) {
  const auto begin = std::chrono::steady_clock::now();
  const Outcome run = suite(R"([ $case = rejects ] && refuse
echo "baked in $out" > "$out/provenance.txt"
case "$out" in */bake/out) exec sleep 30;; esac
bake
)",
                            {"--check-reproducible", "--exact", ACCEPTS, "--timeout", "2"});
  EXPECT_EQ(run.status, EXIT_FAILED) << run.out << run.err;
  EXPECT_EQ(acceptance_message(run.out).rfind("time limit exceeded: still running after 2s\n"
                                              "spawn ridgecast: cancelled; ",
                                              0),
            0u)
      << run.out;
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(15));
}

TEST_F(Reproducible, ACorrectBakerPassesEveryRunAndTheRejectionIsUnchanged) {
  const Outcome run = suite("correct", {"--check-reproducible", "--repeat", "2", "--test-threads", "1",
                                        "--color", "never"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // What was varied, and what this machine could not vary, with why.
  const bool other_locale = locale_installed("de_DE.UTF-8") || locale_installed("fr_FR.UTF-8") ||
                            locale_installed("en_US.UTF-8");
  std::string note = "note: " + std::string(ACCEPTS) +
                     ": reproducible: a second bake under varied conditions left the same out/ (2 entries); varied: "
                     "the workspace path, the environment, the time zone, the locale (";
  const std::string clock = clock_moves() ? "the clock (400 days, 5 h 7 min 13 s ahead)" : "the time (a later second)";
  std::string not_varied;
  if (!clock_moves()) not_varied = "the clock: " + clock_here().why_not;
  if (!other_locale) {
    not_varied += std::string(not_varied.empty() ? "" : "; ") +
                  "a locale that writes dates and numbers otherwise than C: only the C locales are installed "
                  "(Debian's package locales-all adds the others)";
  }
  for (const char* line : {" (run 1 of 2) ... ok\n", " (run 2 of 2) ... ok\n"}) {
    const auto at = run.out.find("test " + std::string(ACCEPTS) + line + note);
    ASSERT_NE(at, std::string::npos) << run.out;
    const std::string notes = run.out.substr(at, run.out.find("\ntest ", at + 1) + 1 - at);
    EXPECT_NE(notes.find("), the umask, the home directory and " + clock + "\n"), std::string::npos) << notes;
    const std::string concern =
        "note: " + std::string(ACCEPTS) + ": the reproducibility check could not vary " + not_varied + "\n";
    EXPECT_EQ(notes.find(concern) != std::string::npos, !not_varied.empty()) << notes;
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
chmod 644 "$out/provenance.txt"
[ -n "$RIDGECAST_PREFLIGHT_UNRELATED" ] && chmod 600 "$out/provenance.txt"
bake
)",
                            {"--check-reproducible", "--exact", ACCEPTS});
  EXPECT_EQ(run.status, EXIT_FAILED) << run.out << run.err;
  const std::string message = acceptance_message(run.out);
  EXPECT_EQ(message.rfind("not reproducible: out/provenance.txt follows the environment\n"
                          "  out/provenance.txt has mode 0644 in the first bake and 0600 in the second bake\n",
                          0),
            0u)
      << run.out;
}

}  // namespace
}  // namespace preflight
