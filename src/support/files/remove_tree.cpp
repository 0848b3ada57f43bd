#include "remove_tree.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "dir_walk.h"
#include "unique_fd.h"

namespace preflight {

namespace {

namespace fs = std::filesystem;

// A directory on the way down from the top: its name in the level above, what it is
// (to check the climb back), and the names of its subdirectories still to empty. Only
// the deepest level has a descriptor open.
struct Level {
  std::string name;
  DirId id;
  std::vector<std::string> subdirs;
};

// Removes every entry of the directory open at FD but its subdirectories, whose names
// it adds to `subdirs`. False when any removal or the listing failed.
bool remove_all_but_subdirs(int fd, std::vector<std::string>& subdirs) {
  std::vector<std::string> names;
  bool all = list_names(fd, names);
  for (std::string& name : names) {
    // A failure to look is taken as a directory: opening it tells.
    struct stat st;
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) {
      subdirs.push_back(std::move(name));
    } else if (unlinkat(fd, name.c_str(), 0) != 0) {
      all = false;
    }
  }
  return all;
}

}  // namespace

bool remove_tree_at(int parent, const char* top_name) noexcept {
  try {
    struct stat top_st;
    if (fstatat(parent, top_name, &top_st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISDIR(top_st.st_mode)) return unlinkat(parent, top_name, 0) == 0;
    const dev_t dev = top_st.st_dev;

    bool all = true;
    // The levels from the top down to the one open at `here`; `levels[i].id` checks
    // the climb from level i + 1.
    std::vector<Level> levels;
    UniqueFd here;
    const auto enter = [&](int from, std::string name) {
      DirId id;
      UniqueFd fd = open_subdir(from, name.c_str(), dev, true, id);
      if (!fd) {
        // A link or another non-directory swapped in is removed as what it is; a
        // directory that cannot be opened can still go when it is empty; a mount stays.
        if (errno == ENOTDIR || errno == ELOOP) {
          if (unlinkat(from, name.c_str(), 0) != 0) all = false;
        } else if (errno == EXDEV || unlinkat(from, name.c_str(), AT_REMOVEDIR) != 0) {
          all = false;
        }
        return;
      }
      Level level{std::move(name), id, {}};
      if (!remove_all_but_subdirs(fd.fd, level.subdirs)) all = false;
      levels.push_back(std::move(level));
      here = std::move(fd);
    };
    enter(parent, top_name);
    while (!levels.empty()) {
      Level& level = levels.back();
      if (!level.subdirs.empty()) {
        std::string name = std::move(level.subdirs.back());
        level.subdirs.pop_back();
        enter(here.fd, std::move(name));
        continue;
      }
      const std::string name = std::move(level.name);
      levels.pop_back();
      if (levels.empty()) {
        here.reset();
        if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) all = false;
        break;
      }
      if (!climb(here, levels.back().id)) {
        // Moved away, or its parent is gone: the rest of the tree is out of reach
        // from here, and nothing is looked up by a path that may lead elsewhere.
        return false;
      }
      if (unlinkat(here.fd, name.c_str(), AT_REMOVEDIR) != 0) all = false;
    }
    return all;
  } catch (...) {
    // Only allocation can throw; the caller must never fail for a deletion.
    return false;
  }
}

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
    return remove_tree_at(top.fd, top_name.c_str());
  } catch (...) {
    return false;
  }
}

}  // namespace preflight
