// Stopping the processes a baker left behind, which the suite adopts: as the subreaper
// of its bakers (see settle_process_state), it becomes the parent of every process
// they started whose own parent ended. Each function kills only its own children, by
// pid or by a group whose leader it has not yet reaped, so no id it signals can name a
// stranger, and reaps whatever it killed: nothing stopped is still writing anywhere
// when it returns. The cost grows with what the bakers left, not with the machine.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace preflight {

// How many rounds stop_pipe_holders takes at most: each round reaches one generation
// further down, as the children of the processes it stopped come to the suite.
inline constexpr int PIPE_HOLDER_ROUNDS = 16;

// Reaps every child of the suite in the process group `group` (already killed; its
// leader reaped or not) until none is left, and returns how many of them the kill had
// ended (killed by SIGKILL): those that had ended before it (exited, killed by
// something else, or zombies that came to the suite) are not counted. Processes of the
// group that are not the suite's children are not waited for.
std::size_t reap_group(pid_t group);

// Kills and reaps each child of the suite that holds open one of the pipes with these
// inode numbers (`pipe:[INODE]` among its descriptors), then those of their children
// that do, at most PIPE_HOLDER_ROUNDS rounds. Returns how many were still running.
// Children that do not hold one of these pipes (the other case's baker) are never
// touched. A child whose descriptors cannot be read is taken as holding none.
std::size_t stop_pipe_holders(const std::vector<ino_t>& pipes);

// Kills and reaps every child the process still has, round after round until none is
// left (killing one hands its children to the suite), and returns how many were still
// running. Called once every baker is reaped, when they can only be what bakers left.
std::size_t stop_adopted_processes();

}  // namespace preflight
