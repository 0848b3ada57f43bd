// How the runner stops a case that waits on a child (time limit, interrupt).
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string_view>

namespace preflight {

// Job control of the child a case runs: the runner's stopper stops it with the suite
// (Ctrl-Z) and continues it with the suite (`fg`), through its keeper. The child
// runner sets `keeper` while the keeper is unreaped, under `mutex`, so the stopper never
// signals a pid that may name another process.
struct JobSlot {
  std::mutex mutex;
  pid_t keeper = -1;
  bool stopped = false;  // the suite is stopped: a child started now is stopped at once
};

// A descriptor that becomes readable when the case running on this thread must stop,
// or -1 when nothing can stop it. A child run polls it beside the child's pipes.
int case_cancel_fd();

// Fails the case with "CONTEXT: cancelled" when case_cancel_fd() has become readable;
// nothing otherwise, nor when nothing can stop the case. A poll that does not wait:
// cheap enough between any two steps of a case, so that a time limit or a signal
// stops the case at the next step, not only while a child runs.
void stop_if_cancelled(std::string_view context);

// The job slot of the case running on this thread, or null.
JobSlot* case_job_slot();

// Sets case_cancel_fd() and case_job_slot() for the current thread while it lives. The
// runner makes one on each case's thread; the descriptor and slot stay the runner's.
struct CaseCancelScope {
  explicit CaseCancelScope(int fd, JobSlot* slot = nullptr);
  ~CaseCancelScope();
  CaseCancelScope(const CaseCancelScope&) = delete;
  CaseCancelScope& operator=(const CaseCancelScope&) = delete;

  int previous;
  JobSlot* previous_slot;
};

}  // namespace preflight
