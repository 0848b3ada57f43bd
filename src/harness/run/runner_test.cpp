#include "runner.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "cancel.h"
#include "check.h"
#include "case_report.h"
#include "report_bounds.h"
#include "test_support.h"

namespace preflight {
namespace {

using namespace std::chrono_literals;

// What a run told its reporter.
struct Recording {
  std::vector<std::string> events;
  std::map<std::string, CaseResult> results;
  RunSummary summary;
};

Reporter recorder(Recording& r) {
  return Reporter{
      .run_started = [&r](std::size_t n) { r.events.push_back("run " + std::to_string(n)); },
      .case_started =
          [&r](const CaseDescriptor& d) { r.events.push_back(std::string("start ") + d.name); },
      .long_running =
          [&r](const CaseDescriptor& d, std::chrono::duration<double>) {
            r.events.push_back(std::string("notice ") + d.name);
          },
      .case_finished =
          [&r](const CaseDescriptor& d, const CaseResult& result) {
            r.events.push_back(std::string("end ") + d.name);
            r.results[d.name] = result;
          },
      .run_finished =
          [&r](const RunSummary& s) {
            r.events.push_back("summary");
            r.summary = s;
          },
  };
}

// `after_finished`, if given, runs after each case_finished event is recorded.
Recording run(const std::vector<const CaseDescriptor*>& cases, const RunSettings& settings,
              const std::function<void(const CaseDescriptor&)>& after_finished = {}) {
  Selection selection;
  for (const auto* desc : cases) selection.cases.push_back({desc, desc->ignored});
  Recording recording;
  Reporter reporter = recorder(recording);
  if (after_finished) {
    reporter.case_finished = [inner = reporter.case_finished, &after_finished](
                                 const CaseDescriptor& d, const CaseResult& result) {
      inner(d, result);
      after_finished(d);
    };
  }
  const SignalWatch signals;
  run_selected(selection, settings, reporter, signals);
  return recording;
}

constexpr CaseDescriptor make(const char* name, CaseOutcome (*body)(),
                              ExpectedFailure expected = {}) {
  return {name, false, nullptr, {"runner_test.cpp", 1, 1, 1, 1}, expected, CaseKind::Unit, body};
}

// Waits on the case's cancel descriptor, as the child runner does, for at most `limit`;
// true when it was cancelled.
bool wait_for_cancel(std::chrono::milliseconds limit) {
  pollfd fd{case_cancel_fd(), POLLIN, 0};
  return ::poll(&fd, 1, static_cast<int>(limit.count())) == 1;
}

CaseOutcome passes() { return std::nullopt; }
CaseOutcome fails_by_check() { fail("expected sidecar at /w/out (stderr=)"); }
CaseOutcome fails_by_text() { return "returned failure"; }
CaseOutcome throws_other() { throw std::out_of_range("vector::at"); }
CaseOutcome throws_non_std() { throw 42; }
CaseOutcome fails_no_disk() { fail("write dat: No space left on disk"); }
CaseOutcome fails_awkwardly() { fail("bad \"quote\"\n\x01\\"); }
CaseOutcome fails_to_set_up() { fail_sys("create dat_dir", "mkdir", "/w/dat_dir", ENOSPC); }
// A system error once the baker has ended: reading what it left is judging it.
CaseOutcome fails_to_read_after_the_baker() {
  current_case_report()->baker = BakerUse{};
  fail_sys("read sidecar", "open", "/w/out/bake-source.sha256", EISDIR);
}
CaseOutcome fails_set_up_as_a_check() { fail("tempdir fallback: none", FailureKind::NotJudged); }

constexpr ExpectedFailure SHOULD_FAIL{ExpectedFailure::Yes, nullptr};
constexpr ExpectedFailure SHOULD_FAIL_DISK{ExpectedFailure::YesWithText, "disk"};

TEST(Runner, TurnsEachWayOfEndingIntoAVerdict) {
  static constexpr CaseDescriptor CASES[] = {
      make("a_passes", passes),
      make("b_fails_by_check", fails_by_check),
      make("c_fails_by_text", fails_by_text),
      make("d_throws_other", throws_other),
      make("e_throws_non_std", throws_non_std),
      make("f_should_fail_and_does", fails_by_text, SHOULD_FAIL),
      make("g_should_fail_but_passes", passes, SHOULD_FAIL),
      make("h_should_fail_with_text_and_does", fails_no_disk, SHOULD_FAIL_DISK),
      make("i_should_fail_with_text_but_passes", passes, SHOULD_FAIL_DISK),
      make("j_should_fail_with_text_but_other_text", fails_awkwardly, SHOULD_FAIL_DISK),
      make("k_fails_to_set_up", fails_to_set_up),
      make("l_fails_to_read_after_the_baker", fails_to_read_after_the_baker),
      make("m_fails_set_up_as_a_check", fails_set_up_as_a_check),
      make("n_should_fail_and_fails_to_set_up", fails_to_set_up, SHOULD_FAIL),
  };
  struct Row {
    Verdict verdict;
    const char* message;
    bool judged;  // false: the case could not judge the baker
  };
  const Row expected[] = {
      {Verdict::Ok, "", true},
      {Verdict::Failed, "expected sidecar at /w/out (stderr=)", true},
      {Verdict::Failed, "returned failure", true},
      {Verdict::Failed, "vector::at", false},  // a fault of the case, not the baker's
      {Verdict::Failed, "the case threw something that is not a std::exception", false},
      {Verdict::Ok, "", true},
      {Verdict::Failed, "note: test did not fail as expected", true},
      {Verdict::Ok, "", true},
      {Verdict::Failed, "note: test did not fail as expected", true},
      {Verdict::Failed,
       "failure message did not contain expected string\n"
       "      failure message: `\"bad \\\"quote\\\"\\n\\u0001\\\\\"`,\n"
       " expected substring: `\"disk\"`",
       true},
      {Verdict::Failed,
       "create dat_dir: mkdir /w/dat_dir: No space left on device (os error 28, ENOSPC)", false},
      {Verdict::Failed,
       "read sidecar: open /w/out/bake-source.sha256: Is a directory (os error 21, EISDIR)", true},
      {Verdict::Failed, "tempdir fallback: none", false},
      {Verdict::Ok, "", true},
  };
  std::vector<const CaseDescriptor*> cases;
  for (const auto& c : CASES) cases.push_back(&c);

  RunSettings settings;
  settings.threads = 4;
  const Recording r = run(cases, settings);

  for (std::size_t i = 0; i < std::size(CASES); ++i) {
    const CaseResult& result = r.results.at(CASES[i].name);
    EXPECT_EQ(result.verdict, expected[i].verdict) << CASES[i].name;
    EXPECT_EQ(result.message, expected[i].message) << CASES[i].name;
    EXPECT_EQ(result.judged, expected[i].judged) << CASES[i].name;
    EXPECT_EQ(result.interrupted_by, 0) << CASES[i].name;
    EXPECT_TRUE(result.started_at) << CASES[i].name;
    EXPECT_EQ(result.position, i);
  }
  // A failing case stopped none of the others; failures listed in registry order.
  EXPECT_EQ(r.summary.passed, 4u);
  EXPECT_EQ(r.summary.failed, 10u);
  ASSERT_EQ(r.summary.failures.size(), 10u);
  EXPECT_STREQ(r.summary.failures.front().desc->name, "b_fails_by_check");
  EXPECT_STREQ(r.summary.failures.back().desc->name, "m_fails_set_up_as_a_check");
  EXPECT_EQ(r.summary.interrupted_by, 0);
}

std::atomic<int> active{0};
std::atomic<int> most_active{0};
std::atomic<bool> wait_for_partner{false};
std::atomic<bool> ran_on_main_thread{false};
std::thread::id main_thread;

// Counts the cases running at once; with wait_for_partner, waits (up to a bound) for a
// second case to be running beside this one, which shows they overlap.
CaseOutcome meets_another() {
  if (std::this_thread::get_id() == main_thread) ran_on_main_thread = true;
  const int now = ++active;
  int seen = most_active.load();
  while (now > seen && !most_active.compare_exchange_weak(seen, now)) {
  }
  for (int i = 0; wait_for_partner && i < 200 && active.load() < 2; ++i)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(20ms);
  --active;
  return std::nullopt;
}

TEST(Runner, RunsEachCaseOnAThreadOfItsOwnAtMostTestThreadsAtOnce) {
  static constexpr CaseDescriptor CASES[] = {make("m1", meets_another), make("m2", meets_another),
                                             make("m3", meets_another), make("m4", meets_another)};
  std::vector<const CaseDescriptor*> cases;
  for (const auto& c : CASES) cases.push_back(&c);
  main_thread = std::this_thread::get_id();

  for (std::size_t threads : {1u, 2u}) {
    active = 0;
    most_active = 0;
    wait_for_partner = threads > 1;
    ran_on_main_thread = false;
    RunSettings settings;
    settings.threads = threads;
    const Recording r = run(cases, settings);
    EXPECT_EQ(r.summary.passed, 4u);
    EXPECT_EQ(most_active.load(), static_cast<int>(threads)) << "threads " << threads;
    EXPECT_FALSE(ran_on_main_thread.load());
    if (threads == 1) {
      // One at a time, in registry order, each reported before the next starts.
      EXPECT_EQ(r.events,
                (std::vector<std::string>{"run 4", "start m1", "end m1", "start m2", "end m2",
                                          "start m3", "end m3", "start m4", "end m4", "summary"}));
    }
  }
}

TEST(Runner, ReportsIgnoredCasesWithoutRunningThem) {
  static constexpr CaseDescriptor IGNORED{
      "ignored_case", true,          "needs a GPU", {"runner_test.cpp", 1, 1, 1, 1}, {},
      CaseKind::Unit, throws_non_std};
  static constexpr CaseDescriptor PASSES = make("passes", passes);
  const Recording r = run({&IGNORED, &PASSES}, {});
  EXPECT_EQ(r.results.at("ignored_case").verdict, Verdict::Ignored);
  EXPECT_EQ(r.results.at("ignored_case").message, "needs a GPU");
  EXPECT_EQ(r.summary.ignored, 1u);
  EXPECT_EQ(r.summary.passed, 1u);
  EXPECT_EQ(r.summary.failed, 0u);
}

// Claims success once cancelled: the time limit must win over what the body says.
CaseOutcome sleeps_until_cancelled() {
  wait_for_cancel(10s);
  return std::nullopt;
}

TEST(Runner, TimeLimitCancelsTheCaseAndFailsItWhateverItReturns) {
  static constexpr CaseDescriptor SLEEPER = make("sleeper", sleeps_until_cancelled);
  static constexpr CaseDescriptor QUICK = make("quick", passes);
  RunSettings settings;
  settings.threads = 2;
  settings.timeout = 0.2s;
  const auto begin = std::chrono::steady_clock::now();
  const Recording r = run({&SLEEPER, &QUICK}, settings);
  const auto took = std::chrono::steady_clock::now() - begin;

  const CaseResult& sleeper = r.results.at("sleeper");
  EXPECT_EQ(sleeper.verdict, Verdict::TimedOut);
  EXPECT_EQ(sleeper.message, "time limit exceeded: still running after 0.2s");
  EXPECT_TRUE(sleeper.judged);  // a time limit is a verdict against the baker
  EXPECT_GE(sleeper.time, 0.2s);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(r.results.at("quick").verdict, Verdict::Ok);
  EXPECT_EQ(r.summary.failed, 1u);
  EXPECT_EQ(r.summary.passed, 1u);
}

CaseOutcome sleeps_a_while() {
  EXPECT_FALSE(wait_for_cancel(350ms)) << "cancelled without a time limit";
  return std::nullopt;
}

TEST(Runner, NoticesALongRunningCaseOnceAndLetsItRun) {
  static constexpr CaseDescriptor SLOW = make("slow", sleeps_a_while);
  RunSettings settings;
  settings.long_running_notice = 0.1s;
  const Recording r = run({&SLOW}, settings);
  EXPECT_EQ(r.events, (std::vector<std::string>{"run 1", "start slow", "notice slow", "end slow",
                                                "summary"}));
  EXPECT_EQ(r.results.at("slow").verdict, Verdict::Ok);
}

std::atomic<int> signal_to_send{SIGTERM};
std::atomic<bool> partner_started{false};

CaseOutcome starts_then_sleeps_until_cancelled() {
  partner_started = true;
  return sleeps_until_cancelled();
}

// Once the other case runs, sends the process a signal, then waits to be cancelled.
CaseOutcome interrupts_the_run_with() {
  for (int i = 0; i < 1000 && !partner_started; ++i) std::this_thread::sleep_for(10ms);
  ::kill(::getpid(), signal_to_send.load());
  return wait_for_cancel(10s) ? std::nullopt : CaseOutcome("not cancelled");
}

TEST(Runner, SignalCancelsRunningCasesStartsNoMoreAndRestoresTheMask) {
  static constexpr CaseDescriptor FIRST = make("first", interrupts_the_run_with);
  static constexpr CaseDescriptor SECOND = make("second", starts_then_sleeps_until_cancelled);
  static constexpr CaseDescriptor THIRD = make("third", passes);
  // SIGHUP: a closed terminal or a cancelled CI job; unhandled, it would end this test.
  const std::pair<int, const char*> signals[] = {{SIGTERM, "SIGTERM (signal 15)"},
                                                 {SIGHUP, "SIGHUP (signal 1)"}};
  for (const auto& [signo, text] : signals) {
    signal_to_send = signo;
    partner_started = false;
    RunSettings settings;
    settings.threads = 2;
    const Recording r = run({&FIRST, &SECOND, &THIRD}, settings);

    EXPECT_EQ(r.summary.interrupted_by, signo);
    for (const char* name : {"first", "second"}) {
      EXPECT_EQ(r.results.at(name).verdict, Verdict::Failed);
      EXPECT_EQ(r.results.at(name).message,
                "interrupted by " + std::string(text) + " before it finished");
      EXPECT_FALSE(r.results.at(name).judged);
      EXPECT_EQ(r.results.at(name).interrupted_by, signo);
    }
    EXPECT_EQ(r.results.count("third"), 0u);
    EXPECT_EQ(r.summary.failed, 2u);

    sigset_t mask;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
    for (int blocked : {SIGTERM, SIGINT, SIGHUP}) EXPECT_FALSE(sigismember(&mask, blocked));
  }
}

std::atomic<pid_t> late_case_thread{0};
std::atomic<bool> quick_case_reported{false};

// Ends only once the quick case has been reported.
CaseOutcome ends_after_the_quick_one() {
  late_case_thread = ::gettid();
  for (int i = 0; i < 1000 && !quick_case_reported; ++i) std::this_thread::sleep_for(10ms);
  return std::nullopt;
}

// The signal comes after the late case's outcome is recorded (its thread has ended) but
// before the runner has seen that: the runner is still busy reporting the quick case.
// The late case passed, and keeps its verdict; the run still counts as interrupted.
TEST(Runner, CaseFinishedBeforeTheInterruptIsHandledKeepsItsOutcome) {
  static constexpr CaseDescriptor LATE = make("late", ends_after_the_quick_one);
  static constexpr CaseDescriptor QUICK = make("quick", passes);
  RunSettings settings;
  settings.threads = 2;
  const Recording r = run({&LATE, &QUICK}, settings, [](const CaseDescriptor& d) {
    if (std::string_view(d.name) != "quick") return;
    quick_case_reported = true;
    for (int i = 0; i < 1000 && (late_case_thread == 0 ||
                                 std::filesystem::exists("/proc/self/task/" +
                                                         std::to_string(late_case_thread)));
         ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ::kill(::getpid(), SIGINT);
  });
  EXPECT_EQ(r.summary.interrupted_by, SIGINT);
  EXPECT_EQ(r.results.at("late").verdict, Verdict::Ok) << r.results.at("late").message;
  EXPECT_EQ(r.results.at("quick").verdict, Verdict::Ok);
  EXPECT_EQ(r.summary.passed, 2u);
}

std::atomic<std::chrono::steady_clock::rep> cancelled_at{0};

CaseOutcome ends_in_a_tenth() {
  std::this_thread::sleep_for(100ms);
  return std::nullopt;
}

// Notes when it was cancelled.
CaseOutcome waits_for_its_cancel() {
  wait_for_cancel(10s);
  cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
  return std::nullopt;
}

// The reporter holds the runner for a second (a console that does not drain) from the
// moment the quick case is reported. Meanwhile one case ends within its time limit, and
// the limit passes: it passed all the same, a verdict depends on the case alone. The
// other is stopped when its limit runs out, or at once when a signal comes, not when
// the reporter lets go.
TEST(Runner, StoppingAndVerdictsDoNotWaitForAReporterThatHoldsTheRunner) {
  static constexpr CaseDescriptor IN_TIME = make("in_time", ends_in_a_tenth);
  static constexpr CaseDescriptor WAITS = make("waits", waits_for_its_cancel);
  static constexpr CaseDescriptor QUICK = make("quick", passes);
  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "signal" : "time limit");
    RunSettings settings;
    settings.threads = 3;
    settings.timeout = by_signal ? 5s : 0.4s;
    std::chrono::steady_clock::time_point held;
    cancelled_at = 0;
    const Recording r = run({&IN_TIME, &WAITS, &QUICK}, settings, [&](const CaseDescriptor& d) {
      if (std::string_view(d.name) != "quick") return;
      held = std::chrono::steady_clock::now();
      if (by_signal) {
        std::this_thread::sleep_for(200ms);  // the other case has ended by then
        ::kill(::getpid(), SIGTERM);
      }
      std::this_thread::sleep_for(1s);
    });
    EXPECT_EQ(r.results.at("in_time").verdict, Verdict::Ok) << r.results.at("in_time").message;
    EXPECT_EQ(r.results.at("waits").verdict, by_signal ? Verdict::Failed : Verdict::TimedOut);
    const auto stopped = std::chrono::steady_clock::time_point(
                             std::chrono::steady_clock::duration(cancelled_at.load())) -
                         held;
    EXPECT_LT(stopped, 700ms);
    EXPECT_EQ(r.summary.interrupted_by, by_signal ? SIGTERM : 0);
  }
}

// A NUL in a failure message, as a baker's output may put there, ends what() but not
// the message; notices come back with the result and leave the verdict alone.
CaseOutcome fails_with_nul() { fail(std::string("stdout=abc\0def stderr=ERR-DETAIL", 31)); }
CaseOutcome passes_with_notices() {
  case_notice("the baker left processes running after it exited; they were stopped");
  case_notice("second");
  return std::nullopt;
}
CaseOutcome fails_with_notice() {
  case_notice("noted");
  fail("boom");
}

TEST(Runner, KeepsEveryByteOfTheMessageAndTheCasesNotices) {
  static constexpr CaseDescriptor NUL = make("nul", fails_with_nul);
  static constexpr CaseDescriptor NOTICES = make("notices", passes_with_notices);
  static constexpr CaseDescriptor FAILS = make("fails_noted", fails_with_notice);
  static constexpr CaseDescriptor PLAIN = make("plain", passes);
  RunSettings settings;
  settings.threads = 2;
  const Recording r = run({&NUL, &NOTICES, &FAILS, &PLAIN}, settings);
  EXPECT_EQ(r.results.at("nul").message, std::string("stdout=abc\0def stderr=ERR-DETAIL", 31));
  EXPECT_EQ(r.summary.failures.at(0).message, r.results.at("nul").message);
  EXPECT_EQ(r.results.at("notices").verdict, Verdict::Ok);
  EXPECT_EQ(r.results.at("notices").notices,
            (std::vector<std::string>{
                "the baker left processes running after it exited; they were stopped", "second"}));
  EXPECT_EQ(r.results.at("fails_noted").verdict, Verdict::Failed);
  EXPECT_EQ(r.results.at("fails_noted").notices, std::vector<std::string>{"noted"});
  EXPECT_TRUE(r.results.at("plain").notices.empty());
  case_notice("outside any case: dropped");  // and no crash
}

// Each case fills its own channel while the other fills its own: both note their own
// name and baker figures only once both are running, and end only once both have.
// With one channel for every thread, one case would get both notes and the other none.
std::barrier<> both_running(2);
template <std::uint64_t Mark>
CaseOutcome notes_its_own_mark() {
  both_running.arrive_and_wait();
  case_notice("mark " + std::to_string(Mark));
  current_case_report()->baker = BakerUse{.max_rss = Mark};
  both_running.arrive_and_wait();
  return std::nullopt;
}

TEST(Runner, EachCaseThreadHasAChannelOfItsOwn) {
  static constexpr CaseDescriptor ONE = make("one", notes_its_own_mark<1>);
  static constexpr CaseDescriptor TWO = make("two", notes_its_own_mark<2>);
  RunSettings settings;
  settings.threads = 2;
  const Recording r = run({&ONE, &TWO}, settings);
  for (const auto& [name, mark] : {std::pair{"one", 1u}, std::pair{"two", 2u}}) {
    const CaseResult& result = r.results.at(name);
    EXPECT_EQ(result.verdict, Verdict::Ok) << name;
    EXPECT_EQ(result.notices, std::vector<std::string>{"mark " + std::to_string(mark)}) << name;
    ASSERT_TRUE(result.baker) << name;
    EXPECT_EQ(result.baker->max_rss, mark) << name;
  }
}

// Repeated runs: every run reported as it ends, then counted; the case's tally once its
// last run has reported.
Reporter repeat_recorder(Recording& r, std::vector<CaseResult>& runs) {
  Reporter reporter = recorder(r);
  reporter.repeat_started = [&r](const CaseDescriptor& d, std::size_t run) {
    r.events.push_back(std::string("start ") + d.name + " " + std::to_string(run));
  };
  reporter.repeat_finished = [&r, &runs](const CaseDescriptor& d, const CaseResult& result) {
    r.events.push_back(std::string("end ") + d.name + " " + std::to_string(result.repeat));
    runs.push_back(result);
  };
  return reporter;
}

std::atomic<int> flaky_calls{0};
// Fails every third call, the third first; notes "odd" on odd calls.
CaseOutcome fails_every_third_call() {
  const int call = ++flaky_calls;
  if (call % 2 == 1) case_notice("odd");
  if (call % 3 == 0) fail("lost the race on call " + std::to_string(call));
  return std::nullopt;
}

TEST(Runner, RepeatReportsEachRunThenTheCasesTally) {
  static constexpr CaseDescriptor FLAKY = make("flaky", fails_every_third_call);
  static constexpr CaseDescriptor STEADY = make("steady", fails_by_check);
  static constexpr CaseDescriptor IGNORED{
      "ignored_case", true,          "needs a GPU", {"runner_test.cpp", 1, 1, 1, 1}, {},
      CaseKind::Unit, throws_non_std};
  flaky_calls = 0;
  Recording r;
  std::vector<CaseResult> runs;
  Selection selection;
  for (const auto* desc : {&FLAKY, &IGNORED, &STEADY}) selection.cases.push_back({desc, desc->ignored});
  RunSettings settings;
  settings.repeat = 36;  // 12 failures of the flaky case: more than the tally lists
  const SignalWatch signals;
  run_selected(selection, settings, repeat_recorder(r, runs), signals);

  // One at a time: run 1 of every case, then run 2; the ignored case once (it takes no
  // thread, so it is reported at once); each tally right after its case's last run.
  ASSERT_GE(r.events.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(r.events.begin(), r.events.begin() + 8),
            (std::vector<std::string>{"run 3", "start flaky 1", "start ignored_case",
                                      "end ignored_case", "end flaky 1", "start steady 1",
                                      "end steady 1", "start flaky 2"}));
  const auto flaky_tally = std::find(r.events.begin(), r.events.end(), "end flaky");
  ASSERT_NE(flaky_tally, r.events.end());
  EXPECT_EQ(flaky_tally[-1], "end flaky 36");
  EXPECT_EQ(r.events.end()[-3], "end steady 36");
  EXPECT_EQ(r.events.end()[-2], "end steady");
  EXPECT_EQ(runs.size(), 72u);
  EXPECT_EQ(runs.at(2).repeat, 2u);  // flaky 1, steady 1, flaky 2

  const CaseResult& flaky = r.results.at("flaky");
  ASSERT_TRUE(flaky.tally);
  const RunTally& tally = *flaky.tally;
  EXPECT_EQ(tally.runs, 36u);
  EXPECT_EQ(tally.ran, 36u);
  EXPECT_EQ(tally.passed, 24u);
  EXPECT_EQ(tally.failed, 12u);
  EXPECT_TRUE(tally.flaky());
  EXPECT_EQ(tally.first_failed_run, 3u);
  EXPECT_EQ(flaky.repeat, 3u);
  EXPECT_EQ(flaky.verdict, Verdict::Failed);
  EXPECT_EQ(flaky.message, "lost the race on call 3");
  ASSERT_EQ(tally.later_failures.size(), REPEAT_FAILURES_LISTED);
  EXPECT_EQ(tally.later_failures[0].run, 6u);
  EXPECT_EQ(tally.later_failures[0].message, "lost the race on call 6");
  EXPECT_EQ(tally.later_failures_left_out, 12u - 1 - REPEAT_FAILURES_LISTED);
  EXPECT_EQ(flaky.notices, std::vector<std::string>{"odd (in 18 of 36 runs)"});
  EXPECT_GT(flaky.time, 0s);

  const CaseResult& steady = r.results.at("steady");
  ASSERT_TRUE(steady.tally);
  EXPECT_EQ(steady.tally->passed, 0u);
  EXPECT_FALSE(steady.tally->flaky());
  EXPECT_EQ(steady.repeat, 1u);
  EXPECT_EQ(r.results.at("ignored_case").verdict, Verdict::Ignored);
  EXPECT_FALSE(r.results.at("ignored_case").tally);

  // The totals count runs; the failures are each case's first failed run.
  EXPECT_EQ(r.summary.passed, 24u);
  EXPECT_EQ(r.summary.failed, 48u);
  EXPECT_EQ(r.summary.ignored, 1u);
  EXPECT_EQ(r.summary.repeat, 36u);
  ASSERT_EQ(r.summary.tallies.size(), 2u);
  EXPECT_EQ(r.summary.tallies[0].desc, &FLAKY);
  ASSERT_EQ(r.summary.failures.size(), 2u);
  EXPECT_EQ(r.summary.failures[0].repeat, 3u);
  EXPECT_EQ(r.summary.failures[1].desc, &STEADY);
}

// Passes, with a notice that questions the pass, and a baker a signal ended.
CaseOutcome passes_in_doubt() {
  case_notice("a plain notice");
  case_concern("a variation could not be applied");
  BakerUse use;
  use.status = SIGSEGV;
  current_case_report()->baker = use;
  return std::nullopt;
}

std::atomic<int> shaky_calls{0};
// Its first call cannot judge the baker, its second fails a check, the rest pass.
CaseOutcome fails_to_set_up_then_by_check() {
  const int call = ++shaky_calls;
  if (call == 1) fail("create dat_dir: mkdir /w: No space left on device", FailureKind::NotJudged);
  if (call == 2) fail("expected exit 0");
  return std::nullopt;
}

// --flaky-result pass: a flaky case passes, its failed runs tolerated, and is listed
// apart; one of whose runs could not judge the baker still fails. A pass a notice
// questions is listed as such, once or repeated, with the signal death the runner notes.
TEST(Runner, FlakyResultAndPassesInQuestion) {
  static constexpr CaseDescriptor FLAKY = make("flaky", fails_every_third_call);
  static constexpr CaseDescriptor SHAKY = make("shaky", fails_to_set_up_then_by_check);
  static constexpr CaseDescriptor DOUBTED = make("doubted", passes_in_doubt);
  const std::vector<std::string> concerns = {
      "a variation could not be applied",
      "the baker was killed by SIGSEGV (signal 11), not ended by an exit: the case passes, as a "
      "refusal may end so, but it may have crashed after its refusal"};
  struct Row {
    const char* name;
    std::vector<const CaseDescriptor*> cases;
    FlakyResult flaky_result;
    bool passed;
    std::vector<const CaseDescriptor*> failures;
    std::vector<const CaseDescriptor*> flaky_passes;
    std::size_t tolerated;
  };
  const Row rows[] = {
      {"flaky fails", {&FLAKY, &DOUBTED}, FlakyResult::Fail, false, {&FLAKY}, {}, 0},
      {"flaky passes", {&FLAKY, &DOUBTED}, FlakyResult::Pass, true, {}, {&FLAKY}, 2},
      {"a run that judged nothing", {&SHAKY}, FlakyResult::Pass, false, {&SHAKY}, {}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    flaky_calls = 0;
    shaky_calls = 0;
    RunSettings settings;
    settings.repeat = 6;
    settings.flaky_result = row.flaky_result;
    const Recording r = run(row.cases, settings);
    EXPECT_EQ(run_passed(r.summary), row.passed);
    EXPECT_EQ(r.summary.tolerated_failed_runs, row.tolerated);
    const auto descs = [](const std::vector<FailedCase>& failed) {
      std::vector<const CaseDescriptor*> out;
      for (const FailedCase& f : failed) out.push_back(f.desc);
      return out;
    };
    EXPECT_EQ(descs(r.summary.failures), row.failures);
    EXPECT_EQ(descs(r.summary.flaky_passes), row.flaky_passes);
    if (row.cases[0] == &FLAKY) {
      const CaseResult& flaky = r.results.at("flaky");
      EXPECT_EQ(flaky.verdict, row.passed ? Verdict::Ok : Verdict::Failed);
      EXPECT_EQ(flaky.message, "lost the race on call 3");  // shown for a pass too
      ASSERT_EQ(r.summary.questioned.size(), 1u);
      EXPECT_EQ(r.summary.questioned[0].desc, &DOUBTED);
      EXPECT_EQ(r.summary.questioned[0].concerns, concerns);
      EXPECT_EQ(concern_texts(r.results.at("doubted")), concerns);
    }
  }
  // Run once, the same.
  const Recording once = run({&DOUBTED}, RunSettings{});
  EXPECT_TRUE(run_passed(once.summary));
  ASSERT_EQ(once.summary.questioned.size(), 1u);
  EXPECT_EQ(once.summary.questioned[0].concerns, concerns);
  EXPECT_EQ(once.results.at("doubted").notices.size(), 3u);
}

// What the suite's memory holds, in bytes (VmRSS).
std::size_t resident_bytes() {
  const std::string status = read_text("/proc/self/status");
  const auto at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6)) * 1024;
}

