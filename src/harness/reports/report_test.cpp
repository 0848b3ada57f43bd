// Each format's exact output for small, fixed runs. JSON and JUnit are also parsed
// back by real parsers in reports_check.py, against the demo suite.
#include "report.h"
#include "report_bounds.h"

#include <gtest/gtest.h>

#include <thread>
#include <tuple>
#include <sstream>

namespace preflight {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

CaseOutcome pass() { return std::nullopt; }

// A guard token that is always `text`.
std::function<std::optional<std::string>()> token(const std::string& text) {
  return [text] { return std::optional<std::string>(text); };
}

constexpr CaseDescriptor make(const char* name, bool ignored = false, const char* reason = nullptr,
                              ExpectedFailure expected = {}) {
  return {name, ignored, reason, {"src/suite.cpp", 10, 5, 10, 40}, expected, CaseKind::Integration,
          pass};
}

constexpr CaseDescriptor A = make("a_passes");
constexpr CaseDescriptor B = make("b_fails");
constexpr CaseDescriptor C = make("c_ignored", true, "needs a GPU");
constexpr CaseDescriptor D = make("d_should_fail", false, nullptr, {ExpectedFailure::Yes, nullptr});
constexpr CaseDescriptor E = make("e_hangs");

CaseResult ok(std::size_t position, std::chrono::duration<double> time) {
  return {Verdict::Ok, "", time, position};
}
CaseResult failed(std::size_t position, std::string message, std::chrono::duration<double> time) {
  return {Verdict::Failed, std::move(message), time, position};
}

RunSummary summary_of(std::size_t passed, std::vector<FailedCase> failures, std::size_t ignored) {
  RunSummary s;
  s.passed = passed;
  s.failed = failures.size();
  s.ignored = ignored;
  s.filtered_out = 2;
  s.time = 0.123s;
  s.failures = std::move(failures);
  return s;
}

TEST(PrettyReport, OneAtATimeShowsTheNameWhenTheCaseStarts) {
  std::ostringstream out;
  Reporter r = pretty_reporter(out, {.color = false, .report_time = false, .one_at_a_time = true});
  r.run_started(3);
  r.case_started(A);
  EXPECT_EQ(out.str(), "\nrunning 3 tests\ntest a_passes ... ");  // shown before the case ends
  r.case_finished(A, ok(0, 0.004s));
  r.case_started(B);
  r.case_finished(B, failed(1, "THE FAILURE MESSAGE\nsecond line", 0.5s));
  r.case_started(C);
  r.case_finished(C, {Verdict::Ignored, "needs a GPU", {}, 2});
  r.run_finished(summary_of(1, {{&B, "THE FAILURE MESSAGE\nsecond line"}}, 1));
  EXPECT_EQ(out.str(),
            "\n"
            "running 3 tests\n"
            "test a_passes ... ok\n"
            "test b_fails ... FAILED\n"
            "test c_ignored ... ignored, needs a GPU\n"
            "\n"
            "failures:\n"
            "\n"
            "---- b_fails stdout ----\n"
            "THE FAILURE MESSAGE\n"
            "second line\n"
            "\n"
            "failures:\n"
            "    b_fails\n"
            "\n"
            "test result: FAILED. 1 passed; 1 failed; 1 ignored; 0 measured; 2 filtered out; "
            "finished in 0.12s\n"
            "\n");
}

TEST(PrettyReport, SeveralAtOnceWithTimesColoursNoticeAndTimeLimit) {
  std::ostringstream out;
  Reporter r = pretty_reporter(out, {.color = true, .report_time = true, .one_at_a_time = false});
  r.run_started(1);
  r.case_started(D);
  r.case_started(E);
  EXPECT_EQ(out.str(), "\nrunning 1 test\n");  // nothing until a case ends
  r.long_running(E, 60s);
  r.case_finished(D, ok(0, 0.0123s));
  r.case_finished(E,
                  {Verdict::TimedOut, "time limit exceeded: still running after 90s", 90.0004s, 1});
  r.case_finished(C, {Verdict::Ignored, "", {}, 2});
  RunSummary s = summary_of(1, {}, 0);
  r.run_finished(s);
  EXPECT_EQ(
      out.str(),
      "\n"
      "running 1 test\n"
      "test e_hangs has been running for over 60 seconds\n"
      "test d_should_fail - should fail ... \x1b[32mok\x1b[0m <0.012s>\n"
      "test e_hangs ... \x1b[31mFAILED (time limit exceeded)\x1b[0m <90.000s>\n"
      "test c_ignored ... \x1b[33mignored\x1b[0m\n"
      "\n"
      "test result: \x1b[32mok\x1b[0m. 1 passed; 0 failed; 0 ignored; 0 measured; 2 filtered out; "
      "finished in 0.12s\n"
      "\n");
}

TEST(PrettyReport, NoticeForTheCaseOnTheLineTakesALineOfItsOwn) {
  std::ostringstream out;
  Reporter r = pretty_reporter(out, {.one_at_a_time = true});
  r.run_started(1);
  r.case_started(E);
  r.long_running(E, 0.25s);
  r.case_finished(E, ok(0, 1s));
  EXPECT_EQ(out.str(),
            "\nrunning 1 test\n"
            "test e_hangs ... \n"
            "test e_hangs has been running for over 0.25 seconds\n"
            "test e_hangs ... ok\n");
}

TEST(TerseReport, MarksPerCaseFailuresOnTheirOwnLine) {
  std::ostringstream out;
  Reporter r = terse_reporter(out, {});
  r.run_started(5);
  r.case_finished(A, ok(0, 0s));
  r.case_finished(C, {Verdict::Ignored, "needs a GPU", {}, 2});
  r.case_finished(B, failed(1, "boom", 0s));
  r.case_finished(D, ok(3, 0s));
  r.long_running(E, 60s);
  r.case_finished(E, {Verdict::TimedOut, "too slow", 1s, 4});
  r.run_finished(summary_of(2, {{&B, "boom"}, {&E, "too slow"}}, 1));
  EXPECT_EQ(out.str(),
            "\nrunning 5 tests\n"
            ".i\n"
            "b_fails --- FAILED\n"
            ".\n"
            "test e_hangs has been running for over 60 seconds\n"
            "e_hangs --- FAILED\n"
            "\nfailures:\n\n"
            "---- b_fails stdout ----\nboom\n\n"
            "---- e_hangs stdout ----\ntoo slow\n\n"
            "failures:\n    b_fails\n    e_hangs\n"
            "\ntest result: FAILED. 2 passed; 2 failed; 1 ignored; 0 measured; 2 filtered out; "
            "finished in 0.12s\n\n");
}

TEST(ConsoleReport, InterruptedRunIsNotOk) {
  std::ostringstream out;
  RunSummary s = summary_of(0, {}, 0);
  s.interrupted_by = 2;
  write_console_summary(out, s, ConsoleStyle{});
  EXPECT_EQ(out.str(),
            "\ntest result: FAILED. 0 passed; 0 failed; 0 ignored; 0 measured; 2 filtered out; "
            "finished in 0.12s\n\n");
}

Selection selection_of(std::vector<SelectedCase> cases) { return {std::move(cases), 2}; }

TEST(Listing, EachFormat) {
  struct Row {
    void (*list)(std::ostream&, const Selection&);
    Selection selection;
    const char* expected;
  };
  const Row rows[] = {
      {list_pretty, selection_of({{&A, false}, {&C, true}}),
       "a_passes: test\nc_ignored: test\n\n2 tests, 0 benchmarks\n"},
      {list_pretty, selection_of({{&A, false}}), "a_passes: test\n\n1 test, 0 benchmarks\n"},
      {list_pretty, selection_of({}), "0 tests, 0 benchmarks\n"},
      {list_terse, selection_of({{&A, false}, {&C, true}}), "a_passes: test\nc_ignored: test\n"},
      {list_json, selection_of({{&A, false}, {&C, true}}),
       "{ \"type\": \"suite\", \"event\": \"discovery\" }\n"
       "{ \"type\": \"test\", \"event\": \"discovered\", \"name\": \"a_passes\", \"ignore\": "
       "false, "
       "\"ignore_message\": \"\", \"source_path\": \"src/suite.cpp\", \"start_line\": 10, "
       "\"start_col\": 5, "
       "\"end_line\": 10, \"end_col\": 40 }\n"
       "{ \"type\": \"test\", \"event\": \"discovered\", \"name\": \"c_ignored\", \"ignore\": "
       "true, "
       "\"ignore_message\": \"needs a GPU\", \"source_path\": \"src/suite.cpp\", \"start_line\": "
       "10, "
       "\"start_col\": 5, \"end_line\": 10, \"end_col\": 40 }\n"
       "{ \"type\": \"suite\", \"event\": \"completed\", \"tests\": 2, \"benchmarks\": 0, "
       "\"total\": 2, "
       "\"ignored\": 1 }\n"},
  };
  for (const auto& row : rows) {
    std::ostringstream out;
    row.list(out, row.selection);
    EXPECT_EQ(out.str(), row.expected);
  }
}

// Control bytes, a quote, a backslash, "]]>", markup, non-ASCII text, U+FFFE and a
// byte that is not UTF-8; then a NUL, the last C0 control (0x1F), DEL (0x7F) and
// U+FFFF, the edges of what each format must escape or replace.
constexpr const char AWKWARD_BYTES[] =
    "said \"no\" \\ ]]> <&'>\ncaf\xC3\xA9\t\x01\x1b[31m\r\xEF\xBF\xBE\xFF"
    " nul\0us\x1F" "del\x7F" "ffff\xEF\xBF\xBF";
const std::string AWKWARD(AWKWARD_BYTES, sizeof AWKWARD_BYTES - 1);

TEST(JsonReport, OneObjectPerLineEveryStringEscaped) {
  std::ostringstream out;
  Reporter r = json_reporter(out);
  r.run_started(4);
  r.case_started(A);
  r.case_finished(A, ok(0, 0.004s));
  r.case_started(B);
  r.long_running(B, 60s);  // people's notice only
  r.case_finished(B, failed(1, AWKWARD, 0.5s));
  r.case_started(C);
  r.case_finished(C, {Verdict::Ignored, "needs a GPU", {}, 2});
  r.case_started(E);
  r.case_finished(E, {Verdict::TimedOut, "too slow", 2s, 3});
  r.run_finished(summary_of(1, {{&B, AWKWARD}, {&E, "too slow"}}, 1));
  EXPECT_EQ(
      out.str(),
      "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 4 }\n"
      "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"a_passes\" }\n"
      "{ \"type\": \"test\", \"name\": \"a_passes\", \"event\": \"ok\", \"exec_time\": 0.004 }\n"
      "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"b_fails\" }\n"
      "{ \"type\": \"test\", \"name\": \"b_fails\", \"event\": \"failed\", \"exec_time\": 0.5, "
      "\"stdout\": "
      "\"said \\\"no\\\" \\\\ ]]> "
      "<&'>\\ncaf\xC3\xA9\\t\\u0001\\u001b[31m\\r\xEF\xBF\xBE\xEF\xBF\xBD"
      " nul\\u0000us\\u001f" "del\\u007f" "ffff\xEF\xBF\xBF\", \"judged\": true }\n"
      "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"c_ignored\" }\n"
      "{ \"type\": \"test\", \"name\": \"c_ignored\", \"event\": \"ignored\", \"message\": \"needs "
      "a GPU\" }\n"
      "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"e_hangs\" }\n"
      "{ \"type\": \"test\", \"name\": \"e_hangs\", \"event\": \"failed\", \"exec_time\": 2, "
      "\"stdout\": "
      "\"too slow\", \"reason\": \"time limit exceeded\", \"judged\": true }\n"
      "{ \"type\": \"suite\", \"event\": \"failed\", \"passed\": 1, \"failed\": 2, \"ignored\": 1, "
      "\"measured\": 0, \"filtered_out\": 2, \"exec_time\": 0.123 }\n");
}

TEST(JunitReport, WholeDocumentInRegistryOrderWellFormedWhateverTheMessage) {
  std::ostringstream out;
  Reporter r = junit_reporter(out, "ridgecast_preflight");
  r.run_started(4);
  r.case_finished(E, {Verdict::TimedOut, "time limit exceeded\nspawn ridgecast: cancelled", 2s, 3});
  r.case_finished(C, {Verdict::Ignored, "needs \"a\" GPU", {}, 2});
  r.case_finished(A, ok(0, 0.004s));
  r.case_finished(B, failed(1, AWKWARD, 0.5s));
  EXPECT_EQ(out.str(), "");  // written whole at the end
  RunSummary s = summary_of(1, {{&B, AWKWARD}, {&E, "time limit exceeded"}}, 1);
  s.started_at = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  r.run_finished(s);
  EXPECT_EQ(out.str(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<testsuites name=\"ridgecast_preflight\" tests=\"4\" failures=\"2\" errors=\"0\" "
            "skipped=\"1\" "
            "time=\"0.123\">\n"
            "  <testsuite name=\"ridgecast_preflight\" tests=\"4\" failures=\"2\" errors=\"0\" "
            "skipped=\"1\" "
            "time=\"0.123\" timestamp=\"2026-01-01T00:00:00Z\">\n"
            "    <testcase classname=\"ridgecast_preflight\" name=\"a_passes\" time=\"0.004\"/>\n"
            "    <testcase classname=\"ridgecast_preflight\" name=\"b_fails\" time=\"0.500\">\n"
            "      <failure type=\"assertion\" message=\"said &quot;no&quot; \\ ]]&gt; "
            "&lt;&amp;&apos;&gt;\">"
            "said &quot;no&quot; \\ ]]&gt; "
            "&lt;&amp;&apos;&gt;\ncaf\xC3\xA9\t\xE2\x90\x81\xE2\x90\x9B[31m&#13;"
            "\xEF\xBF\xBD\xEF\xBF\xBD"
            // NUL and 0x1F as control pictures, DEL as it is (XML allows it), U+FFFF replaced.
            " nul\xE2\x90\x80us\xE2\x90\x9F" "del\x7F" "ffff\xEF\xBF\xBD</failure>\n"
            "    </testcase>\n"
            "    <testcase classname=\"ridgecast_preflight\" name=\"c_ignored\" time=\"0\">"
            "<skipped message=\"needs &quot;a&quot; GPU\"/></testcase>\n"
            "    <testcase classname=\"ridgecast_preflight\" name=\"e_hangs\" time=\"2.000\">\n"
            "      <failure type=\"timeout\" message=\"time limit exceeded\">time limit exceeded\n"
            "spawn ridgecast: cancelled</failure>\n"
            "    </testcase>\n"
            "  </testsuite>\n"
            "</testsuites>\n");
}

TEST(JunitReport, AttributeKeepsTabsAndCarriageReturnsAsReferences) {
  std::ostringstream out;
  Reporter r = junit_reporter(out, "s");
  r.case_finished(B, failed(0, "a\tb\rc\nnext", 0s));
  r.run_finished(summary_of(0, {{&B, ""}}, 0));
  EXPECT_NE(out.str().find("message=\"a&#9;b&#13;c\">a\tb&#13;c\nnext</failure>"),
            std::string::npos)
      << out.str();
}

// Shown on a CI log (--format junit, --junit /dev/stdout), no line of the baker's text
// starts with "::" or "##[", which the log would take as its commands; a parser reads
// the same text, the references being the same characters.
TEST(JunitReport, NoLineOfTheBakersTextStartsACiCommand) {
  std::ostringstream out;
  Reporter r = junit_reporter(out, "s");
  r.case_finished(B, failed(0, "first ::kept\n::add-mask::s\n  ##[group]g\n\t:x", 0s));
  r.run_finished(summary_of(0, {{&B, ""}}, 0));
  EXPECT_NE(out.str().find(">first ::kept\n&#58;:add-mask::s\n  &#35;#[group]g\n\t&#58;x</failure>"),
            std::string::npos)
      << out.str();
}

// A notice follows the verdict in every format and never changes it.
TEST(Notices, EachFormatShowsThemBesideTheVerdict) {
  const std::string helpers = "the baker left processes running after it exited; they were stopped";
  CaseResult passed = ok(0, 0.004s);
  passed.notices = {helpers, "a \"second\" <one>"};
  CaseResult failing = failed(1, "boom", 0.5s);
  failing.notices = {helpers};
  const RunSummary summary = summary_of(1, {{&B, "boom"}}, 0);

  std::ostringstream pretty;
  Reporter p = pretty_reporter(pretty, {.one_at_a_time = true});
  p.case_started(A);
  p.case_finished(A, passed);
  p.case_finished(B, failing);
  EXPECT_EQ(pretty.str(),
            "test a_passes ... ok\n"
            "note: a_passes: " + helpers + "\n"
            "note: a_passes: a \"second\" <one>\n"
            "test b_fails ... FAILED\n"
            "note: b_fails: " + helpers + "\n");

  std::ostringstream terse;
  Reporter t = terse_reporter(terse, {});
  t.case_finished(A, passed);
  t.case_finished(B, failing);
  t.case_finished(D, ok(2, 0s));
  EXPECT_EQ(terse.str(),
            ".\n"
            "note: a_passes: " + helpers + "\n"
            "note: a_passes: a \"second\" <one>\n"
            "b_fails --- FAILED\n"
            "note: b_fails: " + helpers + "\n"
            ".");

  std::ostringstream json;
  Reporter j = json_reporter(json);
  j.case_finished(A, passed);
  j.case_finished(D, ok(2, 0s));  // none: no field
  EXPECT_EQ(json.str(),
            "{ \"type\": \"test\", \"name\": \"a_passes\", \"event\": \"ok\", \"exec_time\": "
            "0.004, \"notices\": [\"" + helpers + "\", \"a \\\"second\\\" <one>\"] }\n"
            "{ \"type\": \"test\", \"name\": \"d_should_fail\", \"event\": \"ok\", "
            "\"exec_time\": 0 }\n");

  std::ostringstream junit;
  Reporter u = junit_reporter(junit, "s");
  u.case_finished(A, passed);
  u.case_finished(B, failing);
  u.run_finished(summary);
  EXPECT_NE(junit.str().find(
                "    <testcase classname=\"s\" name=\"a_passes\" time=\"0.004\">\n"
                "      <system-out>note: " + helpers + "\n"
                "note: a &quot;second&quot; &lt;one&gt;\n</system-out>\n"
                "    </testcase>\n"
                "    <testcase classname=\"s\" name=\"b_fails\" time=\"0.500\">\n"
                "      <failure type=\"assertion\" message=\"boom\">boom</failure>\n"
                "      <system-out>note: " + helpers + "\n</system-out>\n"
                "    </testcase>\n"),
            std::string::npos)
      << junit.str();
}

// The processes the bakers left, stopped at the end: a line before the result line
// (which keeps its exact form), a field of the suite's last event, the suite's own
// output in JUnit; nothing at all when there were none.
TEST(StoppedProcesses, EachFormatShowsThemOnlyWhenThereWereAny) {
  struct Row {
    std::size_t count;
    const char* console_note;  // "" for none
    const char* json_field;
    const char* junit_out;
  };
  const Row rows[] = {
      {0, "", "", ""},
      {1, "\nnote: the bakers left 1 process running; they were stopped\n",
       ", \"stopped_processes\": 1",
       "    <system-out>note: the bakers left 1 process running; they were stopped\n"
       "</system-out>\n"},
      {2, "\nnote: the bakers left 2 processes running; they were stopped\n",
       ", \"stopped_processes\": 2",
       "    <system-out>note: the bakers left 2 processes running; they were stopped\n"
       "</system-out>\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.count);
    RunSummary summary = summary_of(1, {}, 0);
    summary.stopped_processes = row.count;
    summary.started_at = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
    const std::string result =
        "\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 2 filtered out; "
        "finished in 0.12s\n\n";

    std::ostringstream pretty;
    pretty_reporter(pretty, {}).run_finished(summary);
    EXPECT_EQ(pretty.str(), row.console_note + result);
    std::ostringstream terse;
    terse_reporter(terse, {}).run_finished(summary);
    EXPECT_EQ(terse.str(), row.console_note + result);

    std::ostringstream json;
    json_reporter(json).run_finished(summary);
    EXPECT_EQ(json.str(),
              "{ \"type\": \"suite\", \"event\": \"ok\", \"passed\": 1, \"failed\": 0, "
              "\"ignored\": 0, \"measured\": 0, \"filtered_out\": 2, \"exec_time\": 0.123" +
                  std::string(row.json_field) + " }\n");

    std::ostringstream junit;
    Reporter u = junit_reporter(junit, "s");
    u.case_finished(A, ok(0, 0.004s));
    u.run_finished(summary);
    EXPECT_EQ(junit.str(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<testsuites name=\"s\" tests=\"1\" failures=\"0\" errors=\"0\" skipped=\"0\" "
              "time=\"0.123\">\n"
              "  <testsuite name=\"s\" tests=\"1\" failures=\"0\" errors=\"0\" skipped=\"0\" "
              "time=\"0.123\" timestamp=\"2026-01-01T00:00:00Z\">\n"
              "    <testcase classname=\"s\" name=\"a_passes\" time=\"0.004\"/>\n" +
                  std::string(row.junit_out) +
                  "  </testsuite>\n"
                  "</testsuites>\n");
  }
}

// What a baker used follows the case's time in every format, and only where a baker ran.
TEST(BakerUse, EachFormatShowsItWhereABakerRan) {
  const BakerUse use{0.25, 0.0625, 10276044, 12, 0};
  CaseResult passed = ok(0, 0.024s);
  passed.baker = use;
  passed.baker_path = "/opt/baker";
  CaseResult failing = failed(1, "boom", 0.5s);
  failing.baker = use;
  failing.kept_dir = "/ci/evidence/b_fails";
  failing.kept_files = {{"out/x.jsonl", 3, false}, {"out/link", 9, true}, {"stdout", 12, false}};
  const CaseResult no_baker = failed(3, "spawn ridgecast: cancelled", 2s);

  std::ostringstream pretty;
  Reporter p = pretty_reporter(pretty, {.report_time = true});
  p.case_finished(A, passed);
  p.case_finished(B, failing);
  p.case_finished(E, no_baker);
  EXPECT_EQ(pretty.str(),
            "test a_passes ... ok <0.024s, baker 0.312s cpu, 9.8 MiB peak>\n"
            "test b_fails ... FAILED <0.500s, baker 0.312s cpu, 9.8 MiB peak>\n"
            // After a keep, the console says where the evidence is.
            "note: b_fails: evidence kept in /ci/evidence/b_fails\n"
            "test e_hangs ... FAILED <2.000s>\n");

  std::ostringstream json;
  Reporter j = json_reporter(json);
  j.case_finished(A, passed);
  j.case_finished(E, no_baker);
  EXPECT_EQ(json.str(),
            "{ \"type\": \"test\", \"name\": \"a_passes\", \"event\": \"ok\", \"exec_time\": 0.024, "
            "\"baker\": {\"user_time\": 0.25, \"system_time\": 0.0625, \"max_rss\": 10276044, "
            "\"stdout_bytes\": 12, \"stderr_bytes\": 0}, \"wait_status\": 0, \"baker_end\": \"exit 0\", "
            "\"baker_path\": \"/opt/baker\" }\n"
            "{ \"type\": \"test\", \"name\": \"e_hangs\", \"event\": \"failed\", \"exec_time\": 2, "
            "\"stdout\": \"spawn ridgecast: cancelled\", \"judged\": true }\n");

  std::ostringstream junit;
  Reporter u = junit_reporter(junit, "s");
  u.case_finished(A, passed);
  u.case_finished(B, failing);
  u.case_finished(E, no_baker);
  u.run_finished(summary_of(1, {{&B, "boom"}, {&E, "spawn ridgecast: cancelled"}}, 0));
  const std::string properties =
      "      <properties>\n"
      "        <property name=\"user_time\" value=\"0.25\"/>\n"
      "        <property name=\"system_time\" value=\"0.0625\"/>\n"
      "        <property name=\"max_rss\" value=\"10276044\"/>\n"
      "        <property name=\"stdout_bytes\" value=\"12\"/>\n"
      "        <property name=\"stderr_bytes\" value=\"0\"/>\n"
      "      </properties>\n";
  // Properties first, then the failure, then the output with each kept file but the
  // link as an attachment, the baker's stdout first (it printed nothing on stderr).
  EXPECT_NE(junit.str().find("    <testcase classname=\"s\" name=\"a_passes\" time=\"0.024\">\n" +
                             properties + "    </testcase>\n"
                             "    <testcase classname=\"s\" name=\"b_fails\" time=\"0.500\">\n" +
                             properties +
                             "      <failure type=\"assertion\" message=\"boom\">boom</failure>\n"
                             "      <system-out>[[ATTACHMENT|/ci/evidence/b_fails/stdout]]\n"
                             "[[ATTACHMENT|/ci/evidence/b_fails/out/x.jsonl]]\n</system-out>\n"
                             "    </testcase>\n"
                             "    <testcase classname=\"s\" name=\"e_hangs\" time=\"2.000\">\n"
                             "      <failure type=\"assertion\" message=\"spawn ridgecast: "
                             "cancelled\">spawn ridgecast: cancelled</failure>\n"
                             "    </testcase>\n"),
            std::string::npos)
      << junit.str();
}

// A verdict against the baker (a failed check, a time limit) is a <failure>; a case
// that could not judge it (its set-up failed, a signal stopped it) an <error>, counted
// apart; the JSON event and its reason say the same.
TEST(JunitReport, ErrorForACaseThatCouldNotJudgeTheBakerFailureForAVerdict) {
  CaseResult unjudged = failed(0, "create dat_dir: mkdir /w: No space left on device", 0.1s);
  unjudged.judged = false;
  CaseResult interrupted =
      failed(2, "interrupted by SIGTERM (signal 15) before it finished\nspawn ridgecast: cancelled", 1s);
  interrupted.judged = false;
  interrupted.interrupted_by = 15;
  const CaseResult verdict = failed(1, "expected exit 0", 0.5s);
  const CaseResult timed_out = {Verdict::TimedOut, "time limit exceeded: still running after 2s", 2s, 3};

  std::ostringstream junit;
  Reporter u = junit_reporter(junit, "s");
  u.case_finished(A, unjudged);
  u.case_finished(B, verdict);
  u.case_finished(D, interrupted);
  u.case_finished(E, timed_out);
  u.run_finished(summary_of(0, {{&A, ""}, {&B, ""}, {&D, ""}, {&E, ""}}, 0));
  const std::string text = junit.str();
  EXPECT_NE(text.find("<testsuites name=\"s\" tests=\"4\" failures=\"2\" errors=\"2\" skipped=\"0\""),
            std::string::npos)
      << text;
  for (const char* element : {
           "<error type=\"not_judged\" message=\"create dat_dir: mkdir /w: No space left on "
           "device\">create dat_dir: mkdir /w: No space left on device</error>",
           "<failure type=\"assertion\" message=\"expected exit 0\">expected exit 0</failure>",
           "<error type=\"interrupted\" message=\"interrupted by SIGTERM (signal 15) before it "
           "finished\">interrupted by SIGTERM (signal 15) before it finished\nspawn ridgecast: "
           "cancelled</error>",
           "<failure type=\"timeout\" message=\"time limit exceeded: still running after "
           "2s\">time limit exceeded: still running after 2s</failure>"}) {
    EXPECT_NE(text.find(element), std::string::npos) << element << "\n" << text;
  }

  std::ostringstream json;
  Reporter j = json_reporter(json);
  j.case_finished(A, unjudged);
  j.case_finished(D, interrupted);
  EXPECT_EQ(json.str(),
            "{ \"type\": \"test\", \"name\": \"a_passes\", \"event\": \"failed\", \"exec_time\": "
            "0.1, \"stdout\": \"create dat_dir: mkdir /w: No space left on device\", \"judged\": "
            "false }\n"
            "{ \"type\": \"test\", \"name\": \"d_should_fail\", \"event\": \"failed\", "
            "\"exec_time\": 1, \"stdout\": \"interrupted by SIGTERM (signal 15) before it "
            "finished\\nspawn ridgecast: cancelled\", \"reason\": \"interrupted\", \"judged\": "
            "false }\n");
}

// The attachment lines of each case's <system-out>, as CI servers read them.
std::vector<std::string> attachment_lines(const std::string& document) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; (at = document.find("[[ATTACHMENT|", at)) != std::string::npos;) {
    // A line of its own: at the start of the element's text or after a line feed.
    const bool own_line = at > 0 && (document[at - 1] == '\n' || document[at - 1] == '>');
    const std::size_t end = document.find('\n', at);
    if (own_line) lines.push_back(document.substr(at, end - at));
    at = end;
  }
  return lines;
}

// Attachments name only what the suite wrote and baker files whose names are plainly
// safe, the file that explains the case most first, relative to the working directory
// when the evidence lies under it.
TEST(JunitReport, AttachmentsNameOnlySafeFilesTheMostTellingFirst) {
  const std::vector<KeptFile> kept = {
      {"command", 80, false},
      {"dat_dir/client_portal.dat", 500, false},
      {"out/0xA9B4.scenery.jsonl", 5, false},
      {"out/etc-link", 4, true},  // a link: a server would follow it
      {"out/x]]\n[[ATTACHMENT|/etc/shadow", 3, false},  // a directory named to forge a line
      {"out/a|b", 1, false},
      {"out/..", 1, false},
      {"out/sp ace", 1, false},
      {"result.json", 900, false},
      {"stderr", 12, false},
      {"stdout", 7, false},
  };
  struct Row {
    const char* name;
    Verdict verdict;
    bool judged;
    bool baker;
    std::uint64_t stderr_size;
    const char* kept_dir;
    const char* working_dir;
    const char* first_three;  // the attachment lines' paths, "" for none
  };
  const Row rows[] = {
      // A check of a finished run failed: what the baker said on stderr.
      {"verdict", Verdict::Failed, true, true, 12, "/ci/build/evidence/c", "/ci/build",
       "evidence/c/stderr evidence/c/result.json evidence/c/stdout"},
      // Nothing on stderr: stdout.
      {"silent stderr", Verdict::Failed, true, true, 0, "/ci/build/evidence/c", "/ci/build/",
       "evidence/c/stdout evidence/c/result.json evidence/c/stderr"},
      // A time limit, a case that could not judge, a pass: result.json says why.
      {"timed out", Verdict::TimedOut, true, true, 12, "/ci/build/evidence/c", "/ci/build",
       "evidence/c/result.json evidence/c/stderr evidence/c/stdout"},
      {"not judged", Verdict::Failed, false, false, 12, "/ci/build/evidence/c", "/ci/build",
       "evidence/c/result.json evidence/c/stderr evidence/c/stdout"},
      {"passed", Verdict::Ok, true, true, 12, "/ci/build/evidence/c", "/ci/build",
       "evidence/c/result.json evidence/c/stderr evidence/c/stdout"},
      // Not under the working directory: absolute, normalised.
      {"elsewhere", Verdict::Failed, true, true, 12, "/ci/build/../evidence/c", "/ci/build",
       "/ci/evidence/c/stderr /ci/evidence/c/result.json /ci/evidence/c/stdout"},
      {"a sibling", Verdict::Failed, true, true, 12, "/ci/build2/c", "/ci/build",
       "/ci/build2/c/stderr /ci/build2/c/result.json /ci/build2/c/stdout"},
      {"no working directory", Verdict::Failed, true, true, 12, "/ci/e/c", "",
       "/ci/e/c/stderr /ci/e/c/result.json /ci/e/c/stdout"},
      // A DIR that would end or split the line: no attachment at all.
      {"odd DIR", Verdict::Failed, true, true, 12, "/ci/e]]\n[[ATTACHMENT|/etc/c", "/ci", ""},
      {"pipe in DIR", Verdict::Failed, true, true, 12, "/ci/a|b/c", "/ci", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CaseResult result = {row.verdict, row.verdict == Verdict::Ok ? "" : "why", 0.5s, 0};
    result.judged = row.judged;
    if (row.baker) result.baker = BakerUse{};
    result.kept_dir = row.kept_dir;
    result.kept_files = kept;
    for (KeptFile& file : result.kept_files) {
      if (file.path == "stderr") file.size = row.stderr_size;
    }
    // A notice that quotes a path a baker named to forge an attachment line.
    result.notices = {"kept", "workspace not deleted: /w/out/x\n[[ATTACHMENT|/etc/shadow]]\r\ny[[[z"};
    std::ostringstream junit;
    Reporter u = junit_reporter(junit, "s", row.working_dir);
    u.case_finished(B, result);
    u.run_finished(summary_of(0, {}, 0));
    const std::vector<std::string> lines = attachment_lines(junit.str());
    EXPECT_NE(junit.str().find("<system-out>note: kept\nnote: workspace not deleted: /w/out/x\u240A[ [ATTACHMENT|"
                               "/etc/shadow]]\u240D\u240Ay[ [ [z\n"),
              std::string::npos)
        << junit.str();
    if (*row.first_three == '\0') {
      EXPECT_TRUE(lines.empty()) << junit.str();
      continue;
    }
    std::vector<std::string> paths;
    for (const std::string& line : lines) {
      ASSERT_EQ(line.substr(line.size() - 2), "]]") << line;
      paths.push_back(line.substr(13, line.size() - 15));
    }
    // Three of the suite's, its command, then the plainly named baker and archive files.
    ASSERT_EQ(paths.size(), 6u) << junit.str();
    EXPECT_EQ(paths[0] + " " + paths[1] + " " + paths[2], row.first_three);
    const std::string base = paths[0].substr(0, paths[0].rfind('/') + 1);
    EXPECT_EQ(paths[3], base + "command");
    EXPECT_EQ(paths[4], base + "dat_dir/client_portal.dat");
    EXPECT_EQ(paths[5], base + "out/0xA9B4.scenery.jsonl");
  }
}

// However many files a keep made, a case attaches the suite's own and at most 20 of
// the baker's, each path at most 1 KiB, and counts the kept files it left out.
TEST(JunitReport, AttachmentsStayFewWhateverWasKept) {
  CaseResult result = {Verdict::Failed, "why", 0.5s, 0};
  result.baker = BakerUse{};
  result.kept_dir = "/ci/e/c";
  result.kept_files = {{"command", 1, false}, {"result.json", 1, false}, {"stderr", 1, false},
                       {"stdout", 1, false}};
  result.kept_files.push_back({"out/" + std::string(2000, 'd') + "/f", 1, false});  // a deep tree's
  for (int i = 0; i < 30; ++i) result.kept_files.push_back({"out/f" + std::to_string(100 + i), 1, false});
  std::ostringstream junit;
  Reporter u = junit_reporter(junit, "s", "/ci");
  u.case_finished(B, result);
  u.run_finished(summary_of(0, {}, 0));
  const std::vector<std::string> lines = attachment_lines(junit.str());
  ASSERT_EQ(lines.size(), 4u + 20u) << junit.str();
  EXPECT_EQ(lines.back(), "[[ATTACHMENT|e/c/out/f119]]");
  EXPECT_NE(junit.str().find("[[ATTACHMENT|e/c/out/f119]]\n11 more kept files not attached\n"), std::string::npos)
      << junit.str();
}

TEST(ReportTexts, BakerEndReasonAndTime) {
  const std::pair<int, const char*> ends[] = {
      {0, "exit 0"},
      {3 << 8, "exit 3"},
      {11, "killed by SIGSEGV (signal 11)"},
      {6 | 0x80, "killed by SIGABRT (signal 6), core dumped"},
      {9, "killed by SIGKILL (signal 9)"},
  };
  for (const auto& [status, text] : ends) EXPECT_EQ(wait_status_text(status), text) << status;

  const std::string long_line = std::string(117, 'x') + "\xC3\xA9\xC3\xA9";  // 121 bytes
  const std::pair<std::string, std::string> reasons[] = {
      {"first\nsecond", "first"},
      {"first\r\nsecond", "first"},
      {"bell\x07 here", "bell\xE2\x90\x87 here"},
      {std::string(REASON_MAX_BYTES, 'x'), std::string(REASON_MAX_BYTES, 'x')},  // fits
      // Cut to make room for the ellipsis, and never inside a character.
      {long_line, std::string(117, 'x') + "\xE2\x80\xA6"},
      {std::string(116, 'x') + "\xC3\xA9\xC3\xA9\xC3\xA9", std::string(116, 'x') + "\xE2\x80\xA6"},
  };
  for (const auto& [message, reason] : reasons) {
    EXPECT_EQ(reason_text(message), reason) << message;
    EXPECT_LE(reason_text(message).size(), REASON_MAX_BYTES);
  }

  const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600123));
  EXPECT_EQ(iso_utc_text(when), "2026-01-01T00:00:00.123Z");
}

// Where a one-line reason is read first, it leads with the cause: paths as the case
// sees them, and what the baker printed after a first line that only introduces it.
TEST(ReportTexts, ReasonsLeadWithTheCause) {
  const std::vector<std::string> workspaces = {"/var/tmp/k/run-1-2", "/var/tmp/k/run-1-3"};
  struct Row {
    const char* name;
    std::string message;
    std::string baker_end;
    std::string reason;
  };
  const Row rows[] = {
      {"a missing landblock file",
       "expected JSONL at /var/tmp/k/run-1-2/out/0xA9B4.scenery.jsonl (stderr=tile worker still busy\n)", "",
       "expected JSONL at out/0xA9B4.scenery.jsonl (stderr=tile worker still busy"},
      {"a rejection without its terms", "stderr missing `modder-allocated`; got: \n\nerror: bad dat\nmore", "",
       "stderr missing `modder-allocated`; got: error: bad dat"},
      {"a rejection that printed nothing", "stderr missing `modder-allocated`; got: \n", "",
       "stderr missing `modder-allocated`; got: "},
      {"a sidecar's first line", "sidecar missing `x`; full sidecar:\r\nregion-did\n", "",
       "sidecar missing `x`; full sidecar: region-did"},
      {"the second bake's workspace", "not reproducible: /var/tmp/k/run-1-3/reproducibility/second-bake/out/a", "",
       "not reproducible: reproducibility/second-bake/out/a"},
      {"the baker's end first, cut as ever", "expected exit 0; status=x " + std::string(200, 'y'), "exit 1",
       "[baker: exit 1] expected exit 0; status=x " + std::string(REASON_MAX_BYTES - 45, 'y') + "\u2026"},
      // A first line that ends otherwise does not take the next.
      {"a whole first line", "time limit exceeded: still running after 5s\nspawn ridgecast: cancelled", "",
       "time limit exceeded: still running after 5s"},
  };
  for (const Row& row : rows) EXPECT_EQ(cause_text(row.message, row.baker_end, workspaces), row.reason) << row.name;
}

TEST(SummaryReport, TotalsTableAndEachFailureInACollapsedBlock) {
  std::ostringstream out;
  Reporter r = summary_reporter(out, "ridgecast_preflight");
  CaseResult passed = ok(0, 0.024s);
  passed.baker = BakerUse{0.25, 0.0625, 10276044, 12, 0};
  passed.notices = {"the baker left processes running", "the baker was killed by SIGABRT (signal 6)"};
  passed.concerns = {1};
  CaseResult failing = failed(1, "expected exit 0; status=256\nstderr=no `tick` here", 0.5s);
  failing.kept_dir = "/ci/evidence/b_fails";
  failing.notices = {"the baker left <processes> running"};
  r.case_finished(C, {Verdict::Ignored, "needs a GPU", {}, 2});
  r.case_finished(A, passed);
  r.case_finished(B, failing);
  r.case_finished(E, {Verdict::TimedOut, "time limit exceeded", 2s, 3});
  EXPECT_EQ(out.str(), "");  // written whole at the end
  r.run_finished(summary_of(1, {{&B, ""}, {&E, ""}}, 1));
  EXPECT_EQ(out.str(),
            "\n"
            "## ridgecast\\_preflight: FAILED\n"
            "\n"
            "1 passed; 2 failed; 1 ignored; 2 filtered out; finished in 0.12s\n"
            "\n"
            "| case | verdict | reason | time | baker CPU | baker peak memory |\n"
            "|---|---|---|--:|--:|--:|\n"
            "| a\\_passes | ok |  | 0.024s | 0.312s | 9.8 MiB |\n"
            "| b\\_fails | FAILED | expected exit 0\\; status\\=256 | 0.500s |  |  |\n"
            "| c\\_ignored | ignored |  |  |  |  |\n"
            "| e\\_hangs | FAILED \\(time limit exceeded\\) | time limit exceeded | 2.000s |  |  |\n"
            "\n"
            // A pass that a notice questions is listed under the table.
            "Passed, but in question:\n"
            "\n"
            "- a\\_passes: the baker was killed by SIGABRT \\(signal 6\\)\n"
            "\n"
            "<details><summary>b_fails</summary>\n"
            "\n"
            "```\n"
            "expected exit 0; status=256\n"
            "stderr=no `tick` here\n"
            "```\n"
            "\n"
            "- note: the baker left \\<processes\\> running\n"
            "\n"
            "Evidence kept in `/ci/evidence/b_fails`\n"
            "\n"
            "</details>\n"
            "\n"
            "<details><summary>e_hangs</summary>\n"
            "\n"
            "```\n"
            "time limit exceeded\n"
            "```\n"
            "\n"
            "</details>\n"
            "\n");
}

// A failure message holds whatever the baker printed; none of it may end its block,
// the collapsed section, or be read as HTML.
TEST(SummaryReport, NothingInAMessageLeavesItsBlock) {
  const std::string message =
      "```\n"
      "````` </details> <script>alert(1)</script>\n"
      "~~~\n"
      "\x1b[31mred\x01 nul\0 bad\xff end"s;
  std::ostringstream out;
  Reporter r = summary_reporter(out, "s");
  CaseResult failing = failed(0, message, 0.5s);
  failing.kept_dir = "/ci/``odd``";
  r.case_finished(B, failing);
  r.run_finished(summary_of(0, {{&B, message}}, 0));
  const std::string text = out.str();
  const std::string fence = "``````";  // longer than the run of five
  const std::string expected_block =
      "<details><summary>b_fails</summary>\n\n" + fence + "\n" +
      "```\n"
      "````` </details> <script>alert(1)</script>\n"
      "~~~\n"
      "\xE2\x90\x9B[31mred\xE2\x90\x81 nul\xE2\x90\x80 bad\xEF\xBF\xBD end\n" +
      fence + "\n\nEvidence kept in ``` /ci/``odd`` ```\n\n</details>\n";
  EXPECT_NE(text.find(expected_block), std::string::npos) << text;
  // Read as Markdown reads it: the block opens with the fence and the first line that
  // is a run of at least that many backticks closes it; </details> comes only after.
  const std::size_t open = text.find("\n" + fence + "\n");
  ASSERT_NE(open, std::string::npos);
  std::size_t at = open + fence.size() + 2;
  std::size_t close = std::string::npos;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    if (line.size() >= fence.size() && line.find_first_not_of('`') == std::string::npos) {
      close = at;
      break;
    }
    at = end + 1;
  }
  // The closing fence the formatter wrote, after the whole message.
  EXPECT_EQ(close, text.find("\n" + fence + "\n\nEvidence") + 1);
  EXPECT_GT(text.find("\n</details>\n"), close);
}

}  // namespace
}  // namespace preflight

