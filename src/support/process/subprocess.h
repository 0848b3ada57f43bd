// Running a program as a child and capturing everything it prints.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "capture.h"
#include "spawn_child.h"
#include "sandbox.h"

namespace preflight {

// How long the output of a child that has exited may take to reach its end before the
// child's process group is killed. Output already written is in the pipes and arrives
// at once; the grace only lets a helper that is about to finish write its last bytes,
// and bounds how long a helper that keeps the pipes open can hold up the case.
inline constexpr std::chrono::milliseconds OUTPUT_GRACE{100};

// How long the output may take to reach its end once the keeper has stopped the
// child's whole tree: the rest is already in the pipes then, unless a process that
// does not descend from the child still writes.
inline constexpr std::chrono::milliseconds HELD_OUTPUT_GRACE{100};

// How long a cancelled run reads on what its pipes already hold once the child's tree
// is stopped: the bytes written until the kill are there at once, and a writer that
// does not descend from the child and keeps them full must not hold the cancel up.
inline constexpr std::chrono::milliseconds CANCELLED_DRAIN_LIMIT{100};

// What each output pipe is asked to hold, and what one read takes: 1 MiB, the most an
// unprivileged process may ask for (/proc/sys/fs/pipe-max-size by default).
inline constexpr std::size_t PIPE_CAPACITY = std::size_t{1} << 20;

// The case notice given when processes the child left were still running after it
// had exited, and were killed.
inline constexpr std::string_view HELPERS_STOPPED_NOTICE =
    "the baker left processes running after it exited; they were stopped";

// The case notice given when the output was still held open after every process the
// suite could stop was stopped (a process that is not the baker's descendant, or one
// the suite may not look at): the case then judges what was printed until then.
inline constexpr std::string_view OUTPUT_HELD_NOTICE =
    "a process the suite could not stop still held the baker's output open; the case "
    "judged what the baker printed until then";

// The case notices of a keeper (spawn_child.h) that did not do all it is there for.
// Something stopped it (a SIGSTOP from the child's tree), so it answered nothing until
// the suite continued it:
inline constexpr std::string_view KEEPER_CONTINUED_NOTICE =
    "the baker's keeper stopped answering: something stopped it (SIGSTOP); the suite "
    "continued it";
// It did not answer within KEEPER_ANSWER_LIMIT, though continued, and was killed: the
// child died with it, what else the child started was left.
inline constexpr std::string_view KEEPER_KILLED_NOTICE =
    "the baker's keeper stopped answering; the suite killed it: processes the baker "
    "started may still run";
// The same for a hermetic baker, whose sandbox's init (or keeper) did not answer: the
// init dies with the keeper, and the kernel with it ends everything in the sandbox.
inline constexpr std::string_view SANDBOX_KILLED_NOTICE =
    "the baker's keeper stopped answering; the suite killed it, and with it the baker's "
    "sandbox and everything in it";
// It ended (killed by something) after the child had, before the stop: what the child
// left was never looked for.
inline constexpr std::string_view KEEPER_ENDED_NOTICE =
    "the baker's keeper ended before it stopped what the baker left: that was never "
    "looked for, and processes the baker started may still run";
// Without /proc the keeper kills the child's process group, but cannot list what left
// it (setsid, setpgid): such processes were still running when it gave up on them.
inline constexpr std::string_view UNLISTED_LEFT_NOTICE =
    "processes the baker started may still run: no /proc";
// The child is a script whose interpreter could not read it through /dev/fd (no /proc),
// so it was started by its path (spawn_child.h).
inline constexpr std::string_view SCRIPT_BY_PATH_NOTICE =
    "the baker is a script, and without /dev/fd (no /proc) its interpreter opened it by its "
    "path, which then still named the file of the run's digest; a change in that moment "
    "would go unseen";

// The raw wait status (exit code * 256, or the signal number, +128 with a core dump),
// every byte the child's group wrote to each stream, whether processes it left
// running had to be stopped, and what the child used (the rusage of wait4: the child
// and those of its descendants it had reaped itself; ru_maxrss in KiB, of the largest
// single process).
struct CapturedRun {
  int status = 0;
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool stopped_helpers = false;
  struct rusage rusage = {};
};

// Starts `program` as spawn_child does (under a keeper, in a session of its own, SIGKILL
// should its keeper die, /dev/null on standard input) with each output stream on a pipe
// of its own, and reads both pipes until the child has exited, then for OUTPUT_GRACE
// more while they have not ended. Then the keeper kills and reaps everything the child
// left: its whole tree, detached or not (a process that left its group or session, a
// daemon, their children). The run reads on for HELD_OUTPUT_GRACE at most; if a process
// still holds the pipes after that (one that does not descend from the child), it stops
// reading and gives OUTPUT_HELD_NOTICE. So nothing the child started still runs when
// this returns, and only the child itself can hold the case up. When the kill ended any
// process but the child, `stopped_helpers` is set, the case gets HELPERS_STOPPED_NOTICE
// and its report counts them (CaseReport::stopped_processes); processes that had ended
// before it give none. The capture is returned as it is either way. No process the
// suite did not start through a keeper is ever signalled or waited for.
//
// The keeper's own troubles are bounded and noted: a keeper that something stopped is
// continued (KEEPER_CONTINUED_NOTICE); one that does not answer within
// KEEPER_ANSWER_LIMIT (in a sandbox, its init answers through it) is killed, with
// KEEPER_KILLED_NOTICE (SANDBOX_KILLED_NOTICE), and the case
// fails, unjudged, with "CONTEXT: the baker's keeper stopped answering; how the baker
// ended is unknown"; one that ends before the child does fails it with "CONTEXT: the
// baker's keeper ended before the baker", and one that ends after it, before the stop,
// gives KEEPER_ENDED_NOTICE; without /proc, processes that left the child's group and
// still ran when the keeper gave up on them give UNLISTED_LEFT_NOTICE.
//
// If case_cancel_fd() becomes readable before all that is done, the keeper kills and
// reaps the child's tree the same way, what its pipes already hold is read (for
// CANCELLED_DRAIN_LIMIT at most), nothing else is waited for, and the case fails with
// "CONTEXT: cancelled". The cancel descriptor is not read. A child that cannot be
// started fails the case as spawn_child says.
//
// Both streams are held whole in memory: for programs the suite trusts to print little
// (its tests and tools). A baker's go through run_streamed.
CapturedRun run_captured(const std::string& program, const std::vector<std::string>& args,
                         std::string_view context);

// A run of a program that may print without bound: as CapturedRun, each stream kept
// as the capture given for it says (capture.h), and `cancelled` set where run_captured
// fails with "CONTEXT: cancelled": the child was stopped (its tree killed and reaped, `status`
// and `rusage` what wait4 gave) and the streams hold what it printed until then.
struct StreamedRun {
  int status = 0;
  Capture stdout_capture;
  Capture stderr_capture;
  bool stopped_helpers = false;
  struct rusage rusage = {};
  bool cancelled = false;
};

// Runs `program` as run_captured does, its streams into `stdout_capture` and
// `stderr_capture`, but a cancel ends the run instead of failing it. `options`
// (spawn_child): a sandbox runs the program hermetic, conditions vary what it starts
// with, a file opened once is what it starts from; the keeper's times bound the
// questions above.
StreamedRun run_streamed(const std::string& program, const std::vector<std::string>& args,
                         std::string_view context, Capture stdout_capture, Capture stderr_capture,
                         const StartOptions& options = {});

}  // namespace preflight