// Each failure carries 256 KiB of message and a notice, as a loud baker's would.
CaseOutcome fails_loudly() {
  case_notice("the baker left processes running after it exited; they were stopped");
  fail(std::string(std::size_t{256} << 10, 'x'));
}

// What the progress line was shown, as (runs done, runs, fault bakes done, fault
// bakes, failed); and the most fault bakes done any of it showed.
std::mutex progress_mutex;
std::vector<std::tuple<std::size_t, std::size_t, std::uint64_t, std::uint64_t, std::size_t>> progress_shown;
std::atomic<std::uint64_t> progress_bakes_seen{0};
std::atomic<int> fault_check_calls{0};

// A fault check that has run 1 of its 4 bakes, waits until the progress line has shown
// that, and fails on its first call.
CaseOutcome checks_one_of_four_faults() {
  const int call = ++fault_check_calls;
  FaultProgress* progress = current_case_report()->fault_progress;
  progress->planned += 4;
  ++progress->done;
  const auto limit = std::chrono::steady_clock::now() + 5s;
  while (progress_bakes_seen < static_cast<std::uint64_t>(call) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(1ms);
  }
  if (call == 1) fail("not crash-safe");
  return std::nullopt;
}

TEST(Runner, ProgressCountsRunsFaultBakesAndFailuresWhileCasesRun) {
  static constexpr CaseDescriptor CHECKS = make("checks", checks_one_of_four_faults);
  progress_shown.clear();
  progress_bakes_seen = 0;
  fault_check_calls = 0;
  Recording r;
  std::vector<CaseResult> runs;
  Reporter reporter = repeat_recorder(r, runs);
  reporter.progress = [](const RunProgress& p) {
    EXPECT_TRUE(p.fault_check);
    const std::lock_guard lock(progress_mutex);
    progress_shown.emplace_back(p.runs_done, p.runs, p.fault_bakes_done, p.fault_bakes, p.failed);
    progress_bakes_seen = std::max<std::uint64_t>(progress_bakes_seen, p.fault_bakes_done);
  };
  Selection selection;
  selection.cases.push_back({&CHECKS, false});
  RunSettings settings;
  settings.repeat = 2;
  settings.check_faults = true;
  settings.progress_interval = 5ms;
  const SignalWatch signals;
  const RunSummary summary = run_selected(selection, settings, reporter, signals);
  EXPECT_EQ(summary.failed, 1u);

  const std::lock_guard lock(progress_mutex);
  ASSERT_FALSE(progress_shown.empty());
  // Shown as the first run starts, before anything has ended.
  EXPECT_EQ(std::get<0>(progress_shown.front()), 0u);
  EXPECT_EQ(std::get<1>(progress_shown.front()), 2u);
  EXPECT_EQ(std::get<4>(progress_shown.front()), 0u);
  using Shown = std::tuple<std::size_t, std::size_t, std::uint64_t, std::uint64_t, std::size_t>;
  auto shown = [](const Shown& row) {
    return std::find(progress_shown.begin(), progress_shown.end(), row) != progress_shown.end();
  };
  // Run 1 part way through its check; then run 2 part way, run 1 counted as failed
  // with the one bake it ran (a failed check runs no more).
  EXPECT_TRUE(shown({0, 2, 1, 4, 0})) << ::testing::PrintToString(progress_shown);
  EXPECT_TRUE(shown({1, 2, 2, 5, 1})) << ::testing::PrintToString(progress_shown);
}

