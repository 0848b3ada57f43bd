// The keeper's side of a fault check's bake: a seccomp filter, installed in the
// program's child just before its exec, sends the calls that may change a file to the
// keeper (user notification), which decides from the baker's own view (its
// descriptors and working directory through /proc, its memory for a path) whether the
// call is on a file under out/, and then lets it go on, fails it with an errno, or
// kills the whole tree before it is made. A filter is inherited by every process and
// thread the program starts and reaches a statically linked program as well as a
// dynamic one or a script; it needs no privilege, only no_new_privs.
#pragma once

#include <sys/types.h>

#include "keeper_channel.h"

namespace preflight {

// Where the keeper writes its fault log (FaultPlan; a memfd of the suite's).
inline constexpr int FAULT_LOG_FD = 7;

// Builds the filter, before the vfork that installs it: the child then only reads it.
void prepare_fault_filter();

// In the program's child, just before its exec: sets no_new_privs, installs the filter
// and sends its listener over `link` (a datagram socket whose other end the keeper
// reads), then closes its own copy. The step that failed (STEP_NO_NEW_PRIVS,
// STEP_SECCOMP, STEP_SENDMSG) with errno set, or -1. Makes only system calls: safe in a
// vfork child.
int install_fault_filter(int link);

// Receives the listener `link` carries; -1 when none came.
int receive_listener(int link);

// Has the kernel switch to the keeper at once when a call waits for it and back when it
// answers (Linux 6.6 and later; a no-op before): each call the filter sends costs a
// round trip between two processes, and a bake of thousands of writes makes thousands.
void hasten(int listener);

// What the keeper has counted and done in one bake.
struct FaultState {
  const FaultPlan* plan = nullptr;
  std::uint64_t changes = 0;
  std::uint64_t writes = 0;
  bool crashed = false;  // the tree was killed: no call is answered again
  bool failed = false;   // the call was failed: every later one goes on unlooked at
  bool hermetic = false;  // the program is a sandbox's init, whose children are the tree
};

// Takes one notification from `listener` and answers it as `state.plan` asks: a call
// that is no point goes on; a point is counted, logged (Record, or the point a fault
// is made at), and goes on, fails, or is never made as the tree is killed (every
// process of the program's, `program` being its first). Returns false when the
// listener has no more to give (every process of the tree has ended).
bool answer_notification(int listener, FaultState& state, pid_t program);

// A probe of what a fault check needs, in a child of the calling process: no_new_privs,
// the filter and its listener, a call sent to the listener, its path read from the
// child's memory, and the answer that fails it. The step that failed with its errno
// in `error`, or -1 when everything worked here.
int probe_faults(int& error);

}  // namespace preflight
