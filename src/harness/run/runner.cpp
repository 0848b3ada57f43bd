#include "runner.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cancel.h"
#include "case_report.h"
#include "check.h"
#include "evidence_result.h"
#include "excerpt.h"
#include "quote.h"
#include "report_bounds.h"
#include "unique_fd.h"

namespace preflight {

namespace {

using Clock = StopClock;

// What the case's function gave, and whether a failure judged the baker.
struct CaseEnding {
  CaseOutcome outcome;
  FailureKind kind = FailureKind::Verdict;
};

struct RunningCase {
  std::size_t position;
  std::size_t repeat = 0;  // the run's number under --repeat, from 1; 0 without it
  const CaseDescriptor* desc;
  StopEntry stop;
  Clock::time_point started;  // the time limit and the notice count from here
  std::chrono::system_clock::time_point started_at;  // the same moment, for reports
  bool noticed = false;
  FaultProgress fault_progress;  // the case's channel counts its fault bakes here

  // Written by the case's thread before it sets `done`; read after join().
  CaseEnding ending;
  CaseReport report;
  std::chrono::duration<double> time{};
  CaseEnd end = CaseEnd::Running;
  std::atomic<bool> done{false};
  std::thread thread;
};

// Calls the case's function, turning whatever leaves it into an outcome. An exception
// other than CheckFailure is a fault of the case itself, which judged nothing.
CaseEnding call_case(const CaseDescriptor& desc) {
  try {
    return {desc.run()};
  } catch (const CheckFailure& e) {  // the normal failure; what() would stop at a NUL
    return {e.message(), e.kind};
  } catch (const std::exception& e) {
    return {std::string(e.what()), FailureKind::NotJudged};
  } catch (...) {
    return {std::string("the case threw something that is not a std::exception"),
            FailureKind::NotJudged};
  }
}

void case_thread(RunningCase& rc, int completion_fd) {
  {
    CaseCancelScope scope(rc.stop.cancel.fd, &rc.stop.jobs);
    CaseReportScope report(rc.report);
    rc.ending = call_case(*rc.desc);
    const auto ended = Clock::now();
    rc.end = claim_finished(rc.stop, ended);
    rc.time = ended - rc.started;
  }
  rc.done.store(true, std::memory_order_release);
  raise_event(completion_fd);
}

std::string seconds_text(std::chrono::duration<double> time) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%gs", time.count());
  return buffer;
}

// The verdict of a case whose thread has ended. A time limit is a verdict against the
// baker; a signal stops the run, which judged nothing. A failure of the suite's own
// (NotJudged) counts as unjudged only while the case has no finished baker run: once
// the baker has ended, a file it left that cannot be read is the baker's doing.
CaseResult finish(RunningCase& rc, const RunSettings& settings, int interrupted_by,
                  std::chrono::system_clock::time_point run_started) {
  CaseResult result;
  const CaseOutcome& outcome = rc.ending.outcome;
  if (rc.end == CaseEnd::TimedOut) {
    result.verdict = Verdict::TimedOut;
    result.message = "time limit exceeded: still running after " + seconds_text(*settings.timeout);
    if (outcome) result.message += "\n" + *outcome;
  } else if (rc.end == CaseEnd::Interrupted) {
    result.verdict = Verdict::Failed;
    result.message = "interrupted by " + signal_text(interrupted_by) + " before it finished";
    if (outcome) result.message += "\n" + *outcome;
    result.judged = false;
    result.interrupted_by = interrupted_by;
  } else {
    result = judge(*rc.desc, outcome);
    const bool own_part_failed = rc.desc->expected_failure.kind == ExpectedFailure::No &&
                                 rc.ending.kind == FailureKind::NotJudged && !rc.report.baker;
    result.judged = !(result.verdict == Verdict::Failed && own_part_failed);
  }
  // A refusal may end by a signal and pass; a crash right after the right words looks
  // the same, so the case says how its baker ended.
  if (result.verdict == Verdict::Ok && rc.report.baker && WIFSIGNALED(rc.report.baker->status)) {
    rc.report.concerns.push_back(rc.report.notices.size());
    rc.report.notices.push_back("the baker was " + wait_status_text(rc.report.baker->status) +
                                ", not ended by an exit: the case passes, as a refusal may end "
                                "so, but it may have crashed after its refusal");
  }
  result.time = rc.time;
  result.position = rc.position;
  result.started_at = rc.started_at;
  result.repeat = rc.repeat;
  if (result.verdict != Verdict::Ok && rc.report.sandbox != nullptr && !rc.report.baker_path.empty()) {
    rc.report.notices.push_back(sandbox_notice(*rc.report.sandbox));
    for (const WallSign* sign : rc.report.walls_met) rc.report.notices.push_back(wall_notice(*sign));
  }
  take_case_report(result, rc.report, *rc.desc, run_started);
  return result;
}

// A case that could not be started fails with the reason, unjudged; the others go on.
CaseResult start_failure(std::string message, std::size_t position, int interrupted_by = 0) {
  CaseResult result;
  result.verdict = Verdict::Failed;
  result.message = std::move(message);
  result.position = position;
  result.judged = false;
  result.interrupted_by = interrupted_by;
  return result;
}

Clock::duration ticks(std::chrono::duration<double> d) {
  return std::chrono::duration_cast<Clock::duration>(d);
}

bool failed(const CaseResult& result) {
  return result.verdict == Verdict::Failed || result.verdict == Verdict::TimedOut;
}

// A repeated case from its first run's report to its tally's: counts, the first failed
// run whole, and what is bounded (report.h), never a list of its runs.
struct Tallying {
  RunTally tally;
  std::shared_ptr<KeepClaim> claim;  // shared with its runs' keep requests
  std::optional<CaseResult> first_failed;
  // The kept run's evidence, as its result names it.
  std::string kept_dir;
  std::vector<KeptFile> kept_files;
  bool kept_failed = false;
  std::chrono::duration<double> time{};
  std::optional<std::chrono::system_clock::time_point> first_started_at;
  std::string baker_path;
  // Distinct notices, in the order they first came, with how many runs gave each and
  // whether it questions a pass (case_concern).
  struct Notice {
    std::string text;
    std::size_t runs = 0;
    bool concern = false;
  };
  std::vector<Notice> notices;
  std::size_t notices_left_out = 0;
  bool reported = false;
};

void count_run(Tallying& t, const CaseResult& result) {
  RunTally& tally = t.tally;
  ++tally.ran;
  t.time += result.time;
  if (!t.first_started_at && result.started_at) t.first_started_at = result.started_at;
  if (t.baker_path.empty()) t.baker_path = result.baker_path;
  for (std::size_t i = 0; i < result.notices.size(); ++i) {
    const std::string& notice = result.notices[i];
    const bool concern = std::find(result.concerns.begin(), result.concerns.end(), i) != result.concerns.end();
    auto same = std::find_if(t.notices.begin(), t.notices.end(),
                             [&](const Tallying::Notice& seen) { return seen.text == notice; });
    if (same != t.notices.end()) {
      ++same->runs;
      same->concern = same->concern || concern;
    } else if (t.notices.size() < REPEAT_NOTICES_KEPT) {
      t.notices.push_back({notice, 1, concern});
    } else {
      ++t.notices_left_out;
    }
  }
  // The claim lets at most one passing run and then one failed run keep evidence: the
  // failed run's, once there is one, is what the folder holds.
  if (!result.kept_dir.empty() && (failed(result) || !t.kept_failed)) {
    tally.kept_run = result.repeat;
    t.kept_dir = result.kept_dir;
    t.kept_files = result.kept_files;
    t.kept_failed = failed(result);
  }
  if (!failed(result)) {
    ++tally.passed;
    return;
  }
  if (result.judged) {
    ++tally.failed;
  } else {
    ++tally.not_judged;
  }
  if (!t.first_failed) {
    tally.first_failed_run = result.repeat;
    tally.first_failed_verdict = result.verdict;
    t.first_failed = result;
  } else if (tally.later_failures.size() < REPEAT_FAILURES_LISTED) {
    tally.later_failures.push_back({result.repeat, result.verdict, result.judged,
                                    result.interrupted_by,
                                    quoted_text(result.message, "", REPEAT_FAILURE_QUOTE),
                                    status_words(result)});
  } else {
    ++tally.later_failures_left_out;
  }
}

// Whether a case with `tally` passes: every run passed, or, under FlakyResult::Pass, it
// is flaky and each of its failed runs judged the baker.
bool tally_passes(const RunTally& tally, FlakyResult flaky_result) {
  if (tally.failed == 0 && tally.not_judged == 0) return true;
  return flaky_result == FlakyResult::Pass && tally.flaky() && tally.not_judged == 0;
}

// The case's result for case_finished: its first failed run's (or a pass), with the
// time of all its runs, their notices counted, the kept run's evidence and the tally. A
// flaky case that passes keeps its first failed run's message, as Ok.
CaseResult tallied(const Tallying& t, std::size_t position, FlakyResult flaky_result) {
  CaseResult result;
  if (t.first_failed) {
    result = *t.first_failed;
    if (tally_passes(t.tally, flaky_result)) {
      result.verdict = Verdict::Ok;
      result.judged = true;
    }
  } else {
    result.started_at = t.first_started_at;
    result.baker_path = t.baker_path;
  }
  result.position = position;
  result.time = t.time;
  result.notices.clear();
  result.concerns.clear();
  for (const Tallying::Notice& notice : t.notices) {
    if (notice.concern) result.concerns.push_back(result.notices.size());
    result.notices.push_back(notice.runs == t.tally.ran
                                 ? notice.text
                                 : notice.text + " (in " + std::to_string(notice.runs) + " of " +
                                       std::to_string(t.tally.ran) + " runs)");
  }
  if (t.notices_left_out > 0) {
    result.notices.push_back(std::to_string(t.notices_left_out) +
                             " more notices of other kinds were given by the runs and are not "
                             "listed here: see each run's report");
  }
  result.kept_dir = t.kept_dir;
  result.kept_files = t.kept_files;
  result.tally = t.tally;
  return result;
}

// A failed case (or run) as the closing lines show it.
FailedCase failed_case(const CaseDescriptor& desc, const CaseResult& result, std::size_t run) {
  return {&desc, result.message, status_words(result), run, result.workspaces, result.started_at, result.time};
}

}  // namespace

