#include "tree_compare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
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
  // It holds more names than are kept: past the bound when listed, or let go since.
  bool more[2] = {false, false};
  DirId id[2];
  std::size_t path_size = 0;  // the length of Walk::path while the walk is in it

  std::size_t pending(int side) const { return names[side].size() - next[side]; }

  // Gives back what its names no longer need: those already compared once they are
  // most of it, the spare room once the names fill less than half of it. Each costs
  // at most what was given back, so the walk stays linear.
  void compact(int side) {
    std::vector<std::string>& held = names[side];
    if (next[side] > 0 && next[side] * 2 >= held.size()) {
      held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(next[side]));
      next[side] = 0;
    }
    if (held.size() * 2 < held.capacity()) held.shrink_to_fit();
  }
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
  // The names held by all levels and not compared yet, on each side, and the outermost
  // level that may still hold some (the levels above it hold none, and never will).
  std::uint64_t pending[2] = {0, 0};
  std::size_t outermost[2] = {0, 0};

  const std::string& tree(int side) const { return side == 0 ? options.first_name : options.second_name; }

  fs::path shown(int side, const std::string& rel) const { return rel.empty() ? top[side] : top[side] / rel; }

  [[noreturn]] void failed(std::string_view call, int side, const std::string& rel, int err) const {
    fail_sys(CONTEXT, call, shown(side, rel).native(), err);
  }

  // NAME of the directory the walk is in, as messages show it.
  std::string entry_path(const std::string& name) const { return joined(path, name); }

  bool stopped() const { return result.cut || result.bytes_cut; }

  void record(TreeDifference difference) {
    if (options.wanted && !options.wanted(difference.path)) return;
    if (result.differences.size() < options.max_named) {
      result.differences.push_back(std::move(difference));
    } else {
      ++result.not_named;
    }
  }

  void differ(const std::string& rel, std::string what) {
    record(TreeDifference{rel, std::move(what), std::nullopt, {}, {}});
  }

  std::uint64_t entries_left() const { return options.max_entries - std::min(result.entries, options.max_entries); }

  // Lists the current directory of each side, keeping only as many of its first names
  // as entries are left to compare: a directory of millions of names is read, never
  // held. The walk compares this level's names before those left in the levels above,
  // so what no longer fits of those is let go, the outermost's last first: they could
  // not be reached before the bound anyway, and the level says it holds more.
  void list(Level& level) {
    const std::uint64_t left = entries_left();
    for (int side = 0; side < 2; ++side) {
      if (!list_first_names(dir[side].fd, level.names[side], static_cast<std::size_t>(left), level.more[side])) {
        failed("list", side, path, errno);
      }
      pending[side] += level.names[side].size();
      std::size_t& at = outermost[side];
      at = std::min(at, levels.size() - 1);
      while (pending[side] > left && at + 1 < levels.size()) {
        Level& outer = levels[at];
        const std::size_t drop =
            static_cast<std::size_t>(std::min<std::uint64_t>(outer.pending(side), pending[side] - left));
        if (drop > 0) {
          outer.names[side].resize(outer.names[side].size() - drop);
          outer.more[side] = true;
          pending[side] -= drop;
          outer.compact(side);
        }
        if (outer.pending(side) == 0) ++at;
      }
    }
  }

  // The next name of the current level on `side` has been looked at.
  void consume(Level& level, int side) {
    ++level.next[side];
    --pending[side];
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
      if (at >= size[0] && at >= size[1]) return;  // both ended here
      // Where holes cannot be told, zeros are read as data: the byte bound keeps that
      // to seconds.
      const std::uint64_t room = options.max_bytes - std::min(result.bytes, options.max_bytes);
      if (room == 0) {
        result.bytes_cut = true;
        return;
      }
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(COMPARE_CHUNK, room));
      const std::size_t got0 = read_at(0, fd[0].fd, chunk[0].data(), want, at, name);
      const std::size_t got1 = read_at(1, fd[1].fd, chunk[1].data(), want, at, name);
      result.bytes += std::max(got0, got1);
      const std::size_t common = std::min(got0, got1);
      const auto mismatch = std::mismatch(chunk[0].begin(), chunk[0].begin() + static_cast<std::ptrdiff_t>(common),
                                          chunk[1].begin());
      const auto same = static_cast<std::size_t>(mismatch.first - chunk[0].begin());
      if (same == common && got0 == got1) {
        if (got0 < want) return;  // both ended here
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
      if (options.wanted && !options.wanted(entry_path(name))) return;
      record(TreeDifference{entry_path(name), what, offset, context(0, fd[0].fd, offset, size[0], name),
                            context(1, fd[1].fd, offset, size[1], name)});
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
  // gone into, whatever its mode.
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
      // A path's first difference is enough; a directory's entries are still paths of
      // their own.
      if (kind != S_IFDIR || info[0].mount || info[1].mount) return;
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
    for (int side = 0; side < 2; ++side) {
      dir[side] = std::move(sub[side]);
      levels.back().compact(side);
    }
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

    while (!levels.empty() && !stopped()) {
      Level& level = levels.back();
      const auto& [first, second] = level.names;
      const bool ended[2] = {level.next[0] == first.size(), level.next[1] == second.size()};
      if (ended[0] && ended[1] && !level.more[0] && !level.more[1]) {
        if (levels.size() > 1) climb_out();
        levels.pop_back();
        continue;
      }
      // Names were left out of a listing: past its last kept name nothing can be told
      // of that side, and the entry bound is reached.
      if ((ended[0] && level.more[0]) || (ended[1] && level.more[1]) || result.entries >= options.max_entries) {
        result.cut = true;
        break;
      }
      ++result.entries;
      const std::size_t i = level.next[0];
      const std::size_t j = level.next[1];
      if (ended[1] || (!ended[0] && first[i] < second[j])) {
        differ(entry_path(first[i]), "is in " + tree(0) + " only");
        consume(level, 0);
      } else if (ended[0] || second[j] < first[i]) {
        differ(entry_path(second[j]), "is in " + tree(1) + " only");
        consume(level, 1);
      } else {
        // `level` may move when the walk goes below it: the name is copied first.
        const std::string name = first[i];
        consume(level, 0);
        consume(level, 1);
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
