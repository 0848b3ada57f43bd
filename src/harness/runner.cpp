#include "runner.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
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

using Clock = std::chrono::steady_clock;

// Makes an eventfd readable, once or again; it is never drained.
void raise_event(int fd) {
  const std::uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void drain_event(int fd) {
  std::uint64_t count = 0;
  while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

// SIGINT, SIGTERM and SIGHUP (a closed terminal, a cancelled CI job) blocked on the
// calling thread, so the case threads it starts inherit the mask and the signals queue
// for the signalfd; the old mask comes back on destruction.
struct InterruptWatch {
  sigset_t old_mask{};
  int fd = -1;

  InterruptWatch() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    if (int err = pthread_sigmask(SIG_BLOCK, &stop, &old_mask); err != 0) {
      fail_sys("run cases", "pthread_sigmask", "", err);
    }
    // SFD_CLOEXEC: a baker started by a case must not inherit it.
    fd = ::signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
      fail_sys("run cases", "signalfd", "", err);
    }
  }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
  ~InterruptWatch() {
    // A second signal, still queued, would otherwise be delivered once unblocked and
    // end the process before it can exit with the status of the first.
    while (take() != 0) {
    }
    ::close(fd);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  }

  // The signal number read, or 0.
  int take() const {
    signalfd_siginfo info{};
    ssize_t n;
    do {
      n = ::read(fd, &info, sizeof info);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
  }
};

struct RunningCase {
  std::size_t position;
  const CaseDescriptor* desc;
  // Readable when the case must stop; the child runner watches it through
  // case_cancel_fd(). EFD_CLOEXEC: a baker started by the other case must not inherit it.
  UniqueFd cancel{::eventfd(0, EFD_CLOEXEC)};
  Clock::time_point started = Clock::now();
  bool noticed = false;
  bool timed_out = false;
  int interrupted_by = 0;

  // Written by the case's thread before it sets `done`; read after join().
  CaseOutcome outcome;
  CaseReport report;
  std::chrono::duration<double> time{};
  std::atomic<bool> done{false};
  std::thread thread;
};

// Calls the case's function, turning whatever leaves it into an outcome.
CaseOutcome call_case(const CaseDescriptor& desc) {
  try {
    return desc.run();
  } catch (const CheckFailure& e) {  // the normal failure; what() would stop at a NUL
    return e.message();
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("the case threw something that is not a std::exception");
  }
}

void case_thread(RunningCase& rc, int completion_fd) {
  {
    CaseCancelScope scope(rc.cancel.fd);
    CaseReportScope report(rc.report);
    rc.outcome = call_case(*rc.desc);
    // From the moment the time limit counts from.
    rc.time = Clock::now() - rc.started;
  }
  rc.done.store(true, std::memory_order_release);
  raise_event(completion_fd);
}

std::string seconds_text(std::chrono::duration<double> time) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%gs", time.count());
  return buffer;
}

std::string signal_text(int signo) {
  const char* abbrev = sigabbrev_np(signo);
  return (abbrev != nullptr ? "SIG" + std::string(abbrev) : "signal") + " (signal " +
         std::to_string(signo) + ")";
}

// The verdict of a case whose thread has ended.
CaseResult finish(RunningCase& rc, const RunSettings& settings) {
  CaseResult result;
  if (rc.timed_out) {
    result.verdict = Verdict::TimedOut;
    result.message = "time limit exceeded: still running after " + seconds_text(*settings.timeout);
    if (rc.outcome) result.message += "\n" + *rc.outcome;
  } else if (rc.interrupted_by != 0) {
    result.verdict = Verdict::Failed;
    result.message = "interrupted by " + signal_text(rc.interrupted_by) + " before it finished";
    if (rc.outcome) result.message += "\n" + *rc.outcome;
  } else {
    result = judge(*rc.desc, rc.outcome);
  }
  result.time = rc.time;
  result.position = rc.position;
  take_case_report(result, rc.report, *rc.desc);
  return result;
}