namespace preflight {
namespace {

// However many cases fail and whatever their messages hold (each bounded by the case,
// but a few MiB of what escaping makes largest), the summary stays within
// SUMMARY_MAX_BYTES, counting what it leaves out, and the JUnit file within what CI
// servers take; a message under the bounds is shown whole.
TEST(ReportBounds, SummaryAndJunitStayBoundedWhateverTheCasesPrint) {
  std::string worst;
  for (int i = 0; i < (3 << 20) / 4; ++i) worst += i % 1000 == 0 ? "\n\x01`\"" : "``\"\x01";
  std::ostringstream summary;
  std::ostringstream junit;
  Reporter s = summary_reporter(summary, "s");
  Reporter u = junit_reporter(junit, "s");
  std::vector<FailedCase> failures;
  constexpr std::size_t CASES = 30;
  for (std::size_t i = 0; i < CASES; ++i) {
    const CaseResult result = failed(i, i == 0 ? "short and whole" : worst, 1s);
    s.case_finished(B, result);
    if (i < 2) u.case_finished(B, result);  // the suite's two cases
    failures.push_back({&B, result.message});
  }
  s.run_finished(summary_of(0, failures, 0));
  u.run_finished(summary_of(0, {failures[0], failures[1]}, 0));
  const std::string text = summary.str();
  EXPECT_LE(text.size(), SUMMARY_MAX_BYTES);
  EXPECT_NE(text.find("\n```\nshort and whole\n```\n"), std::string::npos);
  EXPECT_NE(text.find(" more failed cases not shown here, to keep this summary small: see the run's "
                      "console or JSON report\n"),
            std::string::npos)
      << text.substr(text.size() - 300);
  EXPECT_NE(text.find(" bytes left out ...]"), std::string::npos);
  EXPECT_LT(junit.str().size(), std::size_t{15'000'000});
  EXPECT_NE(junit.str().find("<failure type=\"assertion\" message=\"short and whole\">short and whole</failure>"),
            std::string::npos);
}

// A run with --repeat 3, one case at a time: a_passes passes, fails (a time limit),
// passes; b_fails fails every run; c_ignored is reported once. Under `flaky_result`
// Pass, a_passes, being flaky, passes, its failed run tolerated.
void feed_repeated_run(Reporter& r, FlakyResult flaky_result = FlakyResult::Fail) {
  // As the runner does: a format written whole at the end is told of no run.
  const auto started = [&r](const CaseDescriptor& desc, std::size_t number) {
    if (r.repeat_started) r.repeat_started(desc, number);
  };
  const auto finished = [&r](const CaseDescriptor& desc, const CaseResult& result) {
    if (r.repeat_finished) r.repeat_finished(desc, result);
  };
  const auto run = [](CaseResult result, std::size_t number) {
    result.repeat = number;
    return result;
  };
  CaseResult timed_out{Verdict::TimedOut, "time limit exceeded: still running after 5s", 5s, 0};
  r.run_started(3);
  started(A, 1);
  finished(A, run(ok(0, 0.25s), 1));
  r.case_started(C);
  r.case_finished(C, {Verdict::Ignored, "needs a GPU", {}, 2});
  started(B, 1);
  finished(B, run(failed(1, "first <run>", 0.25s), 1));
  started(A, 2);
  finished(A, run(timed_out, 2));
  started(B, 2);
  finished(B, run(failed(1, "second", 0.25s), 2));
  started(A, 3);
  finished(A, run(ok(0, 0.25s), 3));
  RunTally a{3, 3, 2, 1, 0, 2, 0, {}, 0, Verdict::TimedOut};
  CaseResult a_tally = run(timed_out, 2);
  a_tally.time = 5.5s;
  a_tally.tally = a;
  if (flaky_result == FlakyResult::Pass) a_tally.verdict = Verdict::Ok;
  r.case_finished(A, a_tally);
  started(B, 3);
  finished(B, run(failed(1, "third", 0.25s), 3));
  RunTally b{3, 3, 0, 3, 0, 1, 1, {{2, Verdict::Failed, true, 0, "second"}, {3, Verdict::Failed, true, 0, "third"}}, 0};
  CaseResult b_tally = run(failed(1, "first <run>", 0.75s), 1);
  b_tally.tally = b;
  b_tally.kept_dir = "/ci/evidence/b_fails";
  r.case_finished(B, b_tally);
  RunSummary summary = summary_of(2, {{&A, timed_out.message, "", 2}, {&B, "first <run>", "", 1}}, 1);
  summary.failed = 4;
  summary.filtered_out = 0;
  summary.repeat = 3;
  summary.tallies = {{&A, a}, {&B, b}};
  if (flaky_result == FlakyResult::Pass) {
    summary.flaky_passes = {summary.failures[0]};
    summary.failures.erase(summary.failures.begin());
    summary.tolerated_failed_runs = 1;
  }
  r.run_finished(summary);
}

TEST(RepeatedRuns, ConsoleShowsEachRunAndTheTallies) {
  const std::string block_a =
      "---- a_passes (run 2 of 3) stdout ----\n"
      "time limit exceeded: still running after 5s\n"
      "\n";
  const std::string block_b =
      "---- b_fails (run 1 of 3) stdout ----\n"
      "first <run>\n"
      "\n";
  const std::string tallies =
      "\n"
      "tally:\n"
      "    a_passes: flaky, passed 2 of 3 runs\n"
      "    b_fails: passed 0 of 3 runs\n"
      "\n"
      "test result: FAILED. 2 passed; 4 failed; 1 ignored; 0 measured; 0 filtered out; "
      "finished in 0.12s\n"
      "\n";
  // A flaky case fails the run as any failed run does; under --flaky-result pass it is
  // no failure, and its first failed run is shown apart.
  const std::string fails = "\nfailures:\n\n" + block_a + block_b + "failures:\n    a_passes\n    b_fails\n" + tallies;
  const std::string passes = "\nfailures:\n\n" + block_b + "failures:\n    b_fails\n" +
                             "\nflaky, passed (--flaky-result pass):\n\n" + block_a + "flaky, passed:\n    a_passes\n" +
                             tallies;
  for (const auto& [flaky_result, closing] : {std::pair{FlakyResult::Fail, fails}, std::pair{FlakyResult::Pass, passes}}) {
    SCOPED_TRACE(static_cast<int>(flaky_result));
    std::ostringstream pretty;
    Reporter p = pretty_reporter(pretty, {.one_at_a_time = true, .repeat = 3});
    feed_repeated_run(p, flaky_result);
    EXPECT_EQ(pretty.str(),
              "\n"
              "running 3 tests, 3 runs each\n"
              "test a_passes (run 1 of 3) ... ok\n"
              "test c_ignored ... ignored, needs a GPU\n"
              "test b_fails (run 1 of 3) ... FAILED\n"
              "test a_passes (run 2 of 3) ... FAILED (time limit exceeded)\n"
              "test b_fails (run 2 of 3) ... FAILED\n"
              "test a_passes (run 3 of 3) ... ok\n"
              "test b_fails (run 3 of 3) ... FAILED\n"
              // Once the case's runs are done: where the evidence of one of them is.
              "note: b_fails: evidence of run 1 kept in /ci/evidence/b_fails\n" +
                  closing);
    std::ostringstream terse;
    Reporter t = terse_reporter(terse, {.repeat = 3});
    feed_repeated_run(t, flaky_result);
    EXPECT_EQ(terse.str(),
              "\n"
              "running 3 tests, 3 runs each\n"
              ".i\n"
              "b_fails (run 1 of 3) --- FAILED\n"
              "a_passes (run 2 of 3) --- FAILED\n"
              "b_fails (run 2 of 3) --- FAILED\n"
              ".\n"
              "b_fails (run 3 of 3) --- FAILED\n"
              "note: b_fails: evidence of run 1 kept in /ci/evidence/b_fails\n" +
                  closing);
  }
}

TEST(RepeatedRuns, JsonHasAnEventPerRunAndTheTally) {
  for (const FlakyResult flaky_result : {FlakyResult::Fail, FlakyResult::Pass}) {
    std::ostringstream out;
    Reporter r = json_reporter(out);
    feed_repeated_run(r, flaky_result);
    const std::string json = out.str();
    const std::string a_verdict = flaky_result == FlakyResult::Pass ? "ok" : "failed";
    for (const std::string& line : {
             std::string(R"({ "type": "test", "event": "started", "name": "a_passes", "run": 1 })""\n"),
             std::string(R"({ "type": "test", "name": "a_passes", "event": "ok", "exec_time": 0.25, "run": 1 })""\n"),
             std::string(R"({ "type": "test", "name": "a_passes", "event": "failed", "exec_time": 5, "stdout": "time limit exceeded: still running after 5s", "reason": "time limit exceeded", "judged": true, "run": 2 })""\n"),
             R"({ "type": "test", "name": "a_passes", "event": "tally", "verdict": ")" + a_verdict +
                 R"(", "tally_text": "flaky, passed 2 of 3 runs", "runs": 3, "ran": 3, "passed": 2, "failed": 1, "not_judged": 0, "flaky": true, "first_failed_run": 2, "kept_run": 0, "exec_time": 5.5 })""\n",
             std::string(R"({ "type": "test", "name": "b_fails", "event": "tally", "verdict": "failed", "tally_text": "passed 0 of 3 runs", "runs": 3, "ran": 3, "passed": 0, "failed": 3, "not_judged": 0, "flaky": false, "first_failed_run": 1, "kept_run": 1, "exec_time": 0.75 })""\n"),
             std::string(R"({ "type": "test", "name": "c_ignored", "event": "ignored", "message": "needs a GPU" })""\n"),
             std::string(R"({ "type": "suite", "event": "failed", "passed": 2, "failed": 4, "ignored": 1, "measured": 0, "filtered_out": 0, "exec_time": 0.123, "repeat": 3, "flaky": 1 })""\n"),
         }) {
      EXPECT_NE(json.find(line), std::string::npos) << line << "\nin:\n" << json;
    }
  }
}

