// --repeat end to end: a flaky baker caught with its exact tally in every report, a
// correct one passing every run, and only the first failed run's evidence kept.
// (Signals and time limits during repeated runs: environment_test.)
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "subprocess.h"
#include "suite_run.h"
#include "test_support.h"

namespace preflight {
namespace {

namespace fs = std::filesystem;
using testing_scripts::ACCEPTS;
using testing_scripts::REJECTS;

constexpr int EXIT_FAILED = 101 << 8;

// Every run of a case draws the next ticket of its case's list in DIR (under a lock:
// the runs of a case run at once): "fail" makes it fail as a flaky baker does.
class Repeat : public SuiteRun {
 protected:
  Repeat()
      : SuiteRun(std::string(testing_scripts::BAKER_PROLOGUE) +
                 std::string(testing_scripts::CORRECT_BAKER_FUNCTIONS)) {}

  // Writes each case's tickets: `fails` of `runs` fail, in an order of chance.
  void deal(int runs, int fails) {
    std::mt19937 shuffle{std::random_device{}()};
    for (const char* name : {"accepts", "rejects"}) {
      std::vector<std::string> tickets(static_cast<std::size_t>(runs), "pass");
      std::fill_n(tickets.begin(), fails, "fail");
      std::shuffle(tickets.begin(), tickets.end(), shuffle);
      write_tickets(name, tickets);
    }
  }
  void write_tickets(const std::string& name, const std::vector<std::string>& tickets) {
    std::ofstream file(dir / ("tickets-" + name));
    for (const auto& ticket : tickets) file << ticket << "\n";
    fs::remove(dir / ("drawn-" + name));
  }

