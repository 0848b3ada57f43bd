// Starting a program under a keeper: a small process of the suite's own that is the
// program's parent and the subreaper of everything the program starts, owns nothing
// else, and stops all of it when told to or when the suite goes away.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cancel.h"
#include "sandbox.h"
#include "unique_fd.h"

namespace preflight {

// Both ends close-on-exec from birth and numbered above 2, so a child's dup2 onto its
// standard descriptors can never overwrite one of them, whatever the suite was started
// with. Fails the case with "CONTEXT: CALL: DESCRIPTION".
struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};
Pipe make_pipe(std::string_view context);

// How the program ended: the raw wait status and the rusage of wait4 (the program and
// those of its descendants it had reaped itself).
struct ChildExit {
  int status = 0;
  struct rusage usage = {};
};

// A program running under its keeper. The suite's end of the keeper's channel is
// `channel`: it becomes readable once the program has exited (read_exit), and closing
// it (the suite killed outright included) makes the keeper stop everything it holds.
// The suite never signals the program or anything it started: only the keeper does,
// and only its own descendants, so no pid the suite does not own is ever signalled.
struct KeptChild {
  pid_t keeper = -1;
  pid_t program = -1;  // the program's pid (in a sandbox, its init's), for job control only
  UniqueFd channel;
};

// Starts `program` (an absolute path; no search path) with `args` after argv[0], the
// inherited environment and working directory, standard input on /dev/null, standard
// output on `out_fd` and standard error on `err_fd` (both above 2), and no other
// descriptor, as the child of a keeper forked from the suite. Returns once the program
// has exec'd. The keeper
//  - leads a session of its own, so no terminal signal (Ctrl-C, Ctrl-Z) reaches it;
//  - is the subreaper of the program's whole tree, so every process the program starts,
//    detached or not, stays its descendant;
//  - stops and reaps that whole tree when the suite asks (stop_kept) or when the
//    suite's end of the channel closes: a suite killed outright leaves nothing of the
//    program's behind, only the keeper's own few microseconds of clean-up;
//  - stops the tree on SIGTSTP and continues it on SIGCONT (job control; see
//    pause_kept);
//  - calls only async-signal-safe functions, since it is a fork of a threaded process.
// The program
//  - leads a session (and process group) of its own, with no controlling terminal:
//    /dev/tty fails at once with ENXIO, and it is never stopped by SIGTTIN;
//  - gets SIGKILL should its keeper die first (the parent-death signal);
//  - starts with every signal at its default disposition and an empty signal mask;
//  - is no subreaper: that role is not inherited across fork.
// A step that fails in the keeper or the child, the exec included, fails the case with
// "CONTEXT: CALL PROGRAM: DESCRIPTION", the keeper reaped: a missing program is
// "execve ...: No such file or directory (os error 2, ENOENT)", a directory EACCES, a
// file that is no program ENOEXEC; never a wait status of 127.
//
// With a `sandbox`, the program runs hermetic (sandbox.h): the keeper enters new user and
// PID namespaces and starts an init of the suite's own, process 1 there, which walls
// the program in and starts it with the sandbox's environment. The program's end, the
// stop and its count, and job control are as above (the init reaps, kills and counts
// inside the namespace); a sandbox step that fails fails the case with
// "CONTEXT: STEP: DESCRIPTION" (sandbox_step_text), and the program does not run.
KeptChild spawn_child(const std::string& program, const std::vector<std::string>& args,
                      int out_fd, int err_fd, std::string_view context,
                      const Sandbox* sandbox = nullptr);

// Reads the keeper's report that the program has exited; call once `channel` is
// readable. Fails the case with "CONTEXT: the baker's keeper ended before the baker"
// should the keeper be gone without one.
ChildExit read_exit(const KeptChild& child, std::string_view context);

// What stop_kept found: how many processes other than the program were still running
// and were killed, and how the program ended when it was still running until then (a
// cancelled run; absent when read_exit had already told it).
struct KeptStop {
  std::size_t killed = 0;
  std::optional<ChildExit> exit;
};

// Has the keeper kill and reap everything the program left (the program too, if it
// still runs), waits for its report and reaps it. Idempotent: keeper -1 after.
KeptStop stop_kept(KeptChild& child);

// Job control: marks the slot stopped or not and has its keeper, if any, send SIGSTOP
// (`stopped`) or SIGCONT to the program's tree.
void set_stopped(JobSlot& slot, bool stopped);

}  // namespace preflight
