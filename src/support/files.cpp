/*
 * Small file-system steps for a case: creating directories and reading a file end in fail_sys when
 * a call fails, while the existence query just answers false.
 */
#include "files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>

#include "check.h"
#include "unique_fd.h"
#include "utf8.h"

namespace preflight {

void make_dirs(const std::filesystem::path& path, std::string_view context) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);  // mkdir with 0777; the kernel applies the umask
  // The error code decides, not the return value, which is also false for a directory that was
  // already there.
  if (ec) fail_sys(context, "mkdir", path.native(), ec.value());
}

std::string read_file(const std::filesystem::path& path, std::string_view context) {
  const std::string& name = path.native();
  int fd;
  do {
    fd = ::open(name.c_str(),
                O_RDONLY | O_CLOEXEC);  // a child started by the other case must not inherit this
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail_sys(context, "open", name, errno);
  UniqueFd guard(fd);

  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    // Reads until end of file instead of trusting a size, so short reads are fine.
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_sys(context, "read", name, errno);
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

bool path_exists(const std::filesystem::path& path) {
  struct stat info;
  // A dangling link counts as absent, though its name is taken.
  return ::stat(path.c_str(), &info) == 0;
}

std::string path_text(const std::filesystem::path& path) { return decode_lossy(path.native()); }

}  // namespace preflight
