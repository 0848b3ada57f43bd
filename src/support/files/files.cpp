#include "files.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "check.h"
#include "unique_fd.h"
#include "utf8.h"

namespace preflight {

void make_dirs(const std::filesystem::path& path, std::string_view context) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);  // mkdir with 0777; the kernel applies the umask
  if (ec) fail_sys(context, "mkdir", path.native(), ec.value());
}

namespace {

// Appends what `fd` holds to `bytes` until its end, or until `bytes` is one byte past
// `max_bytes`; false then. The size may grow while the file is read (something may
// still write to it), so the bound is held by the reads themselves.
bool read_up_to(int fd, std::size_t max_bytes, std::string& bytes, const std::string& name,
                std::string_view context) {
  char buffer[64 * 1024];
  for (;;) {
    const std::size_t want = std::min(sizeof buffer, max_bytes + 1 - bytes.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_sys(context, "read", name, errno);
    if (n == 0) return true;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > max_bytes) return false;
  }
}

int open_retrying(const char* path, int flags) {
  int fd;
  do {
    fd = ::open(path, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// What a file that is neither regular, a directory nor a link is called in a message.
const char* kind_of(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFIFO:
      return "a FIFO";
    case S_IFSOCK:
      return "a socket";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    default:
      return "a file of an unknown type";
  }
}

// Fails the case unless `st`, of what `fd` holds open, is a regular file.
void require_regular(const struct stat& st, int fd, const std::filesystem::path& path,
                     std::string_view context) {
  if (S_ISREG(st.st_mode)) return;
  if (S_ISDIR(st.st_mode)) fail_sys(context, "read", path.native(), EISDIR);
  const std::string head = std::string(context) + ": " + path_text(path) + " is ";
  if (S_ISLNK(st.st_mode)) {
    // The target is data, shown and never used; "" reads the link `fd` holds itself.
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(fd, "", target, sizeof target);
    const std::string to =
        n > 0 ? " to " + decode_lossy(std::string_view(target, static_cast<std::size_t>(n))) : "";
    fail(head + "a symbolic link" + to +
         ", not a regular file: links the baker leaves are not followed");
  }
  fail(head + kind_of(st.st_mode) + ", not a regular file");
}

}  // namespace

std::string read_file(const std::filesystem::path& path, std::string_view context) {
  const std::string& name = path.native();
  // O_CLOEXEC: a child started by the other case must not inherit it.
  const UniqueFd file(open_retrying(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) fail_sys(context, "open", name, errno);
  std::string bytes;
  read_up_to(file.fd, SIZE_MAX - 1, bytes, name, context);  // the suite's own files: no bound
  return bytes;
}

std::string read_regular_file(const std::filesystem::path& path, std::string_view context,
                              std::size_t max_bytes) {
  const std::string& name = path.native();
  // O_PATH opens nothing for real: no FIFO is waited on and no device is woken, so
  // nothing can block or happen before the type is known. O_NOFOLLOW: a link is taken
  // as itself. O_CLOEXEC: a child started by the other case must not inherit it.
  const UniqueFd where(open_retrying(name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!where) fail_sys(context, "open", name, errno);
  struct stat st;
  if (::fstat(where.fd, &st) != 0) fail_sys(context, "fstat", name, errno);
  require_regular(st, where.fd, path, context);

  // Opened again by name, and checked again: what is there may have changed since.
  // O_NONBLOCK: a FIFO put there meanwhile, or a lease another process holds, makes the
  // open return at once instead of waiting; O_NOCTTY: nor may a terminal become the
  // suite's. Reads of a regular file are not affected by it.
  const UniqueFd file(
      open_retrying(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) fail_sys(context, "open", name, errno);
  if (::fstat(file.fd, &st) != 0) fail_sys(context, "fstat", name, errno);
  require_regular(st, file.fd, path, context);

  const std::string too_large = std::string(context) + ": " + path_text(path) +
                                " is larger than " + std::to_string(max_bytes) +
                                " bytes, the most that is read of it";
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) fail(too_large);
  std::string bytes;
  if (!read_up_to(file.fd, max_bytes, bytes, name, context)) fail(too_large);
  return bytes;
}

bool path_exists(const std::filesystem::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

std::string path_text(const std::filesystem::path& path) { return decode_lossy(path.native()); }

}  // namespace preflight