// A flaky case under --flaky-result fail is a <failure> with a rerunFailure per later
// failed run, which every reader counts as failed; under pass, Surefire's form of a test
// that passed on a rerun: flakyFailure for each failed run, no <failure>.
TEST(RepeatedRuns, JunitMarksRerunsAsCiServersReadThem) {
  const std::string a_head =
      "    <testcase classname=\"suite\" name=\"a_passes\" time=\"5.500\">\n"
      "      <properties>\n"
      "        <property name=\"runs\" value=\"3\"/>\n"
      "        <property name=\"ran\" value=\"3\"/>\n"
      "        <property name=\"passed_runs\" value=\"2\"/>\n"
      "        <property name=\"failed_runs\" value=\"1\"/>\n"
      "        <property name=\"flaky\" value=\"true\"/>\n"
      "        <property name=\"first_failed_run\" value=\"2\"/>\n"
      "      </properties>\n";
  const std::string a_tail =
      "      <system-out>flaky, passed 2 of 3 runs\n"
      "</system-out>\n"
      "    </testcase>\n";
  const std::string fails =
      a_head +
      "      <failure type=\"flaky\" message=\"flaky, passed 2 of 3 runs; run 2 of 3: time limit "
      "exceeded: still running after 5s\">run 2 of 3: flaky, passed 2 of 3 runs\n"
      "time limit exceeded: still running after 5s</failure>\n" +
      a_tail;
  const std::string passes =
      a_head +
      "      <flakyFailure type=\"timeout\" message=\"run 2 of 3: time limit exceeded: still running "
      "after 5s\"><stackTrace>time limit exceeded: still running after 5s</stackTrace></flakyFailure>\n" +
      a_tail;
  for (const auto& [flaky_result, a_case, failures] :
       {std::tuple{FlakyResult::Fail, fails, "2"}, std::tuple{FlakyResult::Pass, passes, "1"}}) {
    SCOPED_TRACE(static_cast<int>(flaky_result));
    std::ostringstream out;
    Reporter r = junit_reporter(out, "suite");
    feed_repeated_run(r, flaky_result);
    const std::string xml = out.str();
    for (const std::string& part : {
             R"(<testsuites name="suite" tests="3" failures=")" + std::string(failures) +
                 R"(" errors="0" skipped="1" time="0.123">)",
             a_case,
             // Failed in every run: the first run's failure, the later runs' reruns.
             std::string(R"(<failure type="assertion" message="run 1 of 3: first &lt;run&gt;">run 1 of 3: passed 0 of 3 runs)"),
             std::string("<rerunFailure type=\"assertion\" message=\"run 2 of 3: second\"><stackTrace>second</stackTrace></rerunFailure>\n"
                         "      <rerunFailure type=\"assertion\" message=\"run 3 of 3: third\"><stackTrace>third</stackTrace></rerunFailure>\n"
                         "      <system-out>passed 0 of 3 runs\nevidence kept of run 1\n</system-out>\n"),
             std::string(R"(<testcase classname="suite" name="c_ignored" time="0"><skipped message="needs a GPU"/></testcase>)"),
         }) {
      EXPECT_NE(xml.find(part), std::string::npos) << part << "\nin:\n" << xml;
    }
  }
}

