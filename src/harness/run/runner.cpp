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
#include <thread>
#include <vector>

#include "cancel.h"
#include "case_report.h"
#include "check.h"
#include "evidence_result.h"
#include "quote.h"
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
  const CaseDescriptor* desc;
  StopEntry stop;
  Clock::time_point started;  // the time limit and the notice count from here
  std::chrono::system_clock::time_point started_at;  // the same moment, for reports
  bool noticed = false;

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
    rc.report.notices.push_back("the baker was " + wait_status_text(rc.report.baker->status) +
                                ", not ended by an exit: the case passes, as a refusal may end "
                                "so, but it may have crashed after its refusal");
  }
  result.time = rc.time;
  result.position = rc.position;
  result.started_at = rc.started_at;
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

  std::vector<std::pair<const CaseDescriptor*, CaseResult>> results;
  auto record = [&](const CaseDescriptor& desc, CaseResult result) {
    reporter.case_finished(desc, result);
    results.emplace_back(&desc, std::move(result));
  };

  reporter.run_started(selection.cases.size());
  std::size_t next = 0;

  for (;;) {
    while (stopper.interrupted_by() == 0 && next < selection.cases.size() &&
           (selection.cases[next].ignored || running.size() < threads)) {
      const SelectedCase& selected = selection.cases[next];
      const std::size_t position = next++;
      const CaseDescriptor& desc = *selected.desc;
      reporter.case_started(desc);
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
      rc->desc = &desc;
      rc->report.keep = keep_request(settings, desc);
      if (settings.sandbox) rc->report.sandbox = &*settings.sandbox;
      if (!rc->stop.cancel) {
        record(desc,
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
        record(desc, start_failure("interrupted by " + signal_text(signo) + " before it started",
                                   position, signo));
        continue;
      }
      try {
        rc->thread = std::thread(case_thread, std::ref(*rc), completion.fd);
      } catch (const std::system_error& e) {
        stopper.remove(rc->stop);
        record(desc, start_failure(std::string("start case: thread: ") + e.what(), position));
        continue;
      }
      running.push_back(std::move(rc));
    }
    if (running.empty() && (stopper.interrupted_by() != 0 || next == selection.cases.size())) {
      break;
    }

    // Sleep until a case ends or the nearest notice is due; the stopper sees to the rest.
    std::optional<Clock::time_point> due;
    for (const auto& rc : running) {
      const auto at = rc->started + ticks(settings.long_running_notice);
      if (!rc->noticed) due = due ? std::min(*due, at) : at;
    }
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
      record(*rc.desc, finish(rc, settings, stopper.interrupted_by(), summary.started_at));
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
  summary.time = Clock::now() - run_begin;
  std::sort(results.begin(), results.end(),
            [](const auto& a, const auto& b) { return a.second.position < b.second.position; });
  for (const auto& [desc, result] : results) {
    switch (result.verdict) {
      case Verdict::Ok:
        ++summary.passed;
        break;
      case Verdict::Ignored:
        ++summary.ignored;
        break;
      case Verdict::Failed:
      case Verdict::TimedOut:
        ++summary.failed;
        summary.failures.push_back({desc, result.message, status_words(result)});
        break;
    }
  }
  reporter.run_finished(summary);
  return summary;
}

}  // namespace preflight