// A case that could not be started fails with the reason; the others go on.
CaseResult start_failure(std::string message, std::size_t position) {
  CaseResult result;
  result.verdict = Verdict::Failed;
  result.message = std::move(message);
  result.position = position;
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
                        const Reporter& reporter) {
  // Both descriptors before the first case thread starts, so every thread inherits the mask.
  InterruptWatch interrupt;
  // Raised by each case thread as it ends. EFD_CLOEXEC: no baker may inherit it.
  UniqueFd completion{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  if (completion.fd < 0) fail_sys("run cases", "eventfd", "", errno);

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
  std::vector<std::unique_ptr<RunningCase>> running;
  std::size_t next = 0;
  int interrupted_by = 0;

  for (;;) {
    while (interrupted_by == 0 && next < selection.cases.size() &&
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
      if (rc->cancel.fd < 0) {
        record(desc,
               start_failure(system_error_text("start case", "eventfd", "", errno), position));
        continue;
      }
      try {
        rc->thread = std::thread(case_thread, std::ref(*rc), completion.fd);
      } catch (const std::system_error& e) {
        record(desc, start_failure(std::string("start case: thread: ") + e.what(), position));
        continue;
      }
      running.push_back(std::move(rc));
    }
    if (running.empty() && (interrupted_by != 0 || next == selection.cases.size())) break;

    // Sleep until a case ends, a signal comes, or the nearest time limit or notice is due.
    std::optional<Clock::time_point> due;
    for (const auto& rc : running) {
      auto consider = [&](Clock::time_point t) { due = due ? std::min(*due, t) : t; };
      if (settings.timeout && !rc->timed_out) consider(rc->started + ticks(*settings.timeout));
      if (!rc->noticed) consider(rc->started + ticks(settings.long_running_notice));
    }
    timespec wait{};
    if (due) {
      const auto left = std::max(Clock::duration::zero(), *due - Clock::now());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      wait.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      wait.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    pollfd fds[2] = {{completion.fd, POLLIN, 0}, {interrupt.fd, POLLIN, 0}};
    if (::ppoll(fds, 2, due ? &wait : nullptr, nullptr) < 0) {
      if (errno == EINTR) continue;
      // Without a way to wait, stop the cases and give up once they have unwound.
      const int err = errno;
      for (auto& rc : running) raise_event(rc->cancel.fd);
      for (auto& rc : running) rc->thread.join();
      fail_sys("run cases", "ppoll", "", err);
    }

    if (fds[1].revents & POLLIN) {
      if (const int signo = interrupt.take(); signo != 0 && interrupted_by == 0) {
        interrupted_by = signo;
        for (auto& rc : running) {
          // A case whose outcome is already recorded keeps it, whether or not its
          // completion has been seen yet.
          if (rc->done.load(std::memory_order_acquire)) continue;
          rc->interrupted_by = signo;
          raise_event(rc->cancel.fd);
        }
      }
    }
    if (fds[0].revents & POLLIN) drain_event(completion.fd);

    for (auto it = running.begin(); it != running.end();) {
      RunningCase& rc = **it;
      if (!rc.done.load(std::memory_order_acquire)) {
        ++it;
        continue;
      }
      rc.thread.join();
      record(*rc.desc, finish(rc, settings));
      it = running.erase(it);
    }

    const auto now = Clock::now();
    for (auto& rc : running) {
      if (settings.timeout && !rc->timed_out && now - rc->started >= ticks(*settings.timeout)) {
        rc->timed_out = true;
        raise_event(rc->cancel.fd);
      }
      if (!rc->noticed && now - rc->started >= ticks(settings.long_running_notice)) {
        rc->noticed = true;
        reporter.long_running(*rc->desc, settings.long_running_notice);
      }
    }
  }

  summary.time = Clock::now() - run_begin;
  summary.interrupted_by = interrupted_by;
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
        summary.failures.push_back({desc, result.message});
        break;
    }
  }
  reporter.run_finished(summary);
  return summary;
}

}  // namespace preflight