// A case any of whose runs failed a check of the baker is a verdict against it, a
// <failure>, whichever run failed first; only one none of whose runs judged the baker
// is an <error>.
TEST(RepeatedRuns, JunitErrorOnlyWhenNoRunJudgedTheBaker) {
  struct Row {
    const char* name;
    RunTally tally;
    const char* element;
  };
  const FailedRun later{3, Verdict::Failed, true, 0, "expected exit 0"};
  const FailedRun later_unjudged{3, Verdict::Failed, false, 0, "create out: No space left"};
  const Row rows[] = {
      {"flaky, first failed run unjudged", {3, 3, 1, 1, 1, 2, 0, {later}, 0}, "<failure type=\"flaky\""},
      {"failed every run, first unjudged", {3, 3, 0, 2, 1, 1, 0, {later}, 0}, "<failure type=\"not_judged\""},
      {"no run judged", {2, 2, 0, 0, 2, 1, 0, {later_unjudged}, 0}, "<error type=\"not_judged\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CaseResult result = failed(0, "create out: No space left", 1s);
    result.judged = false;
    result.repeat = row.tally.first_failed_run;
    result.tally = row.tally;
    std::ostringstream out;
    Reporter r = junit_reporter(out, "suite");
    r.case_finished(B, result);
    RunSummary summary = summary_of(0, {{&B, result.message}}, 0);
    summary.repeat = row.tally.runs;
    r.run_finished(summary);
    EXPECT_NE(out.str().find(row.element), std::string::npos) << out.str();
    const bool error = std::string_view(row.element).starts_with("<error");
    EXPECT_NE(out.str().find(error ? R"(failures="0" errors="1")" : R"(failures="1" errors="0")"), std::string::npos)
        << out.str();
  }
}

TEST(RepeatedRuns, SummaryTableCountsRunsAndNamesTheFirstFailedRun) {
  for (const FlakyResult flaky_result : {FlakyResult::Fail, FlakyResult::Pass}) {
    SCOPED_TRACE(static_cast<int>(flaky_result));
    std::ostringstream out;
    Reporter r = summary_reporter(out, "suite");
    feed_repeated_run(r, flaky_result);
    const std::string md = out.str();
    const bool pass = flaky_result == FlakyResult::Pass;
    for (const std::string& part : {
             std::string("2 passed; 4 failed; 1 ignored; 0 filtered out; finished in 0.12s\n\n"
                         "Each case was asked to run 3 times: the totals count runs; 1 flaky\n\n"
                         "| case | verdict | runs passed | reason | time of all runs |\n"
                         "|---|---|--:|---|--:|\n"),
             std::string("| a\\_passes | ") + (pass ? "ok" : "FAILED") +
                 " \\(flaky\\) | 2 of 3 | run 2\\: time limit exceeded\\: still running after 5s | 5.500s |\n",
             std::string("| b\\_fails | FAILED | 0 of 3 | run 1\\: first \\<run\\> | 0.750s |\n"),
             std::string("| c\\_ignored | ignored | | | |\n"),
             std::string("<details><summary>a_passes (run 2 of 3), flaky, passed 2 of 3 runs</summary>"),
             std::string("<details><summary>b_fails (run 1 of 3), passed 0 of 3 runs</summary>"),
         }) {
      EXPECT_NE(md.find(part), std::string::npos) << part << "\nin:\n" << md;
    }
    // A flaky case that passed is listed as a pass in question, under the table.
    EXPECT_EQ(md.find("\nPassed, but in question:\n\n- a\\_passes: flaky\\, passed 2 of 3 runs\\; run 2 of 3\\: "
                      "time limit exceeded\\: still running after 5s\n\n") != std::string::npos,
              pass)
        << md;
  }
}

// So many failed cases that their table rows alone would pass half the summary: the
// table stops there and counts the rest, and the other half still shows a failure's
// block.
TEST(ReportBounds, TheSummarysTableLeavesRoomForTheFailures) {
  constexpr std::size_t CASES = 4000;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < CASES; ++i) names.push_back("case_" + std::to_string(i));
  std::vector<CaseDescriptor> descs;
  for (const std::string& name : names) {
    CaseDescriptor desc = B;
    desc.name = name.c_str();
    descs.push_back(desc);
  }
  std::ostringstream out;
  Reporter s = summary_reporter(out, "s");
  std::vector<FailedCase> failures;
  const std::string message = "expected exit 0; " + std::string(100, 'x');
  for (std::size_t i = 0; i < CASES; ++i) {
    s.case_finished(descs[i], failed(i, message, 1s));
    failures.push_back({&descs[i], message});
  }
  s.run_finished(summary_of(0, failures, 0));
  const std::string text = out.str();
  EXPECT_LE(text.size(), SUMMARY_MAX_BYTES);
  std::size_t rows = 0;
  std::size_t row_bytes = 0;
  for (std::size_t at = text.find("\n| case\\_"); at != std::string::npos;
       at = text.find("\n| case\\_", at + 1)) {
    ++rows;
    row_bytes += text.find('\n', at + 1) - at;
  }
  ASSERT_GT(rows, 0u);
  ASSERT_LT(rows, CASES);
  EXPECT_LE(row_bytes, SUMMARY_MAX_BYTES / 2);
  EXPECT_NE(text.find("\n" + std::to_string(CASES - rows) + " more cases not listed\n"), std::string::npos)
      << text.substr(text.size() - 500);
  EXPECT_NE(text.find("<details><summary>case_0</summary>\n\n```\n" + message + "\n```\n"),
            std::string::npos);
  EXPECT_NE(text.find(" more failed cases not shown here"), std::string::npos);
}

}  // namespace
}  // namespace preflight

