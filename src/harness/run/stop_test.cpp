#include "stop.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace preflight {
namespace {

using namespace std::chrono_literals;

// Whether the entry's cancel descriptor becomes readable within `limit`.
bool cancelled_within(const StopEntry& entry, std::chrono::milliseconds limit) {
  pollfd fd{entry.cancel.fd, POLLIN, 0};
  return ::poll(&fd, 1, static_cast<int>(limit.count())) == 1;
}

bool blocked(int signo) {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, signo) == 1;
}

TEST(Stopper, AnInterruptTakesTheRunningCasesOnlyAndRefusesNewOnes) {
  const SignalWatch signals;
  Stopper stopper(signals);
  StopEntry finished, running, late;
  ASSERT_EQ(stopper.add(finished), 0);
  ASSERT_EQ(stopper.add(running), 0);
  ASSERT_EQ(claim_finished(finished, StopClock::now()), CaseEnd::Finished);

  stopper.interrupt(SIGTERM);
  stopper.interrupt(SIGINT);  // a second signal changes nothing

  EXPECT_EQ(stopper.interrupted_by(), SIGTERM);
  EXPECT_EQ(finished.end.load(), CaseEnd::Finished);
  EXPECT_FALSE(cancelled_within(finished, 0ms));
  EXPECT_EQ(running.end.load(), CaseEnd::Interrupted);
  EXPECT_TRUE(cancelled_within(running, 0ms));
  // The case's thread, ending afterwards, learns it lost.
  EXPECT_EQ(claim_finished(running, StopClock::now()), CaseEnd::Interrupted);
  EXPECT_EQ(stopper.add(late), SIGTERM);
  EXPECT_FALSE(cancelled_within(late, 0ms));
  stopper.remove(finished);
  stopper.remove(running);
}

TEST(Stopper, TimesOutOnlyWhatIsStillRunningAtItsDeadline) {
  const SignalWatch signals;
  Stopper stopper(signals);
  // Registered first with a far deadline, so the thread sleeps on that one; the
  // others' nearer deadlines must wake it.
  StopEntry far, finished_in_time, overdue, slow_to_claim, overran;
  far.deadline = StopClock::now() + 60s;
  ASSERT_EQ(stopper.add(far), 0);
  const auto soon = StopClock::now() + 200ms;
  for (StopEntry* entry : {&finished_in_time, &overdue, &slow_to_claim, &overran}) {
    entry->deadline = soon;
    ASSERT_EQ(stopper.add(*entry), 0);
  }
  EXPECT_EQ(claim_finished(finished_in_time, StopClock::now()), CaseEnd::Finished);

  EXPECT_TRUE(cancelled_within(overdue, 5000ms));
  EXPECT_EQ(overdue.end.load(), CaseEnd::TimedOut);
  // Both were timed out along with `overdue`; one's function had returned before the
  // deadline, its thread only claims late: finished in time, not timed out.
  EXPECT_TRUE(cancelled_within(slow_to_claim, 1000ms));
  EXPECT_EQ(claim_finished(slow_to_claim, soon - 1ms), CaseEnd::Finished);
  EXPECT_EQ(slow_to_claim.end.load(), CaseEnd::Finished);
  EXPECT_TRUE(cancelled_within(overran, 1000ms));
  EXPECT_EQ(claim_finished(overran, soon + 1ms), CaseEnd::TimedOut);

  EXPECT_FALSE(cancelled_within(finished_in_time, 100ms));
  EXPECT_EQ(finished_in_time.end.load(), CaseEnd::Finished);
  EXPECT_EQ(far.end.load(), CaseEnd::Running);
  EXPECT_EQ(stopper.interrupted_by(), 0);
  for (StopEntry* entry : {&far, &finished_in_time, &overdue, &slow_to_claim, &overran}) {
    stopper.remove(*entry);
  }
}

// Job control without stopping the test process itself: while stopped, no deadline
// runs out, however long ago it was due; continued, each deadline has moved by the time
// stopped, and a case registered meanwhile is marked stopped too.
TEST(Stopper, NoDeadlineRunsOutWhileStopped) {
  const SignalWatch signals;
  Stopper stopper(signals);
  StopEntry entry, late;
  entry.deadline = StopClock::now() + 200ms;
  ASSERT_EQ(stopper.add(entry), 0);
  stopper.stop_jobs(false);
  EXPECT_TRUE(entry.jobs.stopped);
  ASSERT_EQ(stopper.add(late), 0);
  EXPECT_TRUE(late.jobs.stopped);
  EXPECT_FALSE(cancelled_within(entry, 400ms)) << "timed out while stopped";
  stopper.continue_jobs();
  EXPECT_FALSE(entry.jobs.stopped);
  EXPECT_FALSE(late.jobs.stopped);
  EXPECT_GE(StopClock::duration(entry.paused.load()), 400ms);
  // Its 200 ms had not run out at the stop, so about that much is left.
  EXPECT_FALSE(cancelled_within(entry, 50ms));
  EXPECT_TRUE(cancelled_within(entry, 2000ms));
  EXPECT_EQ(entry.end.load(), CaseEnd::TimedOut);
  stopper.remove(entry);
  stopper.remove(late);
}

TEST(Stopper, ASignalToTheProcessInterruptsTheRun) {
  const SignalWatch signals;
  Stopper stopper(signals);
  StopEntry entry;
  ASSERT_EQ(stopper.add(entry), 0);
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  EXPECT_TRUE(cancelled_within(entry, 5000ms));
  EXPECT_EQ(stopper.interrupted_by(), SIGHUP);
  EXPECT_EQ(entry.end.load(), CaseEnd::Interrupted);
  stopper.remove(entry);
}

TEST(SignalWatch, LeavesOutASignalIgnoredAtStart) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &old), 0);
  {
    const SignalWatch signals;
    EXPECT_FALSE(sigismember(&signals.handled, SIGHUP));
    EXPECT_TRUE(sigismember(&signals.handled, SIGTERM));
    EXPECT_TRUE(sigismember(&signals.handled, SIGINT));
    EXPECT_FALSE(blocked(SIGHUP));
    // Discarded by the kernel, as the parent asked: nothing to take.
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    EXPECT_EQ(signals.take(), 0);
  }
  ASSERT_EQ(::sigaction(SIGHUP, &old, nullptr), 0);
}

// A signal that nobody takes any more (it came as the last report was written) is
// dropped when the watch ends; unblocked, it would end this test process.
TEST(SignalWatch, DropsWhatIsStillQueuedAndRestoresTheMask) {
  {
    const SignalWatch signals;
    EXPECT_TRUE(blocked(SIGTERM));
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  }
  EXPECT_FALSE(blocked(SIGTERM));
  EXPECT_FALSE(blocked(SIGINT));
  EXPECT_FALSE(blocked(SIGHUP));
}

}  // namespace
}  // namespace preflight
