#include "tree_compare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "cancel.h"
#include "check.h"
#include "dir_walk.h"
#include "unique_fd.h"

namespace preflight {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view CONTEXT = "compare the bakes' outputs";

// One directory the walk is in, on both sides: the names of each in byte order, the
// next one to look at, and the directories' ids (to climb back into them from below).
struct Level {
  std::vector<std::string> names[2];
  std::size_t next[2] = {0, 0};
  bool more[2] = {false, false};  // it holds more names than were kept (list)
  DirId id[2];
  std::size_t path_size = 0;  // the length of Walk::path while the walk is in it
};

std::string joined(const std::string& rel, const std::string& name) {
  return rel.empty() ? name : rel + "/" + name;
}

std::string kind_text(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return "a regular file";
    case S_IFDIR:
      return "a directory";
    case S_IFLNK:
      return "a symbolic link";
    case S_IFIFO:
      return "a FIFO";
    case S_IFSOCK:
      return "a socket";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    default:
      return "a file of unknown kind";
  }
}

std::string octal(mode_t mode) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04o", static_cast<unsigned>(mode));
  return buffer;
}

// The walk over both trees at once.
struct Walk {
  const TreeCompareOptions& options;
  fs::path top[2];
  UniqueFd dir[2];
  dev_t dev[2] = {0, 0};
  std::vector<Level> levels;
  // The path below the tops of the directory the walk is in ("" at the tops), kept as
  // the walk goes: an entry's own path is joined only for a message, so a deep tree
  // costs neither memory nor time for paths.
  std::string path;
  TreeComparison result;

  const std::string& tree(int side) const { return side == 0 ? options.first_name : options.second_name; }

  fs::path shown(int side, const std::string& rel) const { return rel.empty() ? top[side] : top[side] / rel; }

  [[noreturn]] void failed(std::string_view call, int side, const std::string& rel, int err) const {
    fail_sys(CONTEXT, call, shown(side, rel).native(), err);
  }

  // NAME of the directory the walk is in, as messages show it.
  std::string entry_path(const std::string& name) const { return joined(path, name); }

  void differ(const std::string& rel, std::string what) {
    result.difference = TreeDifference{rel, std::move(what), std::nullopt, {}, {}};
  }

  // Lists the current directory of each side, keeping only as many of its first names
  // as entries are left to compare: a directory of millions of names is read, never held.
  void list(Level& level) {
    const std::uint64_t left = options.max_entries - std::min(result.entries, options.max_entries);
    for (int side = 0; side < 2; ++side) {
      if (!list_first_names(dir[side].fd, level.names[side], static_cast<std::size_t>(left), level.more[side])) {
        failed("list", side, path, errno);
      }
    }
  }

  // Opens NAME of the current directory to read, opening up a file of ours that the
  // baker closed (chmod 000); its mode was compared before.
  UniqueFd open_file(int side, const std::string& name, const EntryInfo& info) {
    constexpr int FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd;
    do {
      fd = openat(dir[side].fd, name.c_str(), FLAGS);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == EACCES && info.uid == geteuid() &&
        chmod_no_follow(dir[side].fd, name.c_str(), (info.mode & 07777) | S_IRUSR)) {
      do {
        fd = openat(dir[side].fd, name.c_str(), FLAGS);
      } while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) failed("open", side, entry_path(name), errno);
    return UniqueFd(fd);
  }

  // Up to `count` bytes at `offset`, fewer only at the end of the file.
  std::size_t read_at(int side, int fd, char* buffer, std::size_t count, std::uint64_t offset,
                      const std::string& name) {
    std::size_t got = 0;
    while (got < count) {
      const ssize_t n = pread(fd, buffer + got, count - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed("read", side, entry_path(name), errno);
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }

  std::string context(int side, int fd, std::uint64_t offset, std::uint64_t size, const std::string& name) {
    const std::uint64_t from = offset > DIFFERENCE_CONTEXT ? offset - DIFFERENCE_CONTEXT : 0;
    std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(offset + DIFFERENCE_CONTEXT + 1, size) -
                                               std::min(from, size)),
                      '\0');
    bytes.resize(read_at(side, fd, bytes.data(), bytes.size(), from, name));
    return (from > 0 ? "..." : "") + escaped_bytes(bytes) + (from + bytes.size() < size ? "..." : "");
  }

