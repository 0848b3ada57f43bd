#include "report_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "check.h"
#include "utf8.h"

namespace preflight {

namespace {

// Fails unless what `mode` describes can take the report as it is: a character
// device (/dev/null, a terminal) or a FIFO. A socket cannot be opened at all, and
// writing a report over a block device (a disk) is never what was meant.
void require_writable_into(std::string_view context, const std::string& path, mode_t mode) {
  if (S_ISCHR(mode) || S_ISFIFO(mode)) return;
  // The last: what took the name between the stat and the open.
  const char* kind = S_ISSOCK(mode)  ? "a socket"
                     : S_ISBLK(mode) ? "a block device"
                                     : "a file of another kind than it was a moment before";
  fail(std::string(context) + ": " + decode_lossy(path) + " is " + kind +
       ": the report is written only to a file, a character device or a FIFO");
}

}  // namespace

int open_retrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

UniqueFd open_direct(std::string_view context, const std::string& path, mode_t mode) {
  require_writable_into(context, path, mode);
  // O_NONBLOCK: the open of a FIFO without a reader fails (ENXIO) instead of waiting
  // for one, and a device is not waited on either. O_CLOEXEC: a baker started by a
  // case must not inherit it. O_NOCTTY: a terminal named here must not become the
  // suite's controlling one.
  UniqueFd file(open_retrying(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) {
    if (errno == ENXIO && S_ISFIFO(mode)) {
      fail(std::string(context) + ": " + decode_lossy(path) +
           " is a FIFO that no process has open for reading");
    }
    fail_sys(context, "open", path, errno);
  }
  // What was opened, which may have replaced what the stat saw.
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) fail_sys(context, "fstat", path, errno);
  require_writable_into(context, path, st.st_mode);
  // The report is written whole at the end, as into a file: writes may wait again.
  const int flags = ::fcntl(file.fd, F_GETFL);
  if (flags < 0 || ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    fail_sys(context, "fcntl", path, errno);
  }
  return file;
}

UniqueFd standard_stream_for(const struct stat& st) {
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat stream {};
    if (::fstat(fd, &stream) == 0 && stream.st_dev == st.st_dev && stream.st_ino == st.st_ino) {
      return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    }
  }
  return UniqueFd();
}

namespace {

// Appends through the link at `path`, which is never changed: into what it leads to.
UniqueFd open_through_link(std::string_view context, const std::string& path) {
  struct stat st {};
  // A link that leads nowhere: following it would create a file wherever it points.
  if (::stat(path.c_str(), &st) != 0) fail_sys(context, "stat", path, errno);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return open_direct(context, path, st.st_mode);
  if (S_ISREG(st.st_mode)) {
    if (UniqueFd stream = standard_stream_for(st)) return stream;
  }
  // No O_CREAT: only what the stat found is appended to. O_NONBLOCK, O_NOCTTY,
  // O_CLOEXEC: as in open_appended.
  UniqueFd file(
      open_retrying(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) fail_sys(context, "open", path, errno);
  if (::fstat(file.fd, &st) != 0) fail_sys(context, "fstat", path, errno);
  if (S_ISREG(st.st_mode)) return file;
  file.reset();
  return open_direct(context, path, st.st_mode);
}

}  // namespace

UniqueFd open_appended(std::string_view context, const std::string& path) {
  struct stat st {};
  // Followed, as /dev/stdout leads to what descriptor 1 is.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return open_direct(context, path, st.st_mode);
  }
  struct stat link {};
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    return open_through_link(context, path);
  }
  // O_APPEND, never O_TRUNC: other steps of a CI job write to the same file.
  // O_NOFOLLOW: a link put at the path since the lstat is taken as one (below), so
  // O_CREAT never creates a file where a link points. O_NONBLOCK: a FIFO put at the path
  // since the stat is not waited on either; a file ignores the flag. O_NOCTTY,
  // O_CLOEXEC: as in open_direct. 0666: the umask applies, as to any file the suite
  // creates.
  UniqueFd file(open_retrying(
      path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
      0666));
  if (!file) {
    const int error = errno;
    if (error == ELOOP && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      return open_through_link(context, path);
    }
    fail_sys(context, "open", path, error);
  }
  if (::fstat(file.fd, &st) != 0) fail_sys(context, "fstat", path, errno);
  if (S_ISREG(st.st_mode)) return file;
  // What took the name since the stat, and had a reader: taken as if it had been there.
  file.reset();
  return open_direct(context, path, st.st_mode);
}

}  // namespace preflight
