// Stopping a run apart from reporting it: a thread that only waits for the signals
// that end a run and for the time limits of the running cases, and raises the cases'
// cancel descriptors. It never writes a report, so a console that does not drain
// delays no stop.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cancel.h"
#include "unique_fd.h"

namespace preflight {

using StopClock = std::chrono::steady_clock;

// The signals that end a run: SIGINT, SIGTERM and SIGHUP (a closed terminal, a
// cancelled CI job), less those whose disposition was SIG_IGN when the watch began
// (`nohup`, a background job of a script): a blocked signal is queued even when
// ignored, so an ignored one is left out of the set, and the kernel keeps discarding it.
// The set is blocked on the calling thread, so every thread it starts afterwards (the
// stopper, the case threads) inherits the mask, and the signals queue for `fd`. On
// destruction the signals still queued are read and dropped, then the old mask is
// back: a signal that came once the run no longer watched for one (while the summary
// or a --junit file was written) must not end the process when it is unblocked.
// SIGTSTP (Ctrl-Z) and SIGCONT (`fg`) are watched too, for job control, unless SIGTSTP
// was ignored when the watch began (then both are left alone: Ctrl-Z does nothing, as
// the parent asked). Create it on the main thread before any other; throws
// CheckFailure when it cannot be set up.
struct SignalWatch {
  SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  ~SignalWatch();

  // The number of a signal that was queued, or 0 when none is.
  int take() const;

  sigset_t handled{};
  sigset_t old_mask{};
  UniqueFd fd;  // the signalfd: readable while a handled signal is queued
};

// How a running case ended, as far as its verdict goes. It changes from Running once,
// by compare-and-exchange, and whoever changes it decides: the case's thread claims
// Finished as soon as its function has returned (claim_finished); the stopper claims
// TimedOut or Interrupted before it raises the cancel descriptor. So a case whose
// outcome is recorded keeps it, whatever the stopper sees afterwards.
enum class CaseEnd { Running, Finished, TimedOut, Interrupted };

// What the stopper knows of a running case. Lives as long as the case is registered.
struct StopEntry {
  // Readable once the case must stop; the child runner watches it through
  // case_cancel_fd(). EFD_CLOEXEC: a baker started by the other case must not
  // inherit it. Invalid (-1) when eventfd failed.
  UniqueFd cancel;
  // When the case's time limit runs out, not counting the time the suite spent
  // stopped (`paused`); absent: no limit. Set before add().
  std::optional<StopClock::time_point> deadline;
  // How long the suite was stopped (Ctrl-Z) while the case ran: it moves the deadline.
  std::atomic<StopClock::rep> paused{0};
  // The child the case runs, for job control.
  JobSlot jobs;
  std::atomic<CaseEnd> end{CaseEnd::Running};

  StopEntry();
};

// Called by the case's thread once its function has returned, at `ended_at`; the end
// that decides the verdict. Finished, unless the stopper claimed the case first; but a
// case the stopper timed out after its function had already returned in time (its
// thread was slow to get here) is Finished all the same: the cancel came too late to
// touch it, and a verdict must depend only on the case.
CaseEnd claim_finished(StopEntry& entry, StopClock::time_point ended_at);

// Makes an eventfd readable, once or again.
void raise_event(int fd);
// Makes it unreadable again.
void drain_event(int fd);

// The stopper's thread and the set of running cases it watches. The runner registers
// a case before the case's thread starts and removes it after joining that thread.
// On the first signal taken from the watch, every registered case still Running is
// claimed Interrupted and cancelled, and nothing more can be registered; later signals
// change nothing. A case Running past its deadline is claimed TimedOut and cancelled.
// On SIGTSTP the children of the running cases are stopped (through their keepers),
// the deadlines stop running, and the suite stops itself; on SIGCONT the children
// continue and every deadline moves by the time the suite was stopped.
struct Stopper {
  // Starts the thread; throws CheckFailure when it cannot. `signals` must outlive it.
  explicit Stopper(const SignalWatch& signals);
  Stopper(const Stopper&) = delete;
  Stopper& operator=(const Stopper&) = delete;
  ~Stopper();

  // Stops watching and joins the thread, once the runner has seen the run end. A
  // signal queued by then still counts; later ones stay queued for the watch.
  void stop();

  // Registers `entry` and returns 0; or, when a signal has interrupted the run,
  // registers nothing and returns the signal's number. Under the one mutex, so a case
  // is either registered before the interrupt, and cancelled by it, or refused.
  int add(StopEntry& entry);
  void remove(StopEntry& entry);

  // The signal that interrupted the run, or 0.
  int interrupted_by() const { return signal_taken.load(); }

  // What the thread does with the first signal it takes; public for tests.
  void interrupt(int signo);
  // Job control: stops the running cases' children and the deadlines, then the process
  // itself (`stop_self`; false for tests); and the way back.
  void stop_jobs(bool stop_self);
  void continue_jobs();

  const SignalWatch& signals;
  // Raised to make the thread look again: a new deadline, or the end.
  UniqueFd wake;
  std::mutex mutex;  // guards `running` and `quit`
  std::vector<StopEntry*> running;
  bool quit = false;
  std::optional<StopClock::time_point> stopped_since;  // while stopped by job control
  std::atomic<int> signal_taken{0};
  std::thread thread;
};

}  // namespace preflight