  // Where the next data at or after `at` begins in the file open at `fd` of SIZE bytes:
  // its size when only a hole is left, `at` where holes cannot be told.
  static std::uint64_t next_data(int fd, std::uint64_t at, std::uint64_t size) {
    if (at >= size) return size;
    const off_t data = lseek(fd, static_cast<off_t>(at), SEEK_DATA);
    if (data >= 0) return std::min(static_cast<std::uint64_t>(data), size);
    return errno == ENXIO ? size : at;
  }

  void compare_contents(const std::string& name, const EntryInfo (&info)[2]) {
    UniqueFd fd[2] = {open_file(0, name, info[0]), open_file(1, name, info[1])};
    std::uint64_t size[2];
    for (int side = 0; side < 2; ++side) {
      struct stat now;
      if (fstat(fd[side].fd, &now) != 0) failed("fstat", side, entry_path(name), errno);
      size[side] = static_cast<std::uint64_t>(now.st_size);
    }
    std::vector<char> chunk[2] = {std::vector<char>(COMPARE_CHUNK), std::vector<char>(COMPARE_CHUNK)};
    for (std::uint64_t at = 0;;) {
      stop_if_cancelled(CONTEXT);
      // A stretch that is a hole in both files reads as zeros in both: skipped, so a
      // sparse file costs what its data does, not its size (a baker's `truncate -s 1T`).
      // Neither next data lies past either file's end, so a file that ends first is
      // still read to its end.
      at = std::max(at, std::min(next_data(fd[0].fd, at, size[0]), next_data(fd[1].fd, at, size[1])));
      const std::size_t got0 = read_at(0, fd[0].fd, chunk[0].data(), COMPARE_CHUNK, at, name);
      const std::size_t got1 = read_at(1, fd[1].fd, chunk[1].data(), COMPARE_CHUNK, at, name);
      const std::size_t common = std::min(got0, got1);
      const auto mismatch = std::mismatch(chunk[0].begin(), chunk[0].begin() + static_cast<std::ptrdiff_t>(common),
                                          chunk[1].begin());
      const auto same = static_cast<std::size_t>(mismatch.first - chunk[0].begin());
      if (same == common && got0 == got1) {
        if (got0 < COMPARE_CHUNK) return;  // both ended here
        at += got0;
        continue;
      }
      const std::uint64_t offset = at + same;
      std::string what = "differs at byte " + std::to_string(offset);
      if (same == common) {
        // One file ends where the other goes on.
        const int shorter = got0 < got1 ? 0 : 1;
        what += ", where it ends in " + tree(shorter) + " (" + std::to_string(offset) + " bytes; " +
                std::to_string(size[1 - shorter]) + " in " + tree(1 - shorter) + ")";
      }
      result.difference = TreeDifference{entry_path(name), what, offset, context(0, fd[0].fd, offset, size[0], name),
                                         context(1, fd[1].fd, offset, size[1], name)};
      return;
    }
  }