  std::string drawing_baker() {
    return "d=" + dir.native() + R"sh(
n=$( { flock 9; n=$(( $(cat "$d/drawn-$case" 2>/dev/null || echo 0) + 1 )); echo $n > "$d/drawn-$case"; echo $n; } 9>>"$d/lock-$case" )
if [ "$(sed -n "${n}p" "$d/tickets-$case")" = fail ]; then echo "lost a race on ticket $n" >&2; exit 9; fi
correct
)sh";
  }
};

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(Repeat, AFlakyBakerIsCaughtWithItsTallyInEveryReport) {
  deal(20, 7);  // one run in three, at random
  const fs::path junit = dir / "junit.xml";
  const fs::path summary = dir / "summary.md";
  const Outcome run = suite(drawing_baker(), {"--repeat", "20", "--format", "json", "--junit",
                                              junit.native(), "--summary", summary.native()});
  EXPECT_EQ(run.status, EXIT_FAILED) << run.err;
  for (const char* name : {ACCEPTS, REJECTS}) {
    SCOPED_TRACE(name);
    const std::string quoted_name = "\"name\": \"" + std::string(name) + "\"";
    // Each run's event: ok or failed, with its number last.
    std::set<std::string> runs;
    std::size_t failed = 0;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      const std::string head = "{ \"type\": \"test\", " + quoted_name + ", \"event\": \"";
      const auto number = line.rfind(", \"run\": ");
      if (line.rfind(head, 0) != 0 || number == std::string::npos) continue;
      const std::string event = line.substr(head.size(), line.find('"', head.size()) - head.size());
      if (event != "ok" && event != "failed") continue;
      runs.insert(line.substr(number + 9, line.size() - 2 - (number + 9)));
      failed += event == "failed" ? 1 : 0;
    }
    EXPECT_EQ(runs.size(), 20u);
    EXPECT_EQ(failed, 7u);
    EXPECT_NE(run.out.find("{ \"type\": \"test\", " + quoted_name +
                           ", \"event\": \"tally\", \"verdict\": \"failed\", \"tally_text\": \"flaky, "
                           "passed 13 of 20 runs\", \"runs\": 20, \"ran\": 20, \"passed\": 13, "
                           "\"failed\": 7, \"not_judged\": 0, \"flaky\": true, \"first_failed_run\": "),
              std::string::npos)
        << run.out;
  }
  EXPECT_NE(run.out.find("\"passed\": 26, \"failed\": 14, "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(", \"repeat\": 20, \"flaky\": 2 }\n"), std::string::npos) << run.out;

  const std::string xml = read_text(junit);
  EXPECT_NE(xml.find(R"(<testsuites name="preflight_under_test" tests="2" failures="2" errors="0")"),
            std::string::npos)
      << xml;
  EXPECT_EQ(occurrences(xml, "<failure type=\"flaky\" message=\"flaky, passed 13 of 20 runs; run "), 2u)
      << xml;
  // Each failed run after the first, as a rerun that failed too: no reader takes the
  // case for passed.
  EXPECT_EQ(occurrences(xml, "<rerunFailure "), 12u) << xml;
  EXPECT_EQ(occurrences(xml, "<flakyFailure "), 0u) << xml;
  EXPECT_EQ(occurrences(xml, "<property name=\"passed_runs\" value=\"13\"/>"), 2u) << xml;
  // The acceptance case's message quotes the baker's raw status: its failure (its first
  // failed run) and each of its 6 later failed runs say how the baker ended, in words.
  EXPECT_EQ(occurrences(xml, ": [baker: exit 9] expected exit 0; status="), 7u) << xml;
  const std::string md = read_text(summary);
  EXPECT_EQ(occurrences(md, "| FAILED \\(flaky\\) | 13 of 20 | run "), 2u) << md;
  EXPECT_EQ(occurrences(md, "\\: \\[baker\\: exit 9\\] expected exit 0"), 1u) << md;
}

TEST_F(Repeat, ACorrectBakerPassesEveryRun) {
  const Outcome run = suite("correct", {"--repeat", "5", "-q"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // The run's facts first, as in any run; then every run's mark and the tallies.
  const std::size_t facts_end = run.out.find('\n');
  ASSERT_NE(facts_end, std::string::npos) << run.out;
  EXPECT_EQ(run.out.rfind("preflight_under_test ", 0), 0u) << run.out;
  EXPECT_NE(run.out.substr(0, facts_end).find(" judges the baker "), std::string::npos) << run.out;
  EXPECT_EQ(run.out.substr(facts_end + 1),
            "\nrunning 2 tests, 5 runs each\n"
            "..........\n"
            "tally:\n"
            "    " + std::string(ACCEPTS) + ": passed 5 of 5 runs\n"
            "    " + std::string(REJECTS) + ": passed 5 of 5 runs\n"
            "\ntest result: ok. 10 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in " +
                run.out.substr(run.out.rfind(' ') + 1));
}

// One run at a time, so the first failed run is run 3 of each case; two fail.
TEST_F(Repeat, KeepsTheEvidenceOfTheFirstFailedRunOnly) {
  for (const char* name : {"accepts", "rejects"}) {
    write_tickets(name, {"pass", "pass", "fail", "pass", "fail", "pass"});
  }
  const fs::path evidence = dir / "evidence";
  const Outcome run = suite(drawing_baker(), {"--repeat", "6", "--test-threads", "1", "--format", "json",
                                              "--artifacts", evidence.native()});
  EXPECT_EQ(run.status, EXIT_FAILED) << run.err;
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(evidence)) kept.push_back(entry.path().filename());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{ACCEPTS, REJECTS}));  // nothing else, nothing hidden
  for (const char* name : {ACCEPTS, REJECTS}) {
    SCOPED_TRACE(name);
    const std::string result = read_text(evidence / name / "result.json");
    EXPECT_NE(result.find("  \"run\": 3,\n"), std::string::npos) << result;
    EXPECT_EQ(read_text(evidence / name / "stderr"), "lost a race on ticket 3\n");
    EXPECT_NE(run.out.find("\"name\": \"" + std::string(name) + "\", \"event\": \"tally\", \"verdict\": \"failed\", \"tally_text\": \"flaky, passed 4 of 6 runs\", \"runs\": 6, \"ran\": 6, "
                           "\"passed\": 4, \"failed\": 2, \"not_judged\": 0, \"flaky\": true, "
                           "\"first_failed_run\": 3, \"kept_run\": 3,"),
              std::string::npos)
        << run.out;
  }
  EXPECT_EQ(run.err, "");  // no notice of evidence replaced
  EXPECT_EQ(run.out.find("evidence of an earlier run replaced"), std::string::npos) << run.out;
}

// What a JUnit reader of another tool makes of a report: "CASE RUN", each "failed" or
// "passed", for the case named NAME and the run as a whole; or why it could not say.
struct Reader {
  const char* name;
  const char* needs;  // what must exist for it to run
  std::vector<std::string> command;  // {JUNIT}, {NAME} and {DIR} stand for the report, the case, a scratch folder
};

