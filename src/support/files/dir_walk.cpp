#include "dir_walk.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>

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

constexpr unsigned LOOKED_AT = STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_SIZE;

// statx where the kernel has it (5.8 on for the mount-root attribute); fstatat, which
// tells a mount only by its device, where it has not (or a sandbox refuses it).
bool look(int dir, const char* name, int flags, dev_t dev, EntryInfo& info) {
  struct statx stx;
  if (statx(dir, name, flags | AT_NO_AUTOMOUNT | AT_STATX_SYNC_AS_STAT, LOOKED_AT, &stx) == 0) {
    info.mode = stx.stx_mode;
    info.uid = stx.stx_uid;
    info.dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    info.ino = stx.stx_ino;
    info.size = stx.stx_size;
    const bool mount_root = (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                            (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    info.mount = mount_root || info.dev != dev;
    return true;
  }
  if (errno != ENOSYS) return false;
  struct stat st;
  if (fstatat(dir, name, &st, flags) != 0) return false;
  info = {st.st_mode, st.st_uid, st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size),
          st.st_dev != dev};
  return true;
}

// A level of a walk on the way down: its name in the level above, what it is (to
// check the climb back), and the names still to visit, the next one last. Only the
// deepest level has a descriptor open.
struct Level {
  std::string name;
  DirId id;
  std::vector<std::string> pending;
  std::size_t path_size;  // of the walk's path above this level, to cut it back to
};

}  // namespace

bool look_at(int dir, const char* name, dev_t dev, EntryInfo& info) {
  return look(dir, name, AT_SYMLINK_NOFOLLOW, dev, info);
}

bool fd_is_mount(int fd, dev_t dev, bool& mount) {
  EntryInfo info;
  if (!look(fd, "", AT_EMPTY_PATH, dev, info)) return false;
  mount = info.mount;
  return true;
}

bool dir_id(int dir, DirId& id) {
  struct stat st;
  if (fstat(dir, &st) != 0) return false;
  id = {st.st_dev, st.st_ino};
  return true;
}

bool chmod_no_follow(int dir, const char* name, mode_t mode) {
  // glibc 2.36 does fchmodat's AT_SYMLINK_NOFOLLOW through /proc/self/fd, which a bare
  // sandbox lacks; the fchmodat2 system call (Linux 6.6; 452 on every architecture,
  // unknown to these headers) takes the flag itself. Where it is missing or filtered,
  // glibc's way.
  constexpr long FCHMODAT2 = 452;
  return ::syscall(FCHMODAT2, dir, name, mode, AT_SYMLINK_NOFOLLOW) == 0 ||
         fchmodat(dir, name, mode, AT_SYMLINK_NOFOLLOW) == 0;
}

namespace {

// open_subdir for NAME as `info` saw it just before.
UniqueFd open_looked_at(int parent, const char* name, const EntryInfo& info, dev_t dev, bool open_up,
                        DirId& id) {
  // Looked at first, so that nothing is opened up that is not a directory of the walk:
  // a mount point's name shows the root of what is mounted there.
  if (S_ISLNK(info.mode)) {
    errno = ELOOP;
    return UniqueFd();
  }
  if (!S_ISDIR(info.mode)) {
    errno = ENOTDIR;
    return UniqueFd();
  }
  if (info.mount) {
    errno = EXDEV;
    return UniqueFd();
  }
  int fd = open_dir_at(parent, name);
  if (fd < 0 && errno == EACCES && open_up && info.uid == geteuid()) {
    // Not readable, so there is no descriptor to fchmod; a link swapped in under the
    // name meanwhile is refused, never followed.
    if (!chmod_no_follow(parent, name, (info.mode & 07777) | S_IRWXU)) {
      errno = EACCES;
      return UniqueFd();
    }
    fd = open_dir_at(parent, name);
  }
  if (fd < 0) return UniqueFd();
  UniqueFd dir(fd);
  // Again through the descriptor: the name may have been swapped since it was looked at.
  EntryInfo now;
  if (!look(dir.fd, "", AT_EMPTY_PATH, dev, now)) return UniqueFd();
  if (now.mount) {
    errno = EXDEV;
    return UniqueFd();
  }
  if (open_up && now.uid == geteuid() && (now.mode & S_IRWXU) != S_IRWXU) {
    // A failure shows as the failed steps inside.
    fchmod(dir.fd, (now.mode & 07777) | S_IRWXU);
  }
  id = {now.dev, now.ino};
  return dir;
}

}  // namespace

