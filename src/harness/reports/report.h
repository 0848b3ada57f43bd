// What a run reports, and the formats that show it. The runner calls a Reporter's
// members from its own thread only, in this order: run_started, then per case
// case_started, maybe long_running, case_finished, and last run_finished. Events
// carry every time a report shows, so a format never reads a clock.
// A run that repeats each case (--repeat N) sends, for each run of a case that is not
// ignored, repeat_started, maybe long_running, repeat_finished (the run's own result,
// CaseResult::repeat its number) instead, and case_finished once per case with its
// tally (CaseResult::tally) when its last run has reported, or at the end for a case
// whose runs a signal cut short; an ignored case is reported once, as without it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "build_facts.h"
#include "case.h"
#include "case_report.h"
#include "select.h"
#include "wait_status.h"

namespace preflight {

enum class Verdict { Ok, Failed, TimedOut, Ignored };

// A failed run of a repeated case after its first, as the reports list it.
struct FailedRun {
  std::size_t run = 0;  // its number, from 1
  Verdict verdict = Verdict::Failed;
  bool judged = true;
  int interrupted_by = 0;
  std::string message;  // cut to REPEAT_FAILURE_QUOTE
  // How the baker ended, in words, when the message quotes its raw wait status
  // (status_words); empty otherwise.
  std::string baker_end{};
};

// How many failed runs after the first a repeated case's tally lists with their
// messages: enough to see whether the runs fail alike, while a case that fails in
// every one of thousands of runs holds no more than this.
inline constexpr std::size_t REPEAT_FAILURES_LISTED = 10;
// How many distinct notices of its runs a repeated case's tally keeps, with the count
// of runs that gave each: runs of one baker tell the same few things.
inline constexpr std::size_t REPEAT_NOTICES_KEPT = 16;

// What the runs of a repeated case came to. Held by the runner until the case's last
// run has reported: counts, not runs, so memory stays flat whatever N.
struct RunTally {
  std::size_t runs = 0;        // asked for (--repeat N)
  std::size_t ran = 0;         // runs that reported: fewer when a signal ended the run
  std::size_t passed = 0;
  std::size_t failed = 0;      // verdicts against the baker: failed checks, time limits
  std::size_t not_judged = 0;  // runs that could not judge the baker (set-up, a signal)
  std::size_t first_failed_run = 0;  // the first failed run to report; 0: none
  std::size_t kept_run = 0;          // the run whose evidence was kept; 0: none
  // The failed runs after the first, in the order they reported: at most
  // REPEAT_FAILURES_LISTED, and how many more there were.
  std::vector<FailedRun> later_failures{};
  std::size_t later_failures_left_out = 0;
  // How the first failed run failed (TimedOut for a time limit): a flaky case that
  // passes is Ok, and its first failed run is told by this.
  Verdict first_failed_verdict = Verdict::Failed;

