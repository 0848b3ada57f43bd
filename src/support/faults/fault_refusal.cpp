/*
 * Turns the keeper step that failed and its errno into the three texts a user sees: the call with
 * its error, the reason the step matters, and a remedy. The call's text is set before the switch,
 * so it is there whichever branch runs; the branches fill only the other two, and each remedy ends
 * with the same way out.
 */
#include "fault_refusal.h"

#include <cerrno>

#include "check.h"
#include "keeper_channel.h"

namespace preflight {

FaultRefusal fault_refusal(int step, int error) {
  FaultRefusal refusal;
  refusal.failure = std::string(keeper_step_call(step)) + ": " + describe_errno(error);
  const std::string without = "; or run without --check-faults, and no fault is checked";
  switch (step) {
    case STEP_NO_NEW_PRIVS:
      refusal.reason = "the filter that makes the faults is installed without privilege only in a process with "
                       "no_new_privs, which the kernel refused";
      refusal.remedy = "run the suite where prctl(PR_SET_NO_NEW_PRIVS) is allowed" + without;
      break;
    // Both steps share one remedy, but the reason turns on the errno: EBUSY means another
    // listener, ENOSYS or EINVAL a kernel without the feature, and any other value, EPERM for one,
    // is put down to a policy.
    case STEP_SECCOMP:
    case STEP_NOTIF_RECV:
      refusal.reason =
          error == EBUSY
              ? "a seccomp filter with a listener is already installed above this run, and the kernel allows one"
          : error == ENOSYS || error == EINVAL
              ? "this kernel has no seccomp user notification, which sends the baker's calls on files to the suite"
              : "a seccomp policy this run is under (a container's, a tracer's) denies installing the filter "
                "whose listener sends the baker's calls on files to the suite";
      refusal.remedy = "run the suite on Linux 5.0 or later with seccomp filters enabled, outside any policy "
                       "that denies seccomp()" + without;
      break;
    case STEP_PROCESS_VM_READV:
      refusal.reason = "the kernel does not let this user read a baker's memory, where a call names its path "
                       "(Yama's kernel.yama.ptrace_scope at 3, or a policy that denies process_vm_readv)";
      refusal.remedy = "set kernel.yama.ptrace_scope to 2 or less, or run as a user with CAP_SYS_PTRACE" + without;
      break;
    // Every step without a case of its own gets the text on passing the listener, so a new step
    // that fails for another reason needs its own case.
    default:
      refusal.reason = "the filter's listener could not be handed to the keeper that answers it";
      refusal.remedy = "run the suite where it can pass descriptors over a local socket" + without;
      break;
  }
  return refusal;
}

}  // namespace preflight
