#include "stop.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "check.h"
#include "spawn_child.h"

namespace preflight {

namespace {

// The claim, then the cancel; nothing when the case was claimed already.
void stop_case(StopEntry& entry, CaseEnd why) {
  CaseEnd expected = CaseEnd::Running;
  if (entry.end.compare_exchange_strong(expected, why)) raise_event(entry.cancel.fd);
}

// When the case's time runs out, the time the suite was stopped not counted.
StopClock::time_point due_at(const StopEntry& entry) {
  return *entry.deadline + StopClock::duration(entry.paused.load());
}

timespec time_left(StopClock::time_point until) {
  const auto left = std::max(StopClock::duration::zero(), until - StopClock::now());
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// The stopper's thread: waits for a signal, a wake-up or the nearest deadline, and
// acts on each; never blocks on anything else.
void watch(Stopper& stopper) {
  for (;;) {
    std::optional<StopClock::time_point> due;
    {
      const std::lock_guard lock(stopper.mutex);
      if (stopper.quit) break;
      const auto now = StopClock::now();
      // While stopped by job control no time runs out: once continued, this thread may
      // look before it has taken the SIGCONT that moves the deadlines.
      for (StopEntry* entry : stopper.stopped_since ? std::vector<StopEntry*>{} : stopper.running) {
        if (!entry->deadline || entry->end.load() != CaseEnd::Running) continue;
        if (due_at(*entry) <= now) {
          stop_case(*entry, CaseEnd::TimedOut);
        } else {
          due = due ? std::min(*due, due_at(*entry)) : due_at(*entry);
        }
      }
    }
    pollfd fds[2] = {{stopper.signals.fd.fd, POLLIN, 0}, {stopper.wake.fd, POLLIN, 0}};
    timespec wait{};
    if (due) wait = time_left(*due);
    if (::ppoll(fds, 2, due ? &wait : nullptr, nullptr) < 0) {
      // With valid arguments only EINTR and ENOMEM are possible; both pass.
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (fds[1].revents & POLLIN) drain_event(stopper.wake.fd);
    // Each signal is read, so the descriptor does not stay readable; after the first,
    // they change nothing.
    if (fds[0].revents & POLLIN) {
      const int signo = stopper.signals.take();
      if (signo == SIGTSTP) {
        stopper.stop_jobs(true);
      } else if (signo == SIGCONT) {
        stopper.continue_jobs();
      } else if (signo != 0) {
        stopper.interrupt(signo);
      }
    }
  }
  // A signal queued before the runner saw the run end counts, however late this thread
  // got to run; job control no longer matters then.
  for (int signo; (signo = stopper.signals.take()) != 0;) {
    if (signo != SIGTSTP && signo != SIGCONT) stopper.interrupt(signo);
  }
}

}  // namespace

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

SignalWatch::SignalWatch() {
  sigemptyset(&handled);
  for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGTSTP}) {
    struct sigaction current {};
    if (::sigaction(signo, nullptr, &current) != 0) {
      fail_sys("run cases", "sigaction", std::string("SIG") + sigabbrev_np(signo), errno);
    }
    if (current.sa_handler != SIG_IGN) sigaddset(&handled, signo);
  }
  // Blocked, SIGCONT still continues the process; it is queued as well, to say so.
  if (sigismember(&handled, SIGTSTP) == 1) sigaddset(&handled, SIGCONT);
  if (int err = pthread_sigmask(SIG_BLOCK, &handled, &old_mask); err != 0) {
    fail_sys("run cases", "pthread_sigmask", "", err);
  }
  // SFD_CLOEXEC: a baker started by a case must not inherit it. SFD_NONBLOCK: take()
  // must not wait when another reader was first.
  fd.reset(::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd) {
    const int err = errno;
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    fail_sys("run cases", "signalfd", "", err);
  }
}

SignalWatch::~SignalWatch() {
  while (take() != 0) {
  }
  fd.reset();
  // Ignored across the unmask, which discards whatever came after the last take(): one
  // arriving there would otherwise get its default action and end the process. Their
  // dispositions are back once nothing of them can be pending.
  struct sigaction ignore {};
  sigemptyset(&ignore.sa_mask);
  ignore.sa_handler = SIG_IGN;
  struct sigaction before[NSIG] = {};
  for (int signo = 1; signo < NSIG; ++signo) {
    if (sigismember(&handled, signo) == 1) ::sigaction(signo, &ignore, &before[signo]);
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  for (int signo = 1; signo < NSIG; ++signo) {
    if (sigismember(&handled, signo) == 1) ::sigaction(signo, &before[signo], nullptr);
  }
}

int SignalWatch::take() const {
  signalfd_siginfo info{};
  ssize_t n;
  do {
    n = ::read(fd.fd, &info, sizeof info);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
}

StopEntry::StopEntry() : cancel(::eventfd(0, EFD_CLOEXEC)) {}

CaseEnd claim_finished(StopEntry& entry, StopClock::time_point ended_at) {
  CaseEnd expected = CaseEnd::Running;
  if (entry.end.compare_exchange_strong(expected, CaseEnd::Finished)) return CaseEnd::Finished;
  // The stopper never touches a case again once it has claimed it.
  if (expected == CaseEnd::TimedOut && entry.deadline && ended_at < due_at(entry)) {
    entry.end.store(CaseEnd::Finished);
    return CaseEnd::Finished;
  }
  return expected;
}

Stopper::Stopper(const SignalWatch& signals_)
    // EFD_CLOEXEC: no baker may inherit it.
    : signals(signals_), wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!wake) fail_sys("run cases", "eventfd", "", errno);
  try {
    thread = std::thread(watch, std::ref(*this));
  } catch (const std::system_error& e) {
    fail(std::string("run cases: thread: ") + e.what());
  }
}

Stopper::~Stopper() { stop(); }

void Stopper::stop() {
  if (!thread.joinable()) return;
  {
    const std::lock_guard lock(mutex);
    quit = true;
  }
  raise_event(wake.fd);
  thread.join();
}

int Stopper::add(StopEntry& entry) {
  {
    const std::lock_guard lock(mutex);
    if (const int signo = signal_taken.load(); signo != 0) return signo;
    running.push_back(&entry);
    if (stopped_since) set_stopped(entry.jobs, true);
  }
  // Its deadline may be nearer than the one the thread waits for.
  if (entry.deadline) raise_event(wake.fd);
  return 0;
}

void Stopper::remove(StopEntry& entry) {
  const std::lock_guard lock(mutex);
  std::erase(running, &entry);
}

void Stopper::interrupt(int signo) {
  const std::lock_guard lock(mutex);
  if (signal_taken.load() != 0) return;
  signal_taken.store(signo);
  for (StopEntry* entry : running) stop_case(*entry, CaseEnd::Interrupted);
}

void Stopper::stop_jobs(bool stop_self) {
  {
    const std::lock_guard lock(mutex);
    if (stopped_since) return;
    stopped_since = StopClock::now();
    for (StopEntry* entry : running) set_stopped(entry->jobs, true);
  }
  // SIGSTOP, which cannot be caught: SIGTSTP is blocked here. The shell sees the suite
  // stopped as for any job; SIGCONT continues it and is then taken from the watch.
  if (stop_self) ::kill(::getpid(), SIGSTOP);
}

void Stopper::continue_jobs() {
  const std::lock_guard lock(mutex);
  if (!stopped_since) return;
  const auto stopped_for = (StopClock::now() - *stopped_since).count();
  stopped_since.reset();
  for (StopEntry* entry : running) {
    entry->paused.fetch_add(stopped_for);
    set_stopped(entry->jobs, false);
  }
  // The deadlines run again, from where they were.
  raise_event(wake.fd);
}

}  // namespace preflight