  // Runs that disagree: some passed and some failed a check of the baker.
  bool flaky() const { return passed > 0 && failed > 0; }
};


struct CaseResult {
  Verdict verdict = Verdict::Ok;
  // The failure text (Failed, TimedOut), or the ignore reason (Ignored, may be empty).
  std::string message;
  std::chrono::duration<double> time{};  // zero for an ignored case
  std::size_t position = 0;              // in the selection, which is in registry order
  // What the case told the person beside its verdict (case_notice), one line each;
  // never a reason for the verdict.
  std::vector<std::string> notices{};
  // What the case's baker used and how it ended; absent when no baker ran to its end.
  std::optional<BakerUse> baker{};
  // Failed only: false when the case could not judge the baker (its set-up, or starting
  // or awaiting the baker failed; a signal stopped it), which JUnit reports as an
  // <error>; a verdict against the baker, a time limit included, is a <failure>.
  bool judged = true;
  // Failed only: the signal that stopped the case before it finished, or 0.
  int interrupted_by = 0;
  // When the case started; absent for a case that never ran.
  std::optional<std::chrono::system_clock::time_point> started_at{};
  // The baker the case runs; empty when it got no further than its set-up.
  std::string baker_path{};
  // Where the case's evidence was kept (absolute; empty: nothing kept) and the
  // entries kept there, relative to it.
  std::string kept_dir{};
  std::vector<KeptFile> kept_files{};
  // Under --repeat: in repeat_finished, the run's number from 1; in case_finished, the
  // run the message (and the verdict, baker and started_at) is from: the first failed
  // run, 0 when every run passed. 0 without --repeat.
  std::size_t repeat = 0;
  // Under --repeat, in case_finished only: the case's tally. The time is then that of
  // all its runs, and each notice says in how many runs it came ("TEXT (in 3 of 20
  // runs)") unless it came in all. A flaky case that passes (FlakyResult::Pass) is Ok
  // and keeps its first failed run's message (and baker, started_at and workspaces).
  std::optional<RunTally> tally{};
  // Those of `notices` that question a pass (case_concern), by their index there.
  std::vector<std::size_t> concerns{};
  // The case's workspace directories (its second bake's too), as the case took them:
  // reasons name paths in them as the case sees them (cause_text).
  std::vector<std::string> workspaces{};
};

// The notices of `result` that question its pass (CaseResult::concerns), in order.
std::vector<std::string> concern_texts(const CaseResult& result);

struct FailedCase {
  const CaseDescriptor* desc;
  std::string message;
  // How the baker ended, in words, when the message quotes its raw wait status
  // (status_words); empty otherwise.
  std::string baker_end{};
  std::size_t repeat = 0;  // under --repeat: the run the message is from
  std::vector<std::string> workspaces{};  // CaseResult::workspaces
  // When the case (the run the message is from) started, and how long it took; absent
  // for one that never started.
  std::optional<std::chrono::system_clock::time_point> started_at{};
  std::chrono::duration<double> time{};
};
// A case that passed, with the notices that question its pass.
struct QuestionedPass {
  const CaseDescriptor* desc;
  std::vector<std::string> concerns;
};

// A repeated case's tally, for the closing lines.
struct CaseTally {
  const CaseDescriptor* desc;
  RunTally tally;
};

struct RunSummary {
  std::size_t passed = 0;
  std::size_t failed = 0;  // timed-out and interrupted cases included
  std::size_t ignored = 0;
  std::size_t filtered_out = 0;
  std::chrono::duration<double> time{};
  std::chrono::system_clock::time_point started_at{};
  std::vector<FailedCase> failures;  // registry order
  int interrupted_by = 0;            // the signal that stopped the run, or 0
  // Processes the bakers left running, stopped at the end of the run; shown only when
  // there were any.
  std::size_t stopped_processes = 0;
  // Under --repeat: N, and each case's tally in registry order (a case none of whose
  // runs started has none); `passed` and `failed` then count runs. 0 and empty otherwise.
  std::size_t repeat = 0;
  std::vector<CaseTally> tallies{};
  // Under --flaky-result pass: the flaky cases that passed, each with its first failed
  // run as a failure has it, and their failed runs, which `failed` counts and which fail
  // nothing.
  std::vector<FailedCase> flaky_passes{};
  std::size_t tolerated_failed_runs = 0;
  // The passes some notice questions (case_concern), in registry order.
  std::vector<QuestionedPass> questioned{};
};

// Whether the run passed: no failed run but those tolerated, and no signal stopped it.
bool run_passed(const RunSummary& summary);

// How far a run has got, for a person watching the console (Reporter::progress).
struct RunProgress {
  // Under --repeat: the runs asked for (every case that is not ignored, N times) and
  // those reported so far; both 0 without it.
  std::size_t runs = 0;
  std::size_t runs_done = 0;
  // Under --check-faults: the bakes with a fault of the cases whose reference bake has
  // run (a case that failed counts only the bakes it ran), and those that have ended.
  bool fault_check = false;
  std::uint64_t fault_bakes = 0;
  std::uint64_t fault_bakes_done = 0;
  // Cases (runs, under --repeat) that failed so far.
  std::size_t failed = 0;
  std::chrono::duration<double> elapsed{};  // since the run started
};

struct Reporter {
  std::function<void(std::size_t case_count)> run_started;
  std::function<void(const CaseDescriptor&)> case_started;
  // Sent once per case that runs longer than the notice threshold.
  std::function<void(const CaseDescriptor&, std::chrono::duration<double> threshold)> long_running;
  std::function<void(const CaseDescriptor&, const CaseResult&)> case_finished;
  std::function<void(const RunSummary&)> run_finished;
  // Under --repeat only (see the top); a format without them is not told of each run.
  std::function<void(const CaseDescriptor&, std::size_t repeat)> repeat_started{};
  std::function<void(const CaseDescriptor&, const CaseResult&)> repeat_finished{};
  // Sent while cases run, when set, every RunSettings::progress_interval: a format that
  // draws a progress line (with_progress_line) sets it; none other does.
  std::function<void(const RunProgress&)> progress{};
};

// What a run judged and where it worked, found once at its start: every format names
// them. A reporter given none (a harness whose suite told it nothing) shows none.
struct RunFacts {
  std::string suite;    // the program's name
  std::string version;  // the suite's version
  BakerIdentity baker;
  WorkspacePlace workspaces;
  // What the run asked of the baker beyond the cases themselves (checks_in_force).
  std::vector<CheckInForce> checks{};
};

// The checks in force as the command line gives them, "--repeat 20 --timeout 300", each
// value a shell word (shell_quoted): "" when none.
std::string checks_text(const std::vector<CheckInForce>& checks);

struct ConsoleStyle {
  bool color = false;
  bool report_time = false;
  // One case at a time: the case's name is shown when it starts, so a hang shows which
  // (the first case's once the run's facts are in, held_until).
  bool one_at_a_time = false;
  // --repeat N: N; 0 without it.
  std::size_t repeat = 0;
  // Shown on a line of its own before the cases run; null: no such line.
  const RunFacts* facts = nullptr;
  CiFlavor ci = CiFlavor::None;
  // CiFlavor::Github: draws the token of the guard around the baker's text, a fresh
  // random one, when the guarded lines are written: after every baker of the run has
  // ended, so no process a baker could reach ever held it, and nothing the baker
  // printed can end the guard. Nothing when none can be drawn: the lines are then
  // written unguarded, every one of them inert all the same (github_inert).
  std::function<std::optional<std::string>()> guard_token{};
};

// Each writes to `out` and flushes after every line: CI logs are pipes. The console
// formats show the baker's text as console_text does.
Reporter pretty_reporter(std::ostream& out, ConsoleStyle style);
Reporter terse_reporter(std::ostream& out, ConsoleStyle style);
// With `facts`, the suite's start event names them.
Reporter json_reporter(std::ostream& out, const RunFacts* facts = nullptr);
// The whole document is written when the run finishes; `suite` names the test suite.
// Attachments are named relative to `working_dir` (absolute) when their case's evidence
// lies under it, and absolute otherwise; an empty `working_dir`: always absolute. With
// `facts`, the test suite's <properties> name them.
Reporter junit_reporter(std::ostream& out, std::string suite, std::string working_dir = {},
                        const RunFacts* facts = nullptr);
// One Markdown section for a CI job's page, written when the run finishes: a heading
// with the outcome, the totals, what was judged (with `facts`), a table of the cases
// (verdict, time, what the baker used, and for a failed case a one-line reason) and
// each failure's message in a collapsed block, with the case's notices and where its
// evidence was kept. Nothing the baker printed can end the block or be read as markup.
// Under the table, the passes in question: flaky cases that passed, and passes a notice
// questions. Under --ci github (`ci`), the whole section is github_inert.
Reporter summary_reporter(std::ostream& out, std::string suite, const RunFacts* facts = nullptr,
                          CiFlavor ci = CiFlavor::None);

// The console's line of what the run judges, without a line feed: "SUITE VERSION judges
// the baker PATH (sha256 HEX, N bytes); workspaces in DIR"; "(this project's stand-in,
// not a real baker; sha256 ...)" for the stand-in, "(not read: WHY)" for a baker that
// could not be read, "in DIR (not on the scratch volume VOLUME: it WHY)" for a fallback;
// then "; checks in force: --repeat 20 ..." (checks_text) when there are any.
std::string run_facts_line(const RunFacts& facts);

// Text of the baker's as the console shows it: nothing in it can move the cursor,
// change colours, end a line early or rewrite one, so neither a terminal nor a CI log
// acts on it. Bytes that are not UTF-8 become U+FFFD; each C0 control but TAB and LF
// is shown as its control picture (as with_control_pictures), except CR just before a
// LF, which ends a line as LF does; DEL as U+2421; the C1 controls U+0080 to U+009F as
// "\u0080" to "\u009f". With `one_line`, LF is shown as its picture too.
std::string console_text(std::string_view raw, bool one_line = false);

// `text` (lines, the first starting a line) as a GitHub Actions log shows it without
// acting on it. The runner reads a workflow command from "::" at a line's start, after
// any blanks (Unicode white space), and from "##[" anywhere in a line: the first ':' of
// such a "::" is shown as "\u003a" and the first '#' of each "##[" as "\u0023", the
// visible form the console gives the C1 controls. Everything else is as it was.
std::string github_inert(std::string_view text);

// Console text as `style` has it written: github_inert under --ci github, else as it is.
std::string for_console(const ConsoleStyle& style, const std::string& text);

// How the baker ended, in words (wait_status_text), when `result`'s message quotes the
// raw wait status its baker ended with ("ExitStatus(unix_wait_status(256))"): the
// reports show it beside the message, which stays as it is. Empty otherwise.
std::string status_words(const CaseResult& result);
// The first line of a failed case's message as a headline shows it: "[baker: WORDS] "
// before it when status_words has any.
std::string headline_text(const CaseResult& result);

// Both reporters get every event, `first` before `second`.
Reporter tee(const Reporter& first, const Reporter& second);

// A reporter that holds back run_started, case_started and repeat_started, which the
// runner sends before a case's (or a run's) thread starts, until `release` is called:
// the first report lines need what a run finds as it starts (the baker's digest), and
// no case should wait for it. `release`, called once from any thread (the one that
// found the facts), passes the held events on at once, so a case that hangs is still
// named as it starts; an event that comes later passes straight on, and any other
// event that comes earlier waits for the release (progress is dropped instead). `inner`
// sees every event in the runner's order, one at a time, and none before the release.
struct HeldReporter {
  Reporter reporter;
  std::function<void()> release;
};
HeldReporter held_until_released(const Reporter& inner);

// A case as a format written whole at the end of the run sees it.
struct FinishedCase {
  const CaseDescriptor* desc;
  CaseResult result;
};
// A reporter for such a format: it keeps each finished case and, when the run
// finishes, calls `write` with them in registry order.
Reporter whole_run_reporter(
    std::function<void(const std::vector<FinishedCase>&, const RunSummary&)> write);

// --list in each format; the JUnit format lists as pretty does.
void list_pretty(std::ostream& out, const Selection& selection);
void list_terse(std::ostream& out, const Selection& selection);
void list_json(std::ostream& out, const Selection& selection);

// Shared by pretty and terse: "\nrunning 2 tests\n"; the notice line for a case
// running long; the failures section and the closing result line.
std::string running_text(std::size_t case_count);
// The line of run_facts_line with its line feed, as console_text shows it; "" without facts.
std::string facts_text(const ConsoleStyle& style);
std::string long_running_text(const CaseDescriptor& desc, std::chrono::duration<double> threshold);
// "note: NAME: TEXT\n" per notice of the case, shown after its verdict.
std::string notices_text(const CaseDescriptor& desc, const CaseResult& result, const ConsoleStyle& style);
// "note: NAME: evidence kept in DIR\n" for a case whose evidence was kept (under
// --repeat, once the case's runs are done: "evidence of run 3 kept in DIR"); "" for one
// whose was not.
std::string evidence_text(const CaseDescriptor& desc, const CaseResult& result, const ConsoleStyle& style);
// The failures section with each message as console_text shows it, a "note: baker end:"
// line after a message that quotes a raw status, and what style.ci adds (the guard and
// the annotations, or folds); then, under --repeat, the tallies; then the closing result
// line.
void write_console_summary(std::ostream& out, const RunSummary& summary, const ConsoleStyle& style);
// Under --repeat: "running 2 tests, 20 runs each\n" after the line feed that starts it.
std::string repeat_running_text(std::size_t case_count, std::size_t repeat);
// " (run 3 of 20)": which run of a repeated case a line is about.
std::string run_of_text(std::size_t run, std::size_t repeat);
// "passed 20 of 20 runs", "flaky, passed 17 of 20 runs", and ", 8 of 20 not run" when a
// signal cut it short.
std::string tally_text(const RunTally& tally);
// The closing lines' list of tallies: "\ntally:\n" and "    NAME: TALLY\n" per case.
std::string tallies_text(const RunSummary& summary);
// "note: the bakers left 2 processes running; they were stopped", without a line feed:
// the console's and the JUnit report's line for summary.stopped_processes.
std::string stopped_processes_text(std::size_t count);

// A number as the shortest decimal that reads back as the same double, for JSON.
std::string json_number(double value);

// "baker 0.011s cpu, 9.8 MiB peak": user and system time together, and the peak
// resident memory of the baker's largest process.
std::string baker_use_text(const BakerUse& use);
// "2026-01-01T00:00:00.123Z": a moment in UTC, to the millisecond, as ISO 8601 writes it.
std::string iso_utc_text(std::chrono::system_clock::time_point when);

// The longest one-line reason a report shows for a failed case, in bytes: a table
// row that stays one line in a CI page; the whole message is shown beside it.
inline constexpr std::size_t REASON_MAX_BYTES = 120;
// The first line of a failure message, as with_control_pictures shows it, cut at a
// character to at most REASON_MAX_BYTES with an ellipsis (U+2026) marking the cut.
std::string reason_text(std::string_view message);
// The one-line reason of a failed case where it is read first (the summary's reason
// column, an annotation, a folded section's title), so that it leads with the cause:
// the first line of `message` after "[baker: WORDS] " (`baker_end`), each path in one of
// the case's `workspaces` written as the case sees it (WORKSPACE/out/x as out/x); when
// that line ends in a colon, which introduces what the baker printed on the lines
// after it ("...; got: "), the first of those lines that is not blank follows it. Cut as
// reason_text cuts. The message itself is the reports' to show as it is.
std::string cause_text(std::string_view message, std::string_view baker_end,
                       const std::vector<std::string>& workspaces);

// "0.011s": CPU seconds, user and system together.
std::string cpu_seconds_text(const BakerUse& use);
// "9.8 MiB", one decimal.
std::string mebibytes_text(std::uint64_t bytes);

// `raw` as a report that must stay readable shows it: invalid UTF-8 as U+FFFD, each
// C0 control other than TAB, LF and CR as its Unicode control picture (U+2400 plus
// its code: NUL as U+2400, ESC as U+241B), and the noncharacters U+FFFE and U+FFFF,
// which XML forbids, as U+FFFD.
std::string with_control_pictures(std::string_view raw);

// "1 test", "2 tests".
std::string plural(std::size_t count, std::string_view noun);

// ANSI colours for the verdict words.
std::string paint(std::string_view text, std::string_view color_code, bool color);
inline constexpr std::string_view GREEN = "32";
inline constexpr std::string_view RED = "31";
inline constexpr std::string_view YELLOW = "33";

// "0.12s": the suite time as the result line shows it.
std::string seconds_2(std::chrono::duration<double> time);
// "0.012": a case time as --report-time and the JUnit report show it.
std::string seconds_3(std::chrono::duration<double> time);

}  // namespace preflight
