// A program's file opened once, so that every start of it runs the bytes that were
// opened (for the baker: digested). Its keeper starts it from the descriptor
// (execveat), never by its path again, so a new file renamed over the path between two
// starts changes nothing of what runs. The same file written in place is seen
// (keeper_channel.h's stamp_changed): by the keeper before it starts the program, and
// by the caller after each run.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "unique_fd.h"

namespace preflight {

struct ProgramFile {
  std::string path;
  // O_RDONLY | O_CLOEXEC, links followed as exec follows them; invalid when the open
  // failed, and the program is then started by its path, failing as exec says.
  UniqueFd fd;
  int open_error = 0;     // errno of the failed open
  struct stat seen = {};  // fstat of the descriptor, just after the open
};

// Opens `path` for its starts; never fails (a failure is in open_error). O_NONBLOCK: a
// FIFO at the path is not waited on; O_NOCTTY: a terminal is not taken for the suite's.
ProgramFile open_program_file(const std::string& path);

// Whether the file the descriptor reads was changed in place since the open; false
// without a descriptor.
bool program_file_changed(const ProgramFile& file);

// "CONTEXT: PATH changed after the run's digest (the same file written in place)", the
// path as text.
std::string changed_after_digest_text(std::string_view context, const std::string& path);

}  // namespace preflight
