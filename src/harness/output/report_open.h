// Opening the path a report goes to (--junit, --summary) before any case runs, never
// waiting there: what is at the path decides how. A character device or a FIFO
// (/dev/null, /dev/stdout) is written into as it is; a FIFO must have a reader
// already, since an open that waited for one would hold the run before it began.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "unique_fd.h"

namespace preflight {

// open(2), repeated when a signal interrupts it.
int open_retrying(const char* path, int flags, mode_t mode = 0);

// Opens `path`, which a stat that followed links found to be `mode` (neither a file
// nor a directory), to write the report into it at the end; the descriptor blocks
// again once open. Throws CheckFailure "CONTEXT: CALL PATH: DESCRIPTION",
// "CONTEXT: PATH is a FIFO that no process has open for reading", or "CONTEXT: PATH is
// a socket: the report is written only to a file, a character device or a FIFO" (a
// block device likewise).
UniqueFd open_direct(std::string_view context, const std::string& path, mode_t mode);

// A new descriptor (close-on-exec) for the suite's standard output or standard error
// when `st` describes the very file it is (same device and inode), so a report written
// there lands where that stream is, at its offset (after what the console wrote), as it
// would in a pipe or a terminal; none otherwise. /dev/stdout and /proc/self/fd/1 lead to
// that file, but opening them opens it anew, at its start.
UniqueFd standard_stream_for(const struct stat& st);

// Opens `path` to append the report to it at the end, creating the file (0666, the
// umask applies) if there is none: a character device or a FIFO, also at the end of a
// link, as open_direct. A link is never replaced or removed: a link to a regular file
// is appended through (the suite's own standard output or error through its descriptor,
// standard_stream_for); a link that leads nowhere creates nothing: throws CheckFailure
// "CONTEXT: stat PATH: DESCRIPTION"; else as open_direct.
UniqueFd open_appended(std::string_view context, const std::string& path);

}  // namespace preflight