UniqueFd open_subdir(int parent, const char* name, dev_t dev, bool open_up, DirId& id) {
  EntryInfo info;
  if (!look_at(parent, name, dev, info)) return UniqueFd();
  return open_looked_at(parent, name, info, dev, open_up, id);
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

namespace {

// Calls `take` with each name of the directory open at `dir` but "." and "..", in the
// order the file system gives them, read through a descriptor of its own, until `take`
// returns false (errno E2BIG then). False with errno set when the listing failed.
template <typename Take>
bool each_name(int dir, Take take) {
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
  int err = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(listing);
    if (entry == nullptr) {
      whole = errno == 0;
      err = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!take(name)) {
      whole = false;
      err = E2BIG;
      break;
    }
  }
  closedir(listing);
  errno = err;
  return whole;
}

}  // namespace

bool list_names(int dir, std::vector<std::string>& names, std::size_t max) {
  const bool whole = each_name(dir, [&](std::string_view name) {
    if (names.size() == max) return false;
    names.emplace_back(name);
    return true;
  });
  const int err = errno;
  // In name order, so that what is kept and listed comes the same way each time.
  std::sort(names.begin(), names.end());
  errno = err;
  return whole;
}

bool list_first_names(int dir, std::vector<std::string>& names, std::size_t max, bool& more) {
  // A heap of the kept names in `names` itself, the largest on top, dropped when a
  // smaller one comes; sorted in place at the end, so no name is ever held twice.
  names.clear();
  more = false;
  const bool whole = each_name(dir, [&](std::string_view name) {
    if (names.size() == max) {
      more = true;
      if (max == 0 || name >= names.front()) return true;
      std::pop_heap(names.begin(), names.end());
      names.back().assign(name);
    } else {
      names.emplace_back(name);
    }
    std::push_heap(names.begin(), names.end());
    return true;
  });
  const int err = errno;
  std::sort_heap(names.begin(), names.end());
  errno = err;
  return whole;
}

WalkEnd walk_tree(int parent, const std::string& name, dev_t dev, bool open_up, const WalkSteps& steps,
                  std::uint64_t& listed, std::uint64_t max_entries) {
  // The path of the directory open at `here` from the top's parent, grown on the way
  // down and cut back on the way up: each step costs its own name, whatever the depth.
  std::string path;
  std::vector<Level> levels;
  UniqueFd here;
  // Enters NAME of `from` (at `path`) as `info` saw it (null: not looked at yet), or
  // tells why not.
  const auto enter = [&](int from, std::string entry, const EntryInfo* info) {
    DirId id;
    UniqueFd fd = info != nullptr ? open_looked_at(from, entry.c_str(), *info, dev, open_up, id)
                                  : open_subdir(from, entry.c_str(), dev, open_up, id);
    if (!fd) {
      const int err = errno;
      if (steps.refused) steps.refused({from, path, entry}, err);
      return;
    }
    if (steps.entered) steps.entered({fd.fd, path, entry});
    const std::size_t path_size = path.size();
    if (!path.empty()) path += '/';
    path += entry;
    Level level{std::move(entry), id, {}, path_size};
    const std::uint64_t room = max_entries - std::min(listed, max_entries);
    const std::size_t max = static_cast<std::size_t>(std::min<std::uint64_t>(room, SIZE_MAX));
    if (!list_names(fd.fd, level.pending, max)) {
      const int err = errno;
      if (steps.unlisted) {
        const std::string parent_path = path.substr(0, path_size);
        steps.unlisted({from, parent_path, level.name}, err);
      }
    }
    listed += level.pending.size();
    std::reverse(level.pending.begin(), level.pending.end());
    levels.push_back(std::move(level));
    here = std::move(fd);
  };
  enter(parent, name, nullptr);
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.pending.empty()) {
      const std::string done = std::move(level.name);
      path.resize(level.path_size);
      levels.pop_back();
      if (levels.empty()) {
        here.reset();
        if (steps.left) steps.left({parent, path, done});
        break;
      }
      if (!climb(here, levels.back().id)) return WalkEnd::Lost;
      if (steps.left) steps.left({here.fd, path, done});
      continue;
    }
    std::string entry = std::move(level.pending.back());
    level.pending.pop_back();
    EntryInfo info;
    const int error = look_at(here.fd, entry.c_str(), dev, info) ? 0 : errno;
    const bool walk_into = steps.visit && steps.visit({here.fd, path, entry}, info, error);
    if (walk_into) enter(here.fd, std::move(entry), error == 0 ? &info : nullptr);
  }
  return WalkEnd::Done;
}

}  // namespace preflight
