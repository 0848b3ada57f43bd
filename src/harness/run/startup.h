// The process state the suite relies on, whatever its parent left it: CI runners,
// job cancellations and shells hand over odd descriptors and signal dispositions.
#pragma once

#include <optional>
#include <string>

namespace preflight {

// Call first, before any thread starts (dispositions are per process). It
//  - makes the process not dumpable: a process of the same user, a baker among them,
//    can neither read its memory or environment nor open its descriptors through
//    /proc (a debugger attaches only as root);
//  - puts /dev/null on each of descriptors 0, 1 and 2 that is closed, so no file the
//    suite opens later (a --junit report) becomes standard output or error;
//  - sets SIGCHLD to its default: ignored, which survives exec, it makes the kernel
//    reap the bakers, and waiting for one then fails with ECHILD;
//  - ignores SIGPIPE, so a console reader that went away shows up as a failed write
//    the suite can handle, not as a death that orphans the bakers and leaves the
//    workspaces; the child runner gives bakers the default back;
// The suite is no subreaper: each baker runs under a keeper of its own (spawn_child.h)
// that is, so a process the suite's parent left it (a `tee` of `exec > >(tee log)`, a
// shell's background job) is never adopted, signalled, waited for or counted.
// The error text naming the call, or nullopt.
std::optional<std::string> settle_process_state();

}  // namespace preflight
