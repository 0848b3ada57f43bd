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
  DirId id[2];
  std::string rel;  // the directory's path below the tops; "" for the tops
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
  TreeComparison result;

  const std::string& tree(int side) const { return side == 0 ? options.first_name : options.second_name; }

  fs::path shown(int side, const std::string& rel) const { return rel.empty() ? top[side] : top[side] / rel; }

  [[noreturn]] void failed(std::string_view call, int side, const std::string& rel, int err) const {
    fail_sys(CONTEXT, call, shown(side, rel).native(), err);
  }

  void differ(const std::string& rel, std::string what) {
    result.difference = TreeDifference{rel, std::move(what), std::nullopt, {}, {}};
  }

  void list(int side, Level& level) {
    if (!list_names(dir[side].fd, level.names[side])) failed("list", side, level.rel, errno);
  }

  // Opens NAME of the current directory to read, opening up a file of ours that the
  // baker closed (chmod 000); its mode was compared before.
  UniqueFd open_file(int side, const std::string& name, const struct stat& st, const std::string& rel) {
    constexpr int FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd;
    do {
      fd = openat(dir[side].fd, name.c_str(), FLAGS);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == EACCES && st.st_uid == geteuid() &&
        chmod_no_follow(dir[side].fd, name.c_str(), (st.st_mode & 07777) | S_IRUSR)) {
      do {
        fd = openat(dir[side].fd, name.c_str(), FLAGS);
      } while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) failed("open", side, rel, errno);
    return UniqueFd(fd);
  }

  // Up to `count` bytes at `offset`, fewer only at the end of the file.
  std::size_t read_at(int side, int fd, char* buffer, std::size_t count, std::uint64_t offset,
                      const std::string& rel) {
    std::size_t got = 0;
    while (got < count) {
      const ssize_t n = pread(fd, buffer + got, count - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed("read", side, rel, errno);
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }

  std::string context(int side, int fd, std::uint64_t offset, std::uint64_t size, const std::string& rel) {
    const std::uint64_t from = offset > DIFFERENCE_CONTEXT ? offset - DIFFERENCE_CONTEXT : 0;
    std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(offset + DIFFERENCE_CONTEXT + 1, size) -
                                               std::min(from, size)),
                      '\0');
    bytes.resize(read_at(side, fd, bytes.data(), bytes.size(), from, rel));
    return (from > 0 ? "..." : "") + escaped_bytes(bytes) + (from + bytes.size() < size ? "..." : "");
  }

  void compare_contents(const std::string& name, const struct stat (&st)[2], const std::string& rel) {
    UniqueFd fd[2] = {open_file(0, name, st[0], rel), open_file(1, name, st[1], rel)};
    std::uint64_t size[2];
    for (int side = 0; side < 2; ++side) {
      struct stat now;
      if (fstat(fd[side].fd, &now) != 0) failed("fstat", side, rel, errno);
      size[side] = static_cast<std::uint64_t>(now.st_size);
    }
    std::vector<char> chunk[2] = {std::vector<char>(COMPARE_CHUNK), std::vector<char>(COMPARE_CHUNK)};
    for (std::uint64_t at = 0;;) {
      stop_if_cancelled(CONTEXT);
      const std::size_t got0 = read_at(0, fd[0].fd, chunk[0].data(), COMPARE_CHUNK, at, rel);
      const std::size_t got1 = read_at(1, fd[1].fd, chunk[1].data(), COMPARE_CHUNK, at, rel);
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
      result.difference = TreeDifference{rel, what, offset, context(0, fd[0].fd, offset, size[0], rel),
                                         context(1, fd[1].fd, offset, size[1], rel)};
      return;
    }
  }

  std::string link_target(int side, const std::string& name, const std::string& rel) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = readlinkat(dir[side].fd, name.c_str(), target.data(), target.size());
    if (n < 0) failed("readlink", side, rel, errno);
    target.resize(static_cast<std::size_t>(n));
    return target;
  }

  // Compares the entry NAME of both current directories; a directory on both sides is
  // gone into.
  void compare_entry(const std::string& name) {
    Level& level = levels.back();
    const std::string rel = joined(level.rel, name);
    struct stat st[2];
    for (int side = 0; side < 2; ++side) {
      if (fstatat(dir[side].fd, name.c_str(), &st[side], AT_SYMLINK_NOFOLLOW) != 0) {
        failed("lstat", side, rel, errno);
      }
    }
    const mode_t kind = st[0].st_mode & S_IFMT;
    if (kind != (st[1].st_mode & S_IFMT)) {
      differ(rel, "is " + kind_text(st[0].st_mode) + " in " + tree(0) + " and " +
                      kind_text(st[1].st_mode) + " in " + tree(1));
      return;
    }
    const mode_t bits = options.mode_bits;
    if (kind != S_IFLNK && (st[0].st_mode & bits) != (st[1].st_mode & bits)) {
      differ(rel, "has mode " + octal(st[0].st_mode & bits) + " in " + tree(0) + " and " +
                      octal(st[1].st_mode & bits) + " in " + tree(1));
      return;
    }
    if (kind == S_IFREG) {
      compare_contents(name, st, rel);
    } else if (kind == S_IFLNK) {
      const std::string target[2] = {link_target(0, name, rel), link_target(1, name, rel)};
      if (target[0] != target[1]) {
        differ(rel, "is a link to \"" + escaped_bytes(target[0]) + "\" in " + tree(0) + " and to \"" +
                        escaped_bytes(target[1]) + "\" in " + tree(1));
      }
    } else if (kind == S_IFDIR) {
      descend(name, rel);
    }
  }

  void descend(const std::string& name, const std::string& rel) {
    Level below;
    below.rel = rel;
    UniqueFd sub[2];
    bool mount[2] = {false, false};
    for (int side = 0; side < 2; ++side) {
      sub[side] = open_subdir(dir[side].fd, name.c_str(), dev[side], true, below.id[side]);
      if (!sub[side]) {
        if (errno != EXDEV) failed("open", side, rel, errno);
        mount[side] = true;  // a mount the baker made: never entered
      }
    }
    if (mount[0] || mount[1]) {
      if (mount[0] != mount[1]) differ(rel, "is a mount point in " + tree(mount[0] ? 0 : 1) + " only");
      return;
    }
    for (int side = 0; side < 2; ++side) dir[side] = std::move(sub[side]);
    levels.push_back(std::move(below));
    for (int side = 0; side < 2; ++side) list(side, levels.back());
  }

  void climb_out() {
    const Level& done = levels.back();
    const Level& parent = levels[levels.size() - 2];
    for (int side = 0; side < 2; ++side) {
      if (!climb(dir[side], parent.id[side])) failed("climb out of", side, done.rel, errno);
    }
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
    for (int side = 0; side < 2; ++side) list(side, levels.back());

    while (!levels.empty() && !result.difference) {
      Level& level = levels.back();
      const auto& [first, second] = level.names;
      std::size_t& i = level.next[0];
      std::size_t& j = level.next[1];
      if (i == first.size() && j == second.size()) {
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
        differ(joined(level.rel, first[i]), "is in " + tree(0) + " only");
      } else if (i == first.size() || second[j] < first[i]) {
        differ(joined(level.rel, second[j]), "is in " + tree(1) + " only");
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
  Walk walk{options, {first, second}, {}, {}, {}, {}};
  walk.run();
  return std::move(walk.result);
}

}  // namespace preflight
