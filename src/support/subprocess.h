// Running a program as a child and capturing everything it prints.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace preflight {

// The raw wait status (exit code * 256, or the signal number, +128 with a core dump)
// and every byte the child wrote to each stream.
struct CapturedRun {
  int status = 0;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Starts `program` (an absolute path; no search path) with `args` after argv[0],
// the inherited environment and working directory, standard input on /dev/null and
// each output stream on a pipe of its own. Reads both pipes to their end, then reaps
// the child. The child runs in a process group of its own with default signal
// dispositions and an empty signal mask.
//
// If case_cancel_fd() becomes readable before the child has ended (also after it
// closed its output streams), the child's process group is killed, the child reaped,
// and the case fails with "CONTEXT: cancelled". The cancel descriptor is not read.
// A child that cannot be started, or cannot be waited for, fails the case with
// "CONTEXT: CALL PROGRAM: DESCRIPTION".
CapturedRun run_captured(const std::string& program, const std::vector<std::string>& args,
                         std::string_view context);

}  // namespace preflight
