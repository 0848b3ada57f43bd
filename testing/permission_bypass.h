// Running as root, the tests still need to see what an ordinary user sees: files and
// directories closed to their owner stay closed. The calling process keeps uid 0, so
// it still reaches a checkout closed to others wherever it was cloned, but loses the
// capabilities that let root ignore permission bits.
#pragma once

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace preflight {

// Takes CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH and CAP_FOWNER from the calling process
// for good: from its effective, permitted and inheritable sets, and from its bounding
// set, without which an exec by uid 0 would be given them back. Only system calls, so
// a forked child of a threaded process may call it before exec. False when any step
// failed (the process then lacks CAP_SETPCAP, or the kernel refused).
inline bool drop_permission_bypass() {
  const int caps[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};
  unsigned mask = 0;
  for (const int cap : caps) {
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
    mask |= 1u << cap;  // all three are below 32: the first word of the sets
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[0].effective &= ~mask;
  data[0].permitted &= ~mask;
  data[0].inheritable &= ~mask;
  return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace preflight
