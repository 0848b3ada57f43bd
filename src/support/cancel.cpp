#include "cancel.h"

namespace preflight {

namespace {
// Per thread, not global: each case thread sees only its own stop signal.
thread_local int current_cancel_fd = -1;
thread_local JobSlot* current_job_slot = nullptr;
}  // namespace

int case_cancel_fd() { return current_cancel_fd; }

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
