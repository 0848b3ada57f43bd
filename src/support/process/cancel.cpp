#include "cancel.h"

#include <poll.h>

#include <cerrno>
#include <string>

#include "check.h"

namespace preflight {

namespace {
// Per thread, not global: each case thread sees only its own stop signal.
thread_local int current_cancel_fd = -1;
thread_local JobSlot* current_job_slot = nullptr;
}  // namespace

int case_cancel_fd() { return current_cancel_fd; }

void stop_if_cancelled(std::string_view context) {
  // A descriptor of -1 is skipped by poll: nothing can stop the case.
  pollfd cancel = {current_cancel_fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&cancel, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) fail_sys(context, "poll", "", errno);
  if (ready > 0) fail(std::string(context) + ": cancelled");
}

JobSlot* case_job_slot() { return current_job_slot; }

CaseCancelScope::CaseCancelScope(int fd, JobSlot* slot)
    : previous(current_cancel_fd), previous_slot(current_job_slot) {
  current_cancel_fd = fd;
  current_job_slot = slot;
}

CaseCancelScope::~CaseCancelScope() {
  current_cancel_fd = previous;
  current_job_slot = previous_slot;
}

}  // namespace preflight