TEST(Runner, RepeatHoldsNothingOfARunPastItsReport) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine: resident memory grows regardless";
#endif
  static constexpr CaseDescriptor LOUD = make("loud", fails_loudly);
  constexpr std::size_t RUNS = 400;  // 100 MiB of messages, were they held
  Recording r;
  std::vector<CaseResult> runs;
  Reporter reporter = repeat_recorder(r, runs);
  std::size_t before = 0;
  std::size_t after = 0;
  reporter.run_started = [&](std::size_t) { before = resident_bytes(); };
  reporter.repeat_finished = [&](const CaseDescriptor&, const CaseResult& result) {
    EXPECT_EQ(result.message.size(), std::size_t{256} << 10);
  };
  reporter.run_finished = [&](const RunSummary& summary) {
    after = resident_bytes();
    r.summary = summary;
  };
  Selection selection;
  selection.cases.push_back({&LOUD, false});
  RunSettings settings;
  settings.threads = 2;
  settings.repeat = RUNS;
  const SignalWatch signals;
  run_selected(selection, settings, reporter, signals);
  EXPECT_EQ(r.summary.failed, RUNS);
  ASSERT_GT(before, 0u);
  EXPECT_LT(after, before + (std::size_t{32} << 20)) << "before " << before << ", after " << after;
  const RunTally& tally = r.results.at("loud").tally.value();
  EXPECT_EQ(tally.later_failures.size(), REPEAT_FAILURES_LISTED);
  EXPECT_LE(tally.later_failures[0].message.size(), REPEAT_FAILURE_QUOTE.whole_max + 200);
}

}  // namespace
}  // namespace preflight
