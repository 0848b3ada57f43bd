// Stopping what a program left behind, from inside its keeper (spawn_child.h): the
// keeper is the subreaper of the program's tree, so each process of it is either a
// descendant of a live process of the tree or a child of the keeper. Killing the
// keeper's children hands their children to it, round after round, until none is left.
// Each function signals only the calling process's own children (by pid, unreaped, so
// no pid can name a stranger) and the program's session while the program is unreaped.
// Async-signal-safe and allocation-free: the keeper is a fork of a threaded process.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>

namespace preflight {

// Sends `sig` (SIGSTOP or SIGCONT) to the program's session (while `program` is still
// unreaped; -1: it is not) and to every process of the calling process's tree that
// /proc lists as a child of a main thread, at most JOB_TREE_LIMIT of them: the whole
// tree, detached or not, but for children of other threads of a multithreaded process.
void signal_descendants(pid_t program, int sig);

// Kills the program's session while the program is unreaped (`program` > 0), then every
// child of the calling process, reaping them as they end, until it has none left.
// Returns how many of them other than the program the kill ended (killed by SIGKILL):
// those that had ended before it (zombies that came to the keeper) are not counted.
// Where /proc does not list the children, only the session is killed and only what has
// ended is reaped: the rest is left to the system. The program's own wait status and
// rusage go to `program_status` and `program_usage` when it is reaped here.
std::size_t stop_descendants(pid_t program, int* program_status, struct rusage* program_usage);

}  // namespace preflight
