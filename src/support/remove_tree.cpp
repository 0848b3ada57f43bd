#include "remove_tree.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "unique_fd.h"

namespace preflight {

namespace {

namespace fs = std::filesystem;

// A directory the walk is in: open, everything in it but its subdirectories already
// tried, and the names of those subdirectories still to empty and remove.
struct Level {
  UniqueFd fd;
  std::string name;  // in the level above
  std::vector<std::string> subdirs;
};

int open_dir_at(int parent, const char* name) {
  int fd;
  do {
    fd = openat(parent, name,
                O_RDONLY | O_DIRECTORY |  // listed through this descriptor
                    O_NOFOLLOW |          // a link is never entered, only removed
                    O_CLOEXEC);           // a baker the other case starts must not inherit it
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The directory NAME in PARENT, opened for emptying and, when it is ours, given the
// owner's rwx: read to list it, write and search to remove what is in it. -1 with errno
// when NAME is no directory (ENOTDIR, or ELOOP for a link) or cannot be opened.
int open_for_emptying(int parent, const char* name) {
  int fd = open_dir_at(parent, name);
  if (fd < 0 && errno == EACCES) {
    // Not readable, so there is no descriptor to fchmod. AT_SYMLINK_NOFOLLOW: a link
    // found under the name is refused, never followed.
    if (fchmodat(parent, name, S_IRWXU, AT_SYMLINK_NOFOLLOW) != 0) {
      errno = EACCES;
      return -1;
    }
    fd = open_dir_at(parent, name);
  }
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & S_IRWXU) != S_IRWXU) {
    // A failure shows as the failed removals inside.
    fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
  }
  return fd;
}

// Removes every entry of the directory open at FD but its subdirectories, whose names
// it adds to `subdirs` (with the entries whose type the listing does not give: those
// are told apart when opened). False when any removal or the listing failed.
bool remove_all_but_subdirs(int fd, std::vector<std::string>& subdirs) {
  // fdopendir takes over the descriptor it is given and closedir closes it; the walk
  // keeps FD for the removals, so the listing gets a copy, close-on-exec at birth.
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  DIR* listing = fdopendir(copy);
  if (listing == nullptr) {
    close(copy);
    return false;
  }
  bool all = true;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) all = false;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) {
      subdirs.emplace_back(name);
    } else if (unlinkat(fd, entry->d_name, 0) != 0) {
      all = false;
    }
  }
  closedir(listing);
  return all;
}

}  // namespace

bool remove_tree(const fs::path& dir) noexcept {
  try {
    const std::string top_name = dir.filename().native();
    // A trailing separator or a dot would name no entry of the parent.
    if (top_name.empty() || top_name == "." || top_name == "..") return false;
    const fs::path parent_path = dir.has_parent_path() ? dir.parent_path() : fs::path(".");
    UniqueFd top;
    do {
      top.reset(open(parent_path.c_str(),
                     O_PATH | O_DIRECTORY |  // only a starting point for the names below
                         O_CLOEXEC));        // a baker the other case starts must not inherit it
    } while (!top && errno == EINTR);
    if (!top) return false;

    bool all = true;
    // An explicit stack, one open descriptor per level; a level is removed from its
    // parent once everything in it has been tried.
    std::vector<Level> levels;
    const auto enter = [&](int parent, std::string name) {
      const int fd = open_for_emptying(parent, name.c_str());
      if (fd < 0) {
        // Not a directory (a link is one of those), or one that cannot be opened, which
        // can still be removed when it is empty.
        const int flags = errno == ENOTDIR || errno == ELOOP ? 0 : AT_REMOVEDIR;
        if (unlinkat(parent, name.c_str(), flags) != 0) all = false;
        return;
      }
      Level level{UniqueFd(fd), std::move(name), {}};
      if (!remove_all_but_subdirs(fd, level.subdirs)) all = false;
      levels.push_back(std::move(level));
    };
    enter(top.fd, top_name);
    while (!levels.empty()) {
      Level& level = levels.back();
      if (level.subdirs.empty()) {
        const std::string name = std::move(level.name);
        levels.pop_back();  // closes its descriptor
        const int parent = levels.empty() ? top.fd : levels.back().fd.fd;
        if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) all = false;
        continue;
      }
      std::string name = std::move(level.subdirs.back());
      level.subdirs.pop_back();
      // levels.size() is the depth of `name` below `dir`.
      if (levels.size() > static_cast<std::size_t>(REMOVE_TREE_MAX_DEPTH)) {
        all = false;
        continue;
      }
      enter(level.fd.fd, std::move(name));
    }
    return all;
  } catch (...) {
    // Only allocation can throw; the caller must never fail for a deletion.
    return false;
  }
}

}  // namespace preflight