namespace preflight {
namespace {

// Until the run's facts are ready, the events the runner sends before a case's thread
// starts are held, never waited on; then every event reaches the reports in order.
TEST(HeldUntil, HoldsTheStartOfTheRunUntilItsFactsAreReady) {
  const auto recording = [](std::vector<std::string>& seen) {
    return Reporter{
        .run_started = [&seen](std::size_t n) { seen.push_back("run " + std::to_string(n)); },
        .case_started = [&seen](const CaseDescriptor& d) { seen.push_back("start " + std::string(d.name)); },
        .long_running = [&seen](const CaseDescriptor& d, std::chrono::duration<double>) {
          seen.push_back("long " + std::string(d.name));
        },
        .case_finished = [&seen](const CaseDescriptor& d, const CaseResult&) {
          seen.push_back("end " + std::string(d.name));
        },
        .run_finished = [&seen](const RunSummary&) { seen.push_back("done"); },
    };
  };
  struct Row {
    const char* name;
    bool ready_at_start;
    // Makes it ready after the two starts and before this event: "start", "end", "long".
    const char* then;
    const char* seen;
  };
  const Row rows[] = {
      {"ready from the start", true, "end", "run 2|start a_passes|start b_fails|end a_passes|done"},
      {"ready before the next start", false, "start", "run 2|start a_passes|start b_fails|start e_hangs|end a_passes|done"},
      {"a case ends first", false, "end", "run 2|start a_passes|start b_fails|end a_passes|done"},
      {"a long-running notice first", false, "long", "run 2|start a_passes|start b_fails|long a_passes|end a_passes|done"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> seen;
    const HeldReporter held = held_until_released(recording(seen));
    const Reporter& r = held.reporter;
    if (row.ready_at_start) held.release();
    r.run_started(2);
    r.case_started(A);
    r.case_started(B);
    if (!row.ready_at_start) {
      EXPECT_TRUE(seen.empty());
      held.release();
      // Passed on at the release itself: a case that hangs is named now, not at its end.
      EXPECT_EQ(seen.size(), 3u);
    }
    const std::string then = row.then;
    if (then == "start") r.case_started(E);
    if (then == "long") r.long_running(A, 60s);
    r.case_finished(A, ok(0, 0s));
    r.run_finished(summary_of(1, {}, 0));
    std::string joined;
    for (const std::string& event : seen) joined += (joined.empty() ? "" : "|") + event;
    EXPECT_EQ(joined, row.seen);
  }
}

// The facts are read on a thread of their own: a case's end that comes first waits
// for them, and sees the held starts passed on before it.
TEST(HeldUntil, AnEndThatComesFirstWaitsForTheReleaseFromAnotherThread) {
  std::vector<std::string> seen;
  const HeldReporter held = held_until_released(Reporter{
      .run_started = [&seen](std::size_t n) { seen.push_back("run " + std::to_string(n)); },
      .case_started = [&seen](const CaseDescriptor& d) { seen.push_back("start " + std::string(d.name)); },
      .long_running = [](const CaseDescriptor&, std::chrono::duration<double>) {},
      .case_finished = [&seen](const CaseDescriptor& d, const CaseResult&) {
        seen.push_back("end " + std::string(d.name));
      },
      .run_finished = [](const RunSummary&) {},
  });
  held.reporter.run_started(1);
  held.reporter.case_started(A);
  std::thread facts([&held] {
    std::this_thread::sleep_for(20ms);
    held.release();
  });
  held.reporter.case_finished(A, ok(0, 0s));
  facts.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"run 1", "start a_passes", "end a_passes"}));
}

