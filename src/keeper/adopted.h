// Stopping what a program left behind, from inside its keeper (keeper.cpp): the
// keeper is the subreaper of the program's tree, so each process of it is either a
// descendant of a live process of the tree or a child of the keeper. Killing the
// keeper's children hands their children to it, round after round, until none is left.
// Each function signals only the calling process's own children (by pid, unreaped, so
// no pid can name a stranger) and the program's process group while the program is
// unreaped (the keeper reaps it only in the stop, so the group stays reachable until
// then, /proc or not).
// Fixed buffers, no allocation: a stop works however little memory is left.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>

namespace preflight {

// Sends `sig` (SIGSTOP or SIGCONT) to the program's process group (while `program` is
// still unreaped; -1: it is not) and to every process of the calling process's tree that
// /proc lists as a child of a main thread, at most JOB_TREE_LIMIT of them: the whole
// tree, detached or not, but for children of other threads of a multithreaded process.
void signal_descendants(pid_t program, int sig);

// Kills every process below `top` (a child of the calling process: a sandbox's init)
// that /proc lists, with the process groups they lead, at most JOB_TREE_LIMIT of them,
// but not `top` itself: a fault check's crash inside a sandbox, whose init goes on to
// report the program's end.
void kill_below(pid_t top);

// How long a stop waits for the keeper's children to end once the program's process
// group is killed, where /proc does not list them: the group's processes die at once,
// so what is still running after this is out of the group's reach (a helper that left
// it with setsid or setpgid). Far beyond the moment a killed process takes to end,
// also on a loaded machine; short beside a case.
inline constexpr long UNLISTED_EXIT_WAIT_MS = 500;

// What stop_descendants did: how many processes other than the program the kill
// ended, whether children it could not list were still running when it gave up (no
// /proc: those run on once the keeper has exited), and whether it reaped the program.
struct StoppedTree {
  std::size_t killed = 0;
  bool unlisted_left = false;
  bool program_reaped = false;
};

// Kills the program's process group while the program is unreaped (`program` > 0), then
// every child of the calling process, reaping them as they end, until it has none left.
// Counts the processes other than the program that the kill ended (killed by SIGKILL):
// those that had ended before it (zombies that came to the keeper) are not counted.
// Where /proc does not list the children, only the group is killed; what ends within
// UNLISTED_EXIT_WAIT_MS is reaped, and children still running then are left (and
// said to be). The program's own wait status and rusage go to `program_status` and
// `program_usage` when it is reaped here.
StoppedTree stop_descendants(pid_t program, int* program_status, struct rusage* program_usage);

}  // namespace preflight
