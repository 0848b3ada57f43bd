// How the runner stops a case that waits on a child (time limit, interrupt).
#pragma once

#include <string_view>

namespace preflight {

// A descriptor that becomes readable when the case running on this thread must stop,
// or -1 when nothing can stop it. A child run polls it beside the child's pipes.
int case_cancel_fd();

// Fails the case with "CONTEXT: cancelled" when case_cancel_fd() has become readable;
// nothing otherwise, nor when nothing can stop the case. A poll that does not wait:
// cheap enough between any two steps of a case, so that a time limit or a signal
// stops the case at the next step, not only while a child runs.
void stop_if_cancelled(std::string_view context);

// Sets case_cancel_fd() for the current thread while it lives. The runner makes one
// on each case's thread; the descriptor stays owned by the runner.
struct CaseCancelScope {
  explicit CaseCancelScope(int fd);
  ~CaseCancelScope();
  CaseCancelScope(const CaseCancelScope&) = delete;
  CaseCancelScope& operator=(const CaseCancelScope&) = delete;

  int previous;
};

}  // namespace preflight
