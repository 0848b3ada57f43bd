#include "remove_tree.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "permission_bypass.h"
#include "test_support.h"

namespace preflight {
namespace {

namespace fs = std::filesystem;

// An unprivileged account, to own what the walk must not be able to open up.
constexpr uid_t NOBODY = 65534;

// A private directory per test, removed afterwards with root's full rights.
struct Area {
  fs::path root;
  Area() {
    std::string tmpl = testing::TempDir() + "remove-tree-test-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
    root = tmpl;
  }
  ~Area() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  Area(const Area&) = delete;
  Area& operator=(const Area&) = delete;
};

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

void make_dir(const fs::path& p, mode_t mode) {
  fs::create_directories(p);
  chmod(p.c_str(), mode);
}

// Everything below `dir`, relative to it, directories marked with '/'; root lists
// closed directories too.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    names.push_back(fs::relative(entry.path(), dir).native() +
                    (entry.is_directory() && !entry.is_symlink() ? "/" : ""));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Runs `body` in a forked child that has lost root's permission bypass (and checked
// that it has), and returns what the body returned, or why it could not run.
std::string without_bypass(const fs::path& area, const std::function<std::string()>& body) {
  // Made here, as root; the child, still uid 0 and so its owner, must be refused it.
  const fs::path probe = area / "probe";
  make_dir(probe, 0000);
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return "pipe2 failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    std::string result;
    if (!drop_permission_bypass()) {
      result = "could not drop the permission bypass";
    } else if (const int fd = open(probe.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
      result = "the bypass is still there: a directory of mode 0000 opened";
    } else if (errno != EACCES) {
      result = "probe: unexpected error " + std::to_string(errno);
    } else {
      result = body();
    }
    (void)!write(pipe_fds[1], result.data(), result.size());
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string result;
  char buf[512];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) result.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  waitpid(pid, nullptr, 0);
  rmdir(probe.c_str());
  return result;
}

std::string removed_all(const fs::path& dir) {
  return remove_tree(dir) ? "all removed" : "not all removed";
}

TEST(RemoveTree, OpensUpDirectoriesTheirOwnerClosedAsAnOrdinaryUserMust) {
  Area a;
  const fs::path ws = a.root / "ws";
  // As a baker leaves them: closed after it filled them, in every combination that
  // takes away listing, searching or writing, nested in one another.
  make_dir(ws / "out" / "ro", 0755);
  touch(ws / "out" / "ro" / "f");
  chmod((ws / "out" / "ro").c_str(), 0555);
  make_dir(ws / "out" / "locked" / "inner", 0755);
  touch(ws / "out" / "locked" / "inner" / "f");
  touch(ws / "out" / "locked" / "f");
  chmod((ws / "out" / "locked" / "inner").c_str(), 0000);
  chmod((ws / "out" / "locked").c_str(), 0000);
  make_dir(ws / "out" / "list-only", 0755);
  touch(ws / "out" / "list-only" / "f");
  chmod((ws / "out" / "list-only").c_str(), 0444);
  make_dir(ws / "out" / "write-only", 0755);
  touch(ws / "out" / "write-only" / "f");
  chmod((ws / "out" / "write-only").c_str(), 0300);
  touch(ws / "out" / "closed-file");
  chmod((ws / "out" / "closed-file").c_str(), 0000);
  chmod((ws / "out").c_str(), 0500);
  chmod(ws.c_str(), 0555);

  EXPECT_EQ(without_bypass(a.root, [&] { return removed_all(ws); }), "all removed");
  EXPECT_FALSE(fs::exists(fs::symlink_status(ws)));
}

TEST(RemoveTree, RemovesLinksAsLinksAndLeavesWhatTheyPointAtAlone) {
  struct Row {
    const char* name;
    // Plants links in (or as) `ws` that point into `outside`.
    std::function<void(const fs::path& ws, const fs::path& outside)> plant;
  };
  const Row rows[] = {
      {"a link to a directory outside",
       [](const fs::path& ws, const fs::path& o) { fs::create_directory_symlink(o, ws / "out" / "link"); }},
      {"a link to a file outside",
       [](const fs::path& ws, const fs::path& o) { fs::create_symlink(o / "closed" / "precious", ws / "f"); }},
      {"a dangling link", [](const fs::path& ws, const fs::path& o) { fs::create_symlink(o / "none", ws / "d"); }},
      {"the tree itself a link to a directory outside",
       [](const fs::path& ws, const fs::path& o) {
         fs::remove_all(ws);
         fs::create_directory_symlink(o, ws);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Area a;
    const fs::path ws = a.root / "ws";
    const fs::path outside = a.root / "outside";
    fs::create_directories(ws / "out");
    // What a walk that followed the link would empty, after opening it up.
    make_dir(outside / "closed", 0755);
    touch(outside / "closed" / "precious");
    chmod((outside / "closed").c_str(), 0555);
    row.plant(ws, outside);
    const std::vector<std::string> before = tree(outside);

    EXPECT_TRUE(remove_tree(ws));
    EXPECT_FALSE(fs::exists(fs::symlink_status(ws)));
    EXPECT_EQ(tree(outside), before);
    struct stat st;
    ASSERT_EQ(stat((outside / "closed").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0555u) << "the walk changed a mode outside the tree";
  }
}

TEST(RemoveTree, WhatCannotBeRemovedDoesNotStopItsSiblings) {
  Area a;
  const fs::path ws = a.root / "ws";
  // Many siblings, so that some come after the stuck one in whatever order the
  // directory lists them.
  for (int i = 0; i < 8; ++i) {
    make_dir(ws / ("dir-" + std::to_string(i)) / "sub", 0755);
    touch(ws / ("dir-" + std::to_string(i)) / "sub" / "f");
    touch(ws / ("file-" + std::to_string(i)));
  }
  // Another user's directory, closed to writing: its file cannot go, and it cannot be
  // opened up by someone who does not own it.
  make_dir(ws / "stuck", 0755);
  touch(ws / "stuck" / "f");
  chown((ws / "stuck").c_str(), NOBODY, NOBODY);
  chmod((ws / "stuck").c_str(), 0555);

  EXPECT_EQ(without_bypass(a.root, [&] { return removed_all(ws); }), "not all removed");
  EXPECT_EQ(tree(ws), (std::vector<std::string>{"stuck/", "stuck/f"}));
}

// A chain of `depth` directories below `top`, a file in the last; made by descriptor,
// since a path that long is more than the kernel resolves in one call.
void make_chain(const fs::path& top, int depth) {
  fs::create_directories(top);
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < depth && fd >= 0; ++i) {
    mkdirat(fd, "d", 0755);
    const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  ASSERT_GE(fd, 0);
  close(openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  close(fd);
}

TEST(RemoveTree, AnyDepthWithAFewDescriptors) {
  const auto open_descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  {
    // Deeper than any bound a walk holding a descriptor per level could afford; the
    // directories closed on the way, as a baker may leave them.
    Area a;
    const fs::path ws = a.root / "ws";
    make_chain(ws, 300);
    chmod((ws / "d" / "d").c_str(), 0000);
    EXPECT_EQ(without_bypass(a.root,
                             [&] {
                               const auto before = open_descriptors();
                               const std::string removed = removed_all(ws);
                               return open_descriptors() == before ? removed : "a descriptor left open";
                             }),
              "all removed");
    EXPECT_FALSE(fs::exists(fs::symlink_status(ws)));
  }
  {
    // 400 levels with room for 12 more descriptors than the child already has.
    Area a;
    const fs::path ws = a.root / "ws";
    make_chain(ws, 400);
    EXPECT_EQ(in_child([&]() -> std::string {
                const auto used = open_descriptors();
                const rlimit low{static_cast<rlim_t>(used + 12), static_cast<rlim_t>(used + 12)};
                if (setrlimit(RLIMIT_NOFILE, &low) != 0) return "setrlimit failed";
                return removed_all(ws);
              }),
              "all removed");
    EXPECT_FALSE(fs::exists(fs::symlink_status(ws)));
  }
}

// Everything below `dir` with its mode, for a comparison before and after.
std::vector<std::string> tree_with_modes(const fs::path& dir) {
  std::vector<std::string> entries;
  struct stat st;
  if (lstat(dir.c_str(), &st) == 0) entries.push_back(". " + std::to_string(st.st_mode & 07777));
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
    lstat(entry.path().c_str(), &st);
    entries.push_back(fs::relative(entry.path(), dir).native() + " " + std::to_string(st.st_mode & 07777));
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// A mount point in the tree, of any kind, is never entered, opened up or emptied: it
// stays as it was, with the directories above it. Each row in a mount namespace of a
// child of its own, so nothing outlives it.
TEST(RemoveTree, NeverEntersAMountPointOfAnyKind) {
  struct Row {
    const char* name;
    // Mounts something in `ws` (with a plain file in ws/out) and returns the mount
    // point, or "" when the kernel refused. `outside` holds dir/theirs and file.
    std::function<fs::path(const fs::path& ws, const fs::path& outside)> mount_it;
    bool as_user;  // removed with root's permission bypass dropped, as its owner
  };
  const auto tmpfs_closed = [](mode_t mode) {
    return [mode](const fs::path& ws, const fs::path&) -> fs::path {
      fs::path at = ws / "out" / "mnt";
      if (mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") != 0) return "";
      touch(at / "theirs");
      fs::create_directory(at / "sub");
      chmod(at.c_str(), mode);
      return at;
    };
  };
  const auto bind = [](const char* from, const char* to) {
    return [from, to](const fs::path& ws, const fs::path& outside) -> fs::path {
      fs::path at = ws / to;
      return mount((outside / from).c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0 ? at : "";
    };
  };
  const Row rows[] = {
      // Another file system, its root closed as a baker could close it.
      {"a tmpfs", tmpfs_closed(0555), false},
      // Its root closed to its owner, who removes the tree: the walk must not open it
      // up to look inside (its name shows the mount's root, not a directory of ours).
      {"a tmpfs closed to its owner", tmpfs_closed(0000), true},
      // Bind mounts of this file system show no change of device.
      {"a bind mount of a directory", bind("dir", "out/mnt"), false},
      {"a bind mount of a file", bind("file", "out/file"), false},
      {"the tree itself a bind mount", bind("dir", ""), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Area a;
    const fs::path ws = a.root / "ws";
    const fs::path outside = a.root / "outside";
    fs::create_directories(ws / "out" / "mnt");
    touch(ws / "out" / "file");
    touch(ws / "out" / "plain");
    fs::create_directories(outside / "dir");
    touch(outside / "dir" / "theirs");
    std::ofstream(outside / "file") << "SECRET";
    const std::vector<std::string> outside_before = tree_with_modes(outside);
    const std::string result = in_child([&]() -> std::string {
      if (unshare(CLONE_NEWNS) != 0) return "skip: unshare";
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip: private";
      const fs::path at = row.mount_it(ws, outside);
      if (at.empty()) return "skip: mount";
      const std::vector<std::string> before = tree_with_modes(at);
      std::string text;
      // A thread of its own: capabilities are per thread, and the checks below run as root.
      std::thread([&] {
        if (row.as_user && !drop_permission_bypass()) {
          text = "could not drop the permission bypass";
          return;
        }
        text = removed_all(ws);
      }).join();
      text += tree_with_modes(at) == before ? ", mount untouched" : ", the mount was changed";
      if (!at.native().starts_with(ws.native() + "/")) return text;
      return text + (fs::exists(ws / "out" / "plain") ? ", a plain file stayed" : "");
    });
    if (result.rfind("skip: ", 0) == 0) GTEST_SKIP() << "no private mount (" << result << ")";
    EXPECT_EQ(result, "not all removed, mount untouched");
    EXPECT_EQ(tree_with_modes(outside), outside_before);
  }
}

TEST(RemoveTree, ATreeThatIsGoneOrNoTreeIsNoHarm) {
  Area a;
  touch(a.root / "keep");
  for (const fs::path& dir : {a.root / "gone", a.root / "gone" / "deeper", a.root / ".",
                              fs::path(a.root.native() + "/")}) {
    SCOPED_TRACE(dir.native());
    EXPECT_FALSE(remove_tree(dir));
  }
  EXPECT_TRUE(fs::exists(a.root / "keep"));
}

}  // namespace
}  // namespace preflight