CaseResult judge(const CaseDescriptor& desc, const CaseOutcome& outcome) {
  CaseResult result;
  const ExpectedFailure& expected = desc.expected_failure;
  if (expected.kind == ExpectedFailure::No) {
    if (outcome) {
      result.verdict = Verdict::Failed;
      result.message = *outcome;
    }
    return result;
  }
  if (!outcome) {
    result.verdict = Verdict::Failed;
    result.message = "note: test did not fail as expected";
    return result;
  }
  const std::string_view text =
      expected.kind == ExpectedFailure::YesWithText && expected.text != nullptr ? expected.text
                                                                                : "";
  if (outcome->find(text) == std::string::npos) {
    result.verdict = Verdict::Failed;
    result.message = "failure message did not contain expected string\n      failure message: `" +
                     quoted(*outcome) + "`,\n expected substring: `" +
                     quoted(text) + "`";
  }
  return result;
}

RunSummary run_selected(const Selection& selection, const RunSettings& settings,
                        const Reporter& reporter, const SignalWatch& signals) {
  // Raised by each case thread as it ends. EFD_CLOEXEC: no baker may inherit it.
  UniqueFd completion{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  if (completion.fd < 0) fail_sys("run cases", "eventfd", "", errno);
  // Declared before the stopper, so it goes after the stopper's thread has ended.
  std::vector<std::unique_ptr<RunningCase>> running;
  Stopper stopper(signals);

  RunSummary summary;
  summary.filtered_out = selection.filtered_out;
  summary.started_at = std::chrono::system_clock::now();
  const auto run_begin = Clock::now();
  const std::size_t threads = std::max<std::size_t>(settings.threads, 1);

  // What the progress line shows (Reporter::progress), kept as cases and runs end.
  RunProgress progress;
  progress.fault_check = settings.check_faults;
  auto next_progress = Clock::now();

  std::vector<std::pair<const CaseDescriptor*, CaseResult>> results;
  auto record = [&](const CaseDescriptor& desc, CaseResult result) {
    if (failed(result)) ++progress.failed;
    reporter.case_finished(desc, result);
    results.emplace_back(&desc, std::move(result));
  };

  // Under --repeat: one tally per case, and each run reported and then only counted.
  const std::size_t repeat = settings.repeat;
  std::vector<Tallying> tallies(repeat > 0 ? selection.cases.size() : 0);
  for (Tallying& t : tallies) {
    t.tally.runs = repeat;
    if (settings.artifacts_dir) t.claim = std::make_shared<KeepClaim>();
  }
  auto report_tally = [&](std::size_t position) {
    Tallying& t = tallies[position];
    t.reported = true;
    reporter.case_finished(*selection.cases[position].desc, tallied(t, position, settings.flaky_result));
  };
  auto record_run = [&](const CaseDescriptor& desc, const CaseResult& result) {
    ++progress.runs_done;
    if (failed(result)) ++progress.failed;
    if (reporter.repeat_finished) reporter.repeat_finished(desc, result);
    if (failed(result)) {
      ++summary.failed;
    } else {
      ++summary.passed;
    }
    Tallying& t = tallies[result.position];
    count_run(t, result);
    if (t.tally.ran == repeat) report_tally(result.position);
  };

  reporter.run_started(selection.cases.size());
  // Each case once, or each case `repeat` times: run 1 of every case, then run 2...
  const std::size_t cases = selection.cases.size();
  const std::size_t jobs = repeat > 0 ? cases * repeat : cases;
  std::size_t next = 0;
  if (repeat > 0) {
    for (const SelectedCase& selected : selection.cases) progress.runs += selected.ignored ? 0 : repeat;
  }

  for (;;) {
    while (stopper.interrupted_by() == 0 && next < jobs &&
           (selection.cases[next % cases].ignored || running.size() < threads)) {
      const SelectedCase& selected = selection.cases[next % cases];
      const std::size_t position = next % cases;
      const std::size_t run = repeat > 0 ? next / cases + 1 : 0;
      ++next;
      // An ignored case is reported once, however many runs the others get.
      if (selected.ignored && run > 1) continue;
      const CaseDescriptor& desc = *selected.desc;
      if (run > 0 && !selected.ignored) {
        if (reporter.repeat_started) reporter.repeat_started(desc, run);
      } else {
        reporter.case_started(desc);
      }
      // A run that ends before it starts is reported as a run of its own.
      auto record_start_failure = [&](CaseResult result) {
        result.repeat = run;
        if (run > 0) {
          record_run(desc, result);
        } else {
          record(desc, std::move(result));
        }
      };
      if (selected.ignored) {
        CaseResult result;
        result.verdict = Verdict::Ignored;
        result.message = desc.ignore_reason != nullptr ? desc.ignore_reason : "";
        result.position = position;
        record(desc, std::move(result));
        continue;
      }
      auto rc = std::make_unique<RunningCase>();
      rc->position = position;
      rc->repeat = run;
      rc->desc = &desc;
      rc->report.keep = keep_request(settings, desc);
      if (rc->report.keep && run > 0) {
        rc->report.keep->claim = tallies[position].claim;
        rc->report.keep->run = run;
      }
      rc->report.check_reproducible = settings.check_reproducible;
      rc->report.check_faults = settings.check_faults;
      rc->report.fault_points = settings.fault_points;
      rc->report.fault_progress = &rc->fault_progress;
      rc->report.withheld_variables = settings.withheld_variables;
      if (settings.sandbox) rc->report.sandbox = &*settings.sandbox;
      rc->report.baker_file = settings.baker_file;
      if (!rc->stop.cancel) {
        record_start_failure(
            start_failure(system_error_text("start case", "eventfd", "", errno), position));
        continue;
      }
      // From here, not from before the announcement above: a console that holds the
      // runner must not use up a case's time.
      rc->started = Clock::now();
      rc->started_at = std::chrono::system_clock::now();
      if (settings.timeout) rc->stop.deadline = rc->started + ticks(*settings.timeout);
      if (const int signo = stopper.add(rc->stop); signo != 0) {
        // The signal came while the case was being announced.
        record_start_failure(start_failure(
            "interrupted by " + signal_text(signo) + " before it started", position, signo));
        continue;
      }
      try {
        rc->thread = std::thread(case_thread, std::ref(*rc), completion.fd);
      } catch (const std::system_error& e) {
        stopper.remove(rc->stop);
        record_start_failure(
            start_failure(std::string("start case: thread: ") + e.what(), position));
        continue;
      }
      running.push_back(std::move(rc));
    }
    if (running.empty() && (stopper.interrupted_by() != 0 || next == jobs)) {
      break;
    }
    if (reporter.progress && Clock::now() >= next_progress) {
      // The bakes of the cases that ended are in `progress`; a case that failed part way
      // counts only those it ran.
      RunProgress now = progress;
      for (const auto& rc : running) {
        // Done first: the bakes it counts were planned before them, so the line never
        // shows more done than planned.
        now.fault_bakes_done += rc->fault_progress.done.load(std::memory_order_acquire);
        now.fault_bakes += rc->fault_progress.planned.load(std::memory_order_acquire);
      }
      now.elapsed = Clock::now() - run_begin;
      reporter.progress(now);
      next_progress = Clock::now() + ticks(settings.progress_interval);
    }

    // Sleep until a case ends, the nearest notice is due or the progress line is; the
    // stopper sees to the rest.
    std::optional<Clock::time_point> due;
    for (const auto& rc : running) {
      const auto at = rc->started + ticks(settings.long_running_notice);
      if (!rc->noticed) due = due ? std::min(*due, at) : at;
    }
    if (reporter.progress) due = due ? std::min(*due, next_progress) : next_progress;
    timespec wait{};
    if (due) {
      const auto left = std::max(Clock::duration::zero(), *due - Clock::now());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      wait.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      wait.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    pollfd ended = {completion.fd, POLLIN, 0};
    if (::ppoll(&ended, 1, due ? &wait : nullptr, nullptr) < 0) {
      if (errno == EINTR) continue;
      // Without a way to wait, stop the cases and give up once they have unwound.
      const int err = errno;
      for (auto& rc : running) raise_event(rc->stop.cancel.fd);
      for (auto& rc : running) rc->thread.join();
      fail_sys("run cases", "ppoll", "", err);
    }
    if (ended.revents & POLLIN) drain_event(completion.fd);

    for (auto it = running.begin(); it != running.end();) {
      RunningCase& rc = **it;
      if (!rc.done.load(std::memory_order_acquire)) {
        ++it;
        continue;
      }
      rc.thread.join();
      stopper.remove(rc.stop);
      summary.stopped_processes += rc.report.stopped_processes;
      progress.fault_bakes += rc.fault_progress.done.load(std::memory_order_relaxed);
      progress.fault_bakes_done += rc.fault_progress.done.load(std::memory_order_relaxed);
      if (rc.repeat > 0) {
        CaseResult result;
        {
          // A later failed run may have replaced this run's evidence: then it is not its
          // own any more. Held while result.json is written, so none replaces it meanwhile.
          const std::shared_ptr<KeepClaim>& claim = tallies[rc.position].claim;
          std::unique_lock<std::mutex> lock;
          if (claim) lock = std::unique_lock(claim->mutex);
          if (claim && rc.report.kept && claim->run != rc.repeat) rc.report.kept.reset();
          result = finish(rc, settings, stopper.interrupted_by(), summary.started_at);
        }
        record_run(*rc.desc, result);
      } else {
        record(*rc.desc, finish(rc, settings, stopper.interrupted_by(), summary.started_at));
      }
      it = running.erase(it);
    }

    const auto now = Clock::now();
    for (auto& rc : running) {
      if (!rc->noticed && now - rc->started >= ticks(settings.long_running_notice)) {
        rc->noticed = true;
        reporter.long_running(*rc->desc, settings.long_running_notice);
      }
    }
  }

  // Every case has been reported: a signal from now on interrupts nothing, and stays
  // queued for the watch's owner.
  stopper.stop();
  summary.interrupted_by = stopper.interrupted_by();
  // The cases a signal cut short: their tallies so far.
  for (std::size_t position = 0; position < tallies.size(); ++position) {
    if (tallies[position].tally.ran > 0 && !tallies[position].reported) report_tally(position);
  }
  summary.time = Clock::now() - run_begin;
  std::sort(results.begin(), results.end(),
            [](const auto& a, const auto& b) { return a.second.position < b.second.position; });
  for (const auto& [desc, result] : results) {
    switch (result.verdict) {
      case Verdict::Ok:
        ++summary.passed;
        if (auto concerns = concern_texts(result); !concerns.empty()) {
          summary.questioned.push_back({desc, std::move(concerns)});
        }
        break;
      case Verdict::Ignored:
        ++summary.ignored;
        break;
      case Verdict::Failed:
      case Verdict::TimedOut:
        ++summary.failed;
        summary.failures.push_back(failed_case(*desc, result, 0));
        break;
    }
  }
  if (repeat > 0) {
    summary.repeat = repeat;
    for (std::size_t position = 0; position < tallies.size(); ++position) {
      const Tallying& t = tallies[position];
      if (t.tally.ran == 0) continue;
      const CaseDescriptor* desc = selection.cases[position].desc;
      summary.tallies.push_back({desc, t.tally});
      const CaseResult case_result = tallied(t, position, settings.flaky_result);
      const bool passes = tally_passes(t.tally, settings.flaky_result);
      if (t.first_failed) {
        FailedCase failure = failed_case(*desc, *t.first_failed, t.tally.first_failed_run);
        if (passes) {
          summary.tolerated_failed_runs += t.tally.failed;
          summary.flaky_passes.push_back(std::move(failure));
        } else {
          summary.failures.push_back(std::move(failure));
        }
      }
      if (auto concerns = concern_texts(case_result); passes && !concerns.empty()) {
        summary.questioned.push_back({desc, std::move(concerns)});
      }
    }
  }
  reporter.run_finished(summary);
  return summary;
}

}  // namespace preflight