// Under --repeat the runs' starts are held with the cases' starts, in their order, and
// a run's end passes them on; a format told of no run is still told of none.
TEST(HeldUntil, HoldsTheRunsOfARepeatedCaseAsItHoldsCases) {
  std::vector<std::string> seen;
  Reporter inner{
      .run_started = [&seen](std::size_t n) { seen.push_back("run " + std::to_string(n)); },
      .case_started = [&seen](const CaseDescriptor& d) { seen.push_back("start " + std::string(d.name)); },
      .long_running = [](const CaseDescriptor&, std::chrono::duration<double>) {},
      .case_finished = [&seen](const CaseDescriptor& d, const CaseResult&) {
        seen.push_back("end " + std::string(d.name));
      },
      .run_finished = [&seen](const RunSummary&) { seen.push_back("done"); },
      .repeat_started = [&seen](const CaseDescriptor& d, std::size_t run) {
        seen.push_back("start " + std::string(d.name) + " #" + std::to_string(run));
      },
      .repeat_finished = [&seen](const CaseDescriptor& d, const CaseResult& result) {
        seen.push_back("end " + std::string(d.name) + " #" + std::to_string(result.repeat));
      },
  };
  const HeldReporter held = held_until_released(inner);
  const Reporter& r = held.reporter;
  r.run_started(3);
  r.repeat_started(A, 1);
  r.case_started(C);
  r.repeat_started(B, 1);
  EXPECT_TRUE(seen.empty());
  held.release();
  CaseResult run = ok(0, 0s);
  run.repeat = 1;
  r.repeat_finished(A, run);
  r.repeat_started(A, 2);
  r.run_finished(summary_of(1, {}, 0));
  std::string joined;
  for (const std::string& event : seen) joined += (joined.empty() ? "" : "|") + event;
  EXPECT_EQ(joined, "run 3|start a_passes #1|start c_ignored|start b_fails #1|end a_passes #1|start a_passes #2|done");

  Reporter without_runs = inner;
  without_runs.repeat_started = nullptr;
  without_runs.repeat_finished = nullptr;
  const HeldReporter without = held_until_released(without_runs);
  EXPECT_FALSE(without.reporter.repeat_started);
  EXPECT_FALSE(without.reporter.repeat_finished);
}

