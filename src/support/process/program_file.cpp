/*
 * Opens a program's file once and keeps the descriptor with its first fstat, so that a later fstat
 * of the same descriptor shows whether that very file was rewritten.
 */
#include "program_file.h"

#include <fcntl.h>

#include <cerrno>

#include "files.h"
#include "keeper_channel.h"

namespace preflight {

ProgramFile open_program_file(const std::string& path) {
  ProgramFile file;
  file.path = path;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    file.open_error = errno;
    return file;
  }
  file.fd.reset(fd);
  if (::fstat(fd, &file.seen) != 0) {
    // Saved before the reset, whose close could overwrite errno; without a first stamp the
    // descriptor is given up.
    file.open_error = errno;
    file.fd.reset();
  }
  return file;
}

bool program_file_changed(const ProgramFile& file) {
  struct stat now {};
  if (!file.fd || ::fstat(file.fd.fd, &now) != 0) return false;
  return stamp_changed(stamp_of(file.seen), stamp_of(now));
}

std::string changed_after_digest_text(std::string_view context, const std::string& path) {
  return std::string(context) + ": " + path_text(path) +
         " changed after the run's digest (the same file written in place)";
}

}  // namespace preflight