  std::string link_target(int side, const std::string& name) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = readlinkat(dir[side].fd, name.c_str(), target.data(), target.size());
    if (n < 0) failed("readlink", side, entry_path(name), errno);
    target.resize(static_cast<std::size_t>(n));
    return target;
  }

  // Compares the entry NAME of both current directories; a directory on both sides is
  // gone into.
  void compare_entry(const std::string& name) {
    EntryInfo info[2];
    for (int side = 0; side < 2; ++side) {
      if (!look_at(dir[side].fd, name.c_str(), dev[side], info[side])) failed("statx", side, entry_path(name), errno);
    }
    const mode_t kind = info[0].mode & S_IFMT;
    if (kind != (info[1].mode & S_IFMT)) {
      differ(entry_path(name), "is " + kind_text(info[0].mode) + " in " + tree(0) + " and " +
                            kind_text(info[1].mode) + " in " + tree(1));
      return;
    }
    const mode_t bits = options.mode_bits;
    if (kind != S_IFLNK && (info[0].mode & bits) != (info[1].mode & bits)) {
      differ(entry_path(name), "has mode " + octal(info[0].mode & bits) + " in " + tree(0) + " and " +
                            octal(info[1].mode & bits) + " in " + tree(1));
      return;
    }
    // A mount point of any kind (a file bind-mounted from outside the workspace too) is
    // compared by kind and mode only: what is mounted there is not the bake's.
    if (info[0].mount || info[1].mount) {
      if (info[0].mount != info[1].mount) differ(entry_path(name), "is a mount point in " + tree(info[0].mount ? 0 : 1) + " only");
      return;
    }
    if (kind == S_IFREG) {
      compare_contents(name, info);
    } else if (kind == S_IFLNK) {
      const std::string target[2] = {link_target(0, name), link_target(1, name)};
      if (target[0] != target[1]) {
        differ(entry_path(name), "is a link to \"" + escaped_bytes(target[0]) + "\" in " + tree(0) + " and to \"" +
                              escaped_bytes(target[1]) + "\" in " + tree(1));
      }
    } else if (kind == S_IFDIR) {
      descend(name);
    }
  }

  void descend(const std::string& name) {
    Level below;
    UniqueFd sub[2];
    bool mount[2] = {false, false};
    for (int side = 0; side < 2; ++side) {
      sub[side] = open_subdir(dir[side].fd, name.c_str(), dev[side], true, below.id[side]);
      if (!sub[side]) {
        if (errno != EXDEV) failed("open", side, entry_path(name), errno);
        mount[side] = true;  // mounted since it was looked at: never entered
      }
    }
    if (mount[0] || mount[1]) {
      if (mount[0] != mount[1]) differ(entry_path(name), "is a mount point in " + tree(mount[0] ? 0 : 1) + " only");
      return;
    }
    for (int side = 0; side < 2; ++side) dir[side] = std::move(sub[side]);
    if (!path.empty()) path += '/';
    path += name;
    below.path_size = path.size();
    levels.push_back(std::move(below));
    list(levels.back());
  }

  void climb_out() {
    const Level& parent = levels[levels.size() - 2];
    for (int side = 0; side < 2; ++side) {
      if (!climb(dir[side], parent.id[side])) failed("climb out of", side, path, errno);
    }
    path.resize(parent.path_size);
  }

  void run() {
    Level top_level;
    for (int side = 0; side < 2; ++side) {
      int fd;
      do {
        fd = open(top[side].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) failed("open", side, "", errno);
      dir[side] = UniqueFd(fd);
      if (!dir_id(dir[side].fd, top_level.id[side])) failed("fstat", side, "", errno);
      dev[side] = top_level.id[side].dev;
    }
    levels.push_back(std::move(top_level));
    list(levels.back());

    while (!levels.empty() && !result.difference && !result.cut) {
      Level& level = levels.back();
      const auto& [first, second] = level.names;
      std::size_t& i = level.next[0];
      std::size_t& j = level.next[1];
      if (i == first.size() && j == second.size()) {
        // Names were left out of the listing: the entry bound is reached.
        if (level.more[0] || level.more[1]) {
          result.cut = true;
          break;
        }
        if (levels.size() > 1) climb_out();
        levels.pop_back();
        continue;
      }
      if (result.entries >= options.max_entries) {
        result.cut = true;
        break;
      }
      ++result.entries;
      if (j == second.size() || (i < first.size() && first[i] < second[j])) {
        differ(entry_path(first[i]), "is in " + tree(0) + " only");
      } else if (i == first.size() || second[j] < first[i]) {
        differ(entry_path(second[j]), "is in " + tree(1) + " only");
      } else {
        // `level` may move when the walk goes below it: the name is copied first.
        const std::string name = first[i];
        ++i;
        ++j;
        compare_entry(name);
      }
    }
  }
};

}  // namespace

std::string escaped_bytes(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte >= 0x20 && byte < 0x7F) {
          out += c;
        } else {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", byte);
          out += hex;
        }
    }
  }
  return out;
}

TreeComparison compare_trees(const fs::path& first, const fs::path& second,
                             const TreeCompareOptions& options) {
  Walk walk{options, {first, second}, {}, {}, {}, {}, {}};
  walk.run();
  return std::move(walk.result);
}

}  // namespace preflight