// What the console shows of a baker's text: nothing a terminal or a CI log acts on,
// the rest byte for byte.
TEST(ConsoleText, ShowsControlsVisiblyAndKeepsTheRest) {
  const std::pair<std::string, std::string> rows[] = {
      {"plain words, ::add-mask::x\tand a\nline", "plain words, ::add-mask::x\tand a\nline"},
      // Escape sequences: colours, clearing the screen, GitLab's section markers.
      {"\x1b[2J\x1b[0Ksection_start:1:x\r\x1b[0K", "\xE2\x90\x9B[2J\xE2\x90\x9B[0Ksection_start:1:x"
                                                    "\xE2\x90\x8D\xE2\x90\x9B[0K"},
      // A bare CR rewrites the line; one before a LF ends it as LF does.
      {"ok\rFAIL", "ok\xE2\x90\x8D" "FAIL"},
      {"dos\r\nline", "dos\r\nline"},
      {"nul\0bell\x07" "del\x7F"s, "nul\xE2\x90\x80" "bell\xE2\x90\x87" "del\xE2\x90\xA1"},
      // C1 controls (U+009B is a one-character CSI) by their code; invalid UTF-8 replaced.
      {"csi\xC2\x9B" "31m nbsp\xC2\xA0 bad\xFF", "csi\\u009b31m nbsp\xC2\xA0 bad\xEF\xBF\xBD"},
      // The first and the last C1 control.
      {"\xC2\x80" "first last\xC2\x9F", "\\u0080first last\\u009f"},
  };
  for (const auto& [raw, shown] : rows) EXPECT_EQ(console_text(raw), shown) << raw;
  // A notice is one line: a line end in a name the baker chose cannot start another.
  EXPECT_EQ(console_text("a\nb\r\n", true), "a\xE2\x90\x8A" "b\xE2\x90\x8D\xE2\x90\x8A");
}

RunFacts facts_of(bool standin, const std::string& error, const std::string& fallback) {
  RunFacts facts;
  facts.suite = "ridgecast_preflight";
  facts.version = "0.1.0";
  facts.baker = {"/opt/ridgecast/bin/ridgecast", standin,
                 error.empty() ? std::string(64, 'a') : "", error.empty() ? 48213504u : 0u, error, ""};
  facts.workspaces = {fallback.empty() ? "/scratch/kestrel-scratch/ridgecast-test" : "/tmp",
                      fallback, "/scratch"};
  return facts;
}

// Every format names the baker the run judged, by its digest, and where it worked; the
// stand-in is said plainly, and so is a baker that could not be read, or a fallback.
TEST(RunFacts, EachFormatNamesTheBakerItJudgedAndWhereItWorked) {
  const std::string digest(64, 'a');
  const RunFacts real = facts_of(false, "", "");
  const RunFacts standin = facts_of(true, "", "is missing");
  const RunFacts unread = facts_of(false, "baker: open /opt/ridgecast/bin/ridgecast: No such file", "");
  EXPECT_EQ(run_facts_line(real),
            "ridgecast_preflight 0.1.0 judges the baker /opt/ridgecast/bin/ridgecast (sha256 " +
                digest + ", 48213504 bytes); workspaces in /scratch/kestrel-scratch/ridgecast-test");
  EXPECT_EQ(run_facts_line(standin),
            "ridgecast_preflight 0.1.0 judges the baker /opt/ridgecast/bin/ridgecast (this "
            "project's stand-in, not a real baker; sha256 " + digest +
                ", 48213504 bytes); workspaces in /tmp (not on the scratch volume /scratch: it is "
                "missing)");
  EXPECT_EQ(run_facts_line(unread),
            "ridgecast_preflight 0.1.0 judges the baker /opt/ridgecast/bin/ridgecast (not read: "
            "baker: open /opt/ridgecast/bin/ridgecast: No such file); workspaces in "
            "/scratch/kestrel-scratch/ridgecast-test");

  // The console: one line before the cases run, in both console formats.
  for (const bool terse : {false, true}) {
    std::ostringstream out;
    const ConsoleStyle style{.facts = &real};
    Reporter r = terse ? terse_reporter(out, style) : pretty_reporter(out, style);
    r.run_started(2);
    EXPECT_EQ(out.str(), run_facts_line(real) + "\n\nrunning 2 tests\n");
  }

  // JSON: the suite's start event, its earlier fields first and as they were.
  std::ostringstream json;
  json_reporter(json, &unread).run_started(2);
  EXPECT_EQ(json.str(),
            "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 2, \"version\": "
            "\"0.1.0\", \"baker_path\": \"/opt/ridgecast/bin/ridgecast\", \"baker_standin\": false, "
            "\"baker_sha256\": null, \"baker_size\": null, \"baker_error\": \"baker: open "
            "/opt/ridgecast/bin/ridgecast: No such file\", \"workspaces\": "
            "\"/scratch/kestrel-scratch/ridgecast-test\", \"workspaces_fallback\": null, \"checks\": [] }\n");

  // JUnit: the test suite's properties, before its cases.
  std::ostringstream junit;
  Reporter u = junit_reporter(junit, "s", "", &standin);
  u.case_finished(A, ok(0, 0.004s));
  u.run_finished(summary_of(1, {}, 0));
  EXPECT_NE(junit.str().find("timestamp=\"1970-01-01T00:00:00Z\">\n"
                             "    <properties>\n"
                             "      <property name=\"version\" value=\"0.1.0\"/>\n"
                             "      <property name=\"baker_path\" value=\"/opt/ridgecast/bin/ridgecast\"/>\n"
                             "      <property name=\"baker_standin\" value=\"true\"/>\n"
                             "      <property name=\"baker_sha256\" value=\"" + digest + "\"/>\n"
                             "      <property name=\"baker_size\" value=\"48213504\"/>\n"
                             "      <property name=\"workspaces\" value=\"/tmp\"/>\n"
                             "      <property name=\"workspaces_fallback\" value=\"is missing\"/>\n"
                             "      <property name=\"checks\" value=\"\"/>\n"
                             "    </properties>\n"
                             "    <testcase "),
            std::string::npos)
      << junit.str();

  // The summary: a list under the totals.
  std::ostringstream summary;
  Reporter m = summary_reporter(summary, "s", &standin);
  m.case_finished(A, ok(0, 0.004s));
  m.run_finished(summary_of(1, {}, 0));
  EXPECT_NE(summary.str().find("finished in 0.12s\n\n"
                               "- baker: `/opt/ridgecast/bin/ridgecast` **\u2014 this project's "
                               "stand-in, not a real baker**, sha256 `" + digest + "`, 48213504 bytes\n"
                               "- workspaces: `/tmp`, not on the scratch volume `/scratch`: it is missing\n"
                               "- suite: ridgecast\\_preflight 0\\.1\\.0\n\n| case |"),
            std::string::npos)
      << summary.str();

  // What the run proved: its checks in force, where a plain run's say nothing more.
  RunFacts checked = real;
  checked.checks = {{"--hermetic"}, {"--hermetic-env", "MY VAR"}, {"--repeat", "20"}, {"--flaky-result", "fail"}};
  const std::string words = "--hermetic --hermetic-env 'MY VAR' --repeat 20 --flaky-result fail";
  EXPECT_EQ(run_facts_line(checked), run_facts_line(real) + "; checks in force: " + words);
  std::ostringstream checked_json;
  json_reporter(checked_json, &checked).run_started(2);
  EXPECT_NE(checked_json.str().find(
                R"(, "checks": [{"option": "--hermetic", "value": null}, {"option": "--hermetic-env", "value": "MY VAR"}, )"
                R"({"option": "--repeat", "value": "20"}, {"option": "--flaky-result", "value": "fail"}] })"),
            std::string::npos)
      << checked_json.str();
  std::ostringstream checked_junit;
  std::ostringstream checked_summary;
  for (const Reporter& r : {junit_reporter(checked_junit, "s", "", &checked), summary_reporter(checked_summary, "s", &checked)}) {
    r.case_finished(A, ok(0, 0.004s));
    r.run_finished(summary_of(1, {}, 0));
  }
  EXPECT_NE(checked_junit.str().find("<property name=\"checks\" value=\"--hermetic --hermetic-env &apos;MY VAR&apos; "
                                     "--repeat 20 --flaky-result fail\"/>\n    </properties>"),
            std::string::npos)
      << checked_junit.str();
  EXPECT_EQ(checked_summary.str().rfind("\n## s: ok \\(checks in force\\: `" + words + "`\\)\n\n", 0), 0u)
      << checked_summary.str();
}

// A baker path with links is named with where they lead, in every format.
TEST(RunFacts, ABakerPathWithLinksIsNamedWithItsTarget) {
  RunFacts linked = facts_of(false, "", "");
  linked.baker.target = "/opt/ridgecast/releases/1.2.3/ridgecast";
  EXPECT_EQ(run_facts_line(linked).rfind("ridgecast_preflight 0.1.0 judges the baker /opt/ridgecast/bin/ridgecast -> "
                                         "/opt/ridgecast/releases/1.2.3/ridgecast (sha256 ",
                                         0),
            0u)
      << run_facts_line(linked);
  std::ostringstream json;
  json_reporter(json, &linked).run_started(2);
  EXPECT_NE(json.str().find("\"baker_path\": \"/opt/ridgecast/bin/ridgecast\", \"baker_target\": "
                            "\"/opt/ridgecast/releases/1.2.3/ridgecast\", \"baker_standin\""),
            std::string::npos)
      << json.str();
  std::ostringstream junit;
  Reporter u = junit_reporter(junit, "s", "", &linked);
  u.case_finished(A, ok(0, 0.004s));
  u.run_finished(summary_of(1, {}, 0));
  EXPECT_NE(junit.str().find("<property name=\"baker_target\" value=\"/opt/ridgecast/releases/1.2.3/ridgecast\"/>"),
            std::string::npos)
      << junit.str();
  std::ostringstream summary;
  Reporter m = summary_reporter(summary, "s", &linked);
  m.case_finished(A, ok(0, 0.004s));
  m.run_finished(summary_of(1, {}, 0));
  EXPECT_NE(summary.str().find("- baker: `/opt/ridgecast/bin/ridgecast` -> `/opt/ridgecast/releases/1.2.3/ridgecast`, "),
            std::string::npos)
      << summary.str();
}

