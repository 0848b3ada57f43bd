#include "cancel.h"

namespace preflight {

namespace {
// Per thread, not global: each case thread sees only its own stop signal.
thread_local int current_cancel_fd = -1;
}  // namespace

int case_cancel_fd() { return current_cancel_fd; }

CaseCancelScope::CaseCancelScope(int fd) : previous(current_cancel_fd) { current_cancel_fd = fd; }

CaseCancelScope::~CaseCancelScope() { current_cancel_fd = previous; }

}  // namespace preflight
