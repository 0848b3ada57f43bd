#include "dir_walk.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>

namespace preflight {

namespace {

int open_dir_at(int parent, const char* name) {
  int fd;
  do {
    fd = openat(parent, name,
                O_RDONLY | O_DIRECTORY |  // listed through this descriptor
                    O_NOFOLLOW |          // a link is never entered
                    O_CLOEXEC);           // a baker the other case starts must not inherit it
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

bool dir_id(int dir, DirId& id) {
  struct stat st;
  if (fstat(dir, &st) != 0) return false;
  id = {st.st_dev, st.st_ino};
  return true;
}

UniqueFd open_subdir(int parent, const char* name, dev_t dev, bool open_up, DirId& id) {
  // Looked at first, so that nothing is opened up on another file system: a mount
  // point's name shows the root of what is mounted there.
  struct stat st;
  if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return UniqueFd();
  if (S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return UniqueFd();
  }
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return UniqueFd();
  }
  if (st.st_dev != dev) {
    errno = EXDEV;
    return UniqueFd();
  }
  int fd = open_dir_at(parent, name);
  if (fd < 0 && errno == EACCES && open_up && st.st_uid == geteuid()) {
    // Not readable, so there is no descriptor to fchmod. AT_SYMLINK_NOFOLLOW: a link
    // swapped in under the name meanwhile is refused, never followed.
    if (fchmodat(parent, name, (st.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW) != 0) {
      errno = EACCES;
      return UniqueFd();
    }
    fd = open_dir_at(parent, name);
  }
  if (fd < 0) return UniqueFd();
  UniqueFd dir(fd);
  // Again through the descriptor: the name may have been swapped since it was looked at.
  if (fstat(dir.fd, &st) != 0) return UniqueFd();
  if (st.st_dev != dev) {
    errno = EXDEV;
    return UniqueFd();
  }
  if (open_up && st.st_uid == geteuid() && (st.st_mode & S_IRWXU) != S_IRWXU) {
    // A failure shows as the failed steps inside.
    fchmod(dir.fd, (st.st_mode & 07777) | S_IRWXU);
  }
  id = {st.st_dev, st.st_ino};
  return dir;
}

bool climb(UniqueFd& dir, const DirId& parent) {
  UniqueFd up(open_dir_at(dir.fd, ".."));
  if (!up) return false;
  DirId id;
  if (!dir_id(up.fd, id)) return false;
  if (!(id == parent)) {
    errno = ESTALE;
    return false;
  }
  dir = std::move(up);
  return true;
}

bool list_names(int dir, std::vector<std::string>& names) {
  // fdopendir takes over the descriptor it is given and closedir closes it; the walk
  // keeps `dir`, so the listing gets a fresh open of it, close-on-exec at birth.
  const int copy = open_dir_at(dir, ".");
  if (copy < 0) return false;
  DIR* listing = fdopendir(copy);
  if (listing == nullptr) {
    const int err = errno;
    close(copy);
    errno = err;
    return false;
  }
  bool whole = true;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(listing);
    if (entry == nullptr) {
      whole = errno == 0;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  closedir(listing);
  // In name order, so that what is kept and listed comes the same way each time.
  std::sort(names.begin(), names.end());
  errno = err;
  return whole;
}

}  // namespace preflight