std::string verdict_of(const Reader& reader, const fs::path& junit, const std::string& name, const fs::path& dir) {
  std::vector<std::string> args;
  for (std::string arg : reader.command) {
    for (const auto& [key, value] : {std::pair{"{JUNIT}", junit.native()}, std::pair{"{NAME}", name},
                                     std::pair{"{DIR}", dir.native()}}) {
      for (auto at = arg.find(key); at != std::string::npos; at = arg.find(key)) arg.replace(at, std::string(key).size(), value);
    }
    args.push_back(arg);
  }
  const CapturedRun run = run_captured("/usr/bin/env", args, "reader");
  if (run.status != 0) return "(" + run.stdout_bytes + run.stderr_bytes + ")";
  return run.stdout_bytes;
}

// Each reader reads a flaky case as the run's exit status says, under either policy:
// failed under --flaky-result fail, passed under pass.
TEST_F(Repeat, EachJunitReaderReadsTheVerdictTheExitStatusGives) {
  const fs::path readers = REPORT_READERS_DIR;
  const Reader all[] = {
      // A CTRF converter, whose report GitHub reporters show.
      {"junit-to-ctrf", "node_modules/.bin/junit-to-ctrf",
       {"sh", "-c",
        "\"$0\"/node_modules/.bin/junit-to-ctrf \"$1\" -o \"$2/ctrf.json\" > /dev/null && node -e '"
        "const r = JSON.parse(require(\"fs\").readFileSync(process.argv[1])).results;"
        "const t = r.tests.find(t => t.name.endsWith(process.argv[2]));"
        "process.stdout.write(t.status + \" \" + (r.summary.failed === 0 ? \"passed\" : \"failed\"))"
        "' \"$2/ctrf.json\" \"$3\"",
        readers.native(), "{JUNIT}", "{DIR}", "{NAME}"}},
      {"test-results-parser", "node_modules/test-results-parser",
       {"sh", "-c",
        "cd \"$0\" && node -e '"
        "const word = s => s === \"PASS\" ? \"passed\" : s === \"FAIL\" ? \"failed\" : s;"
        "const r = require(\"test-results-parser\").parse({type: \"junit\", files: [process.argv[1]]});"
        "const c = r.suites[0].cases.find(c => c.name === process.argv[2]);"
        "process.stdout.write(word(c.status) + \" \" + word(r.status))"
        "' \"$1\" \"$2\"",
        readers.native(), "{JUNIT}", "{NAME}"}},
      {"junitparser", "/usr/lib/python3/dist-packages/junitparser",
       {"/usr/bin/python3", "-c",
        "import sys\nfrom junitparser import JUnitXml\n"
        "cases = [c for s in JUnitXml.fromfile(sys.argv[1]) for c in s]\n"
        "word = lambda passed: 'passed' if passed else 'failed'\n"
        "case = [c for c in cases if c.name == sys.argv[2]][0]\n"
        "print(word(case.is_passed), word(all(c.is_passed for c in cases)), end='')",
        "{JUNIT}", "{NAME}"}},
  };
  std::vector<std::string> skipped;
  for (const char* policy : {"fail", "pass"}) {
    SCOPED_TRACE(policy);
    // The acceptance case fails two runs of six; the rejection case passes every run.
    write_tickets("accepts", {"pass", "fail", "pass", "pass", "fail", "pass"});
    write_tickets("rejects", {"pass", "pass", "pass", "pass", "pass", "pass"});
    const fs::path junit = dir / (std::string(policy) + ".xml");
    const Outcome run = suite(drawing_baker(), {"--repeat", "6", "--test-threads", "1", "--flaky-result", policy,
                                                "--junit", junit.native()});
    const std::string verdict = std::string(policy) == "pass" ? "passed" : "failed";
    EXPECT_EQ(run.status, verdict == "passed" ? 0 : EXIT_FAILED) << run.out << run.err;
    EXPECT_NE(run.out.find("    " + std::string(ACCEPTS) + ": flaky, passed 4 of 6 runs\n"), std::string::npos) << run.out;
    for (const Reader& reader : all) {
      const fs::path needs = std::string(reader.needs).starts_with("/") ? fs::path(reader.needs) : readers / reader.needs;
      if (!fs::exists(needs)) {
        skipped.push_back(std::string(reader.name) + " (" + needs.native() + ")");
        continue;
      }
      EXPECT_EQ(verdict_of(reader, junit, ACCEPTS, dir), verdict + " " + verdict) << reader.name;
      EXPECT_EQ(verdict_of(reader, junit, REJECTS, dir), "passed " + verdict) << reader.name;
    }
  }
  if (!skipped.empty()) {
    std::string names;
    for (const std::string& name : skipped) names += (names.empty() ? "" : ", ") + name;
    GTEST_SKIP() << "not installed, so not asked: " << names << "; bash scripts/install-deps.sh test installs them";
  }
}

}  // namespace
}  // namespace preflight