// Where a message quotes the baker's raw status, every place people look says how the
// baker ended beside it; the message itself stays as it is.
TEST(BakerEnd, InWordsBesideAMessageThatQuotesARawStatus) {
  const std::string quotes = "expected exit 0; status=ExitStatus(unix_wait_status(139)) stdout= stderr=";
  CaseResult crashed = failed(1, quotes, 0.5s);
  crashed.baker = BakerUse{};
  crashed.baker->status = 139;
  // A message without the raw status, and one whose case has no finished baker run.
  CaseResult silent = failed(3, "stderr missing `modder-allocated`; got: \n", 0.5s);
  silent.baker = BakerUse{};
  silent.baker->status = 9;
  const CaseResult no_baker = failed(3, quotes, 0.5s);
  const std::string words = "killed by SIGSEGV (signal 11), core dumped";
  EXPECT_EQ(status_words(crashed), words);
  EXPECT_EQ(status_words(silent), "");
  EXPECT_EQ(status_words(no_baker), "");
  EXPECT_EQ(headline_text(crashed), "[baker: " + words + "] " + quotes);

  std::ostringstream console;
  RunSummary run = summary_of(0, {{&B, quotes, status_words(crashed)}, {&E, silent.message}}, 0);
  write_console_summary(console, run, ConsoleStyle{});
  EXPECT_NE(console.str().find("---- b_fails stdout ----\n" + quotes + "\nnote: baker end: " + words +
                               "\n\n---- e_hangs stdout ----\nstderr missing `modder-allocated`; got: \n\n\n"),
            std::string::npos)
      << console.str();

  std::ostringstream junit;
  Reporter u = junit_reporter(junit, "s");
  u.case_finished(B, crashed);
  u.case_finished(E, silent);
  u.run_finished(run);
  EXPECT_NE(junit.str().find("<failure type=\"assertion\" message=\"[baker: " + words + "] " + quotes +
                             "\">" + quotes + "</failure>"),
            std::string::npos)
      << junit.str();
  EXPECT_NE(junit.str().find("message=\"stderr missing `modder-allocated`; got: \">"), std::string::npos);

  std::ostringstream summary;
  Reporter m = summary_reporter(summary, "s");
  m.case_finished(B, crashed);
  m.run_finished(run);
  EXPECT_NE(summary.str().find("| b\\_fails | FAILED | \\[baker\\: killed by SIGSEGV \\(signal 11\\)\\, "
                               "core dumped\\] expected exit 0\\; status\\=ExitStatus\\(unix\\_wait\\_st"),
            std::string::npos)
      << summary.str();
}

// A repeated case's first failed run is shown as a single case's failure is: its message
// as the console shows baker text, the baker's end in words, inside GitHub's guard, and
// an annotation whose title names the run.
TEST(RepeatedRuns, TheFirstFailedRunGetsTheConsolesWordsAndGuard) {
  const std::string message = "expected exit 0; status=ExitStatus(unix_wait_status(256)) stderr=\x1b[2J::error::x";
  RunSummary run = summary_of(0, {{&B, message, "exit 1", 2}}, 0);
  run.failed = 3;
  run.repeat = 3;
  run.tallies = {{&B, RunTally{3, 3, 0, 3, 0, 2, 0, {}, 0}}};
  std::ostringstream out;
  write_console_summary(out, run, ConsoleStyle{.repeat = 3, .ci = CiFlavor::Github, .guard_token = token("0123abcd")});
  EXPECT_EQ(out.str().substr(0, out.str().find("\ntest result:")),
            "\nfailures:\n\n::stop-commands::0123abcd\n"
            "---- b_fails (run 2 of 3) stdout ----\n"
            "expected exit 0; status=ExitStatus(unix_wait_status(256)) stderr=\xE2\x90\x9B[2J::error::x\n"
            "note: baker end: exit 1\n"
            "\n::0123abcd::\nfailures:\n    b_fails\n"
            "::error title=b_fails (run 2 of 3)::[baker: exit 1] expected exit 0; "
            "status=ExitStatus(unix_wait_status(256)) stderr=\xE2\x90\x9B[2J::error::x\n"
            "\ntally:\n    b_fails: passed 0 of 3 runs\n");
}

// With --ci, the console speaks its CI service's log language around the baker's text:
// GitHub acts on none of its commands between the guard's lines, and on none in any line
// (a "::" at a line's start, blanks aside, "##[" anywhere), annotates each failed case
// and warns of each pass in question, its annotations shown as the console shows text;
// GitLab folds each failure under its reason, from the case's start to its end, and
// lists the passes in question in a section of their own. Without, none of it.
TEST(CiFlavor, GuardsAnnotatesOrFoldsTheFailures) {
  const std::string hostile = "50% ::add-mask::x \x7f\xc2\x9f ##[warning]z\n::endgroup::\n \t::error::y ###[a]\nok";
  const auto at = [](int seconds) { return std::chrono::system_clock::time_point(std::chrono::seconds(seconds)); };
  RunSummary run = summary_of(0, {{&B, hostile, "exit 1", 0, {}, at(1767225605), 2.4s}}, 0);
  run.started_at = at(1767225600);
  run.passed = 1;
  run.questioned = {{&A, {"the baker was killed by SIGSEGV ##[error]x"}}};
  const std::string shown = "50% ::add-mask::x \xE2\x90\xA1\\u009f ##[warning]z\n::endgroup::\n \t::error::y ###[a]\nok";
  const std::string inert =
      "50% ::add-mask::x \xE2\x90\xA1\\u009f \\u0023#[warning]z\n\\u003a:endgroup::\n \t\\u003a:error::y #\\u0023#[a]\nok";
  const auto block = [](const std::string& message) {
    return "---- b_fails stdout ----\n" + message + "\nnote: baker end: exit 1\n";
  };
  const std::string annotations =
      "::error title=b_fails::[baker: exit 1] 50%25 ::add-mask::x \xE2\x90\xA1\\u009f \\u0023#[warning]z\n"
      "::warning title=a_passes%3A passed%2C in question::the baker was killed by SIGSEGV \\u0023#[error]x\n";
  struct Row {
    CiFlavor ci;
    std::optional<std::string> token;
    std::string failures;  // from the failures section's start to the result line
  };
  const Row rows[] = {
      {CiFlavor::None, "0123abcd", "\nfailures:\n\n" + block(shown) + "\nfailures:\n    b_fails\n"},
      {CiFlavor::Github, "0123abcd",
       "\nfailures:\n\n::stop-commands::0123abcd\n" + block(inert) +
           "\n::0123abcd::\nfailures:\n    b_fails\n" + annotations},
      // No token could be drawn: no guard, every line inert all the same.
      {CiFlavor::Github, std::nullopt,
       "\nfailures:\n\nnote: no token could be drawn for GitHub's guard around the baker's text: it "
       "is shown unguarded, every line of it inert\n" +
           block(inert) + "\nfailures:\n    b_fails\n" + annotations},
      {CiFlavor::Gitlab, "0123abcd",
       "\nfailures:\n\n\x1b[0Ksection_start:1767225605:preflight_failure_1[collapsed=true]\r\x1b[0K"
       "b_fails: [baker: exit 1] 50% ::add-mask::x \xE2\x90\xA1\\u009f ##[warning]z\n" +
           block(shown) + "\x1b[0Ksection_end:1767225607:preflight_failure_1\r\x1b[0K\nfailures:\n    b_fails\n"
           "\n\x1b[0Ksection_start:1767225600:preflight_questioned\r\x1b[0Kquestioned passes:\n"
           "note: a_passes: the baker was killed by SIGSEGV ##[error]x\n"
           "\x1b[0Ksection_end:1767225600:preflight_questioned\r\x1b[0K"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.ci));
    std::ostringstream out;
    const auto draw = [&row] { return row.token; };
    write_console_summary(out, run, ConsoleStyle{.ci = row.ci, .guard_token = draw});
    EXPECT_EQ(out.str().substr(0, out.str().find("\ntest result:")), row.failures);
  }
}

// Under --ci github no line the console writes acts on GitHub's log: not the run's first
// line, nor a notice quoting a name the baker chose, nor JSON or JUnit put on the
// console, each in its own syntax (readers get the same text back).
TEST(CiFlavor, GithubActsOnNoLineTheSuiteWrites) {
  const struct {
    std::string raw;
    std::string inert;
  } rows[] = {
      {"##[error]x", "\\u0023#[error]x"},
      {"a ##[stop-commands]X ###[b", "a \\u0023#[stop-commands]X #\\u0023#[b"},
      {"::warning::x\n  ::x\n\xC2\xA0\xE2\x80\x83::x\na::b", "\\u003a:warning::x\n  \\u003a:x\n\xC2\xA0\xE2\x80\x83\\u003a:x\na::b"},
      // One ':' at a line's start, a lone '#', "#[": no command.
      {":x #[y] # [", ":x #[y] # ["},
  };
  for (const auto& row : rows) EXPECT_EQ(github_inert(row.raw), row.inert) << row.raw;

  RunFacts facts = facts_of(false, "", "");
  facts.baker.path = "/opt/##[error]baker";
  CaseResult noticed = ok(0, 0.1s);
  noticed.notices = {"workspace not deleted: /w/out/##[error title=forged]x"};
  std::ostringstream pretty;
  Reporter p = pretty_reporter(pretty, {.facts = &facts, .ci = CiFlavor::Github});
  p.run_started(1);
  p.case_finished(A, noticed);
  EXPECT_NE(pretty.str().find("judges the baker /opt/\\u0023#[error]baker ("), std::string::npos) << pretty.str();
  EXPECT_NE(pretty.str().find("\nnote: a_passes: workspace not deleted: /w/out/\\u0023#[error title=forged]x\n"),
            std::string::npos)
      << pretty.str();

  // JSON and JUnit escape the first '#' of each "##[" always, in their own syntax.
  CaseResult failing = failed(1, "::x\n##[error]y", 0.5s);
  failing.notices = noticed.notices;
  std::ostringstream json;
  Reporter j = json_reporter(json);
  j.case_finished(B, failing);
  EXPECT_NE(json.str().find(R"("stdout": "::x\n\u0023#[error]y")"), std::string::npos) << json.str();
  EXPECT_NE(json.str().find(R"(/w/out/\u0023#[error title=forged]x")"), std::string::npos) << json.str();
  std::ostringstream junit;
  Reporter u = junit_reporter(junit, "s");
  u.case_finished(B, failing);
  u.run_finished(summary_of(0, {{&B, failing.message}}, 0));
  EXPECT_NE(junit.str().find("\">::x\n&#35;#[error]y</failure>"), std::string::npos) << junit.str();
  EXPECT_NE(junit.str().find("/w/out/&#35;#[error title=forged]x"), std::string::npos) << junit.str();
  EXPECT_EQ(junit.str().find("##["), std::string::npos) << junit.str();
}

}  // namespace
}  // namespace preflight
