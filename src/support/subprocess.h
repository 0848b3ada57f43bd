// Running a program as a child and capturing everything it prints.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <vector>

namespace preflight {

// How long the output of a child that has exited may take to reach its end before the
// child's process group is killed. Output already written is in the pipes and arrives
// at once; the grace only lets a helper that is about to finish write its last bytes,
// and bounds how long a helper that keeps the pipes open can hold up the case.
inline constexpr std::chrono::milliseconds OUTPUT_GRACE{100};

// How often a run without a pidfd looks whether the child has exited.
inline constexpr std::chrono::milliseconds EXIT_POLL_TICK{20};

// The case notice given when processes of the child's group were still running after
// the child had exited, and were killed.
inline constexpr std::string_view HELPERS_STOPPED_NOTICE =
    "the baker left processes running after it exited; they were stopped";

// The raw wait status (exit code * 256, or the signal number, +128 with a core dump),
// every byte the child's group wrote to each stream, and whether processes it left
// running had to be stopped, and what the child used (the rusage of wait4: the child
// and those of its descendants it had reaped itself; ru_maxrss in KiB, of the largest
// single process).
struct CapturedRun {
  int status = 0;
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool stopped_helpers = false;
  struct rusage rusage {};
};

// Starts `program` (an absolute path; no search path) with `args` after argv[0],
// the inherited environment and working directory, standard input on /dev/null and
// each output stream on a pipe of its own. The child runs in a process group of its
// own with default signal dispositions and an empty signal mask.
//
// Reads both pipes until the child has exited and the pipes have ended, but once the
// child has exited, for at most OUTPUT_GRACE more; then kills the child's process
// group (its leader still unreaped, so the group id is still the child's), reads
// what is left to the end and reaps the child. When processes of the group other
// than the child were still running then, `stopped_helpers` is set and the case gets
// HELPERS_STOPPED_NOTICE; the capture is returned as it is either way. A process
// that left the group and holds the pipes still holds the run until it is cancelled.
//
// If case_cancel_fd() becomes readable before all that is done, the child's process
// group is killed, the child reaped, and the case fails with "CONTEXT: cancelled".
// The cancel descriptor is not read. A child that cannot be started fails the case
// with "CONTEXT: posix_spawn PROGRAM: DESCRIPTION", one that cannot be waited for with
// "CONTEXT: CALL: DESCRIPTION"; the latter (the kernel reaps children itself while
// SIGCHLD is ignored) is never signalled after that, as its pid and group id may
// belong to others by then. Where pidfd_open is refused, the child's exit is looked
// for every EXIT_POLL_TICK.
CapturedRun run_captured(const std::string& program, const std::vector<std::string>& args,
                         std::string_view context);

}  // namespace preflight
