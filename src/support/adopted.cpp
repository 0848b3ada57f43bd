#include "adopted.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "unique_fd.h"

namespace preflight {

namespace {

using Dir = std::unique_ptr<DIR, int (*)(DIR*)>;

Dir open_dir(const std::string& path) {
  return Dir(opendir(path.c_str()), closedir);  // glibc opens it close-on-exec
}

// The whole of a small /proc file, or "" when it cannot be read (a process that ended).
std::string proc_text(const std::string& path) {
  int fd = -1;
  while ((fd = open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
  }
  const UniqueFd file(fd);
  std::string text;
  char buf[4096];
  for (ssize_t n = 0; file && (n = read(file.fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// The process's children now: each thread has its own list, and an adopted process
// may be on any of them.
std::vector<pid_t> suite_children() {
  std::vector<pid_t> children;
  const Dir tasks = open_dir("/proc/self/task");
  while (const dirent* task = tasks ? readdir(tasks.get()) : nullptr) {
    if (task->d_name[0] == '.') continue;
    const std::string list = proc_text("/proc/self/task/" + std::string(task->d_name) + "/children");
    const char* at = list.c_str();
    for (char* end = nullptr;; at = end) {
      const long pid = std::strtol(at, &end, 10);
      if (end == at) break;
      children.push_back(static_cast<pid_t>(pid));
    }
  }
  return children;
}

// Whether `pid` holds one of `pipes` open for writing: only a write end keeps the
// suite from its end of the output. The read ends do not count, so the other case's
// child, which holds every descriptor of the suite from its fork until its exec, is
// never taken for a holder. The link's mode is the descriptor's access mode.
bool holds_for_writing(pid_t pid, const std::vector<ino_t>& pipes) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  const Dir dir = open_dir(fds);
  while (const dirent* entry = dir ? readdir(dir.get()) : nullptr) {
    char target[64];
    const ssize_t n = readlinkat(dirfd(dir.get()), entry->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    // "pipe:[INODE]"
    constexpr std::string_view PIPE = "pipe:[";
    if (std::string_view(target).substr(0, PIPE.size()) != PIPE) continue;
    const ino_t inode = std::strtoull(target + PIPE.size(), nullptr, 10);
    if (std::find(pipes.begin(), pipes.end(), inode) == pipes.end()) continue;
    struct stat link = {};
    if (fstatat(dirfd(dir.get()), entry->d_name, &link, AT_SYMLINK_NOFOLLOW) == 0 &&
        (link.st_mode & S_IWUSR) != 0) {
      return true;
    }
  }
  return false;
}

// Reaps `pid`, a child of the suite, and tells whether it was killed by SIGKILL.
bool reaped_killed(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Kills and reaps the suite's children that `chosen` picks, round after round, until
// a round finds none or `rounds` have passed; how many were still running.
std::size_t stop_children(const std::function<bool(pid_t)>& chosen, int rounds) {
  std::size_t running = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<pid_t> found = suite_children();
    std::erase_if(found, [&](pid_t pid) { return !chosen(pid); });
    if (found.empty()) break;
    // Unreaped, and the suite alone reaps them: each pid is still that child's.
    for (pid_t pid : found) kill(pid, SIGKILL);
    for (pid_t pid : found) running += reaped_killed(pid) ? 1 : 0;
  }
  return running;
}

}  // namespace

std::size_t reap_group(pid_t group) {
  std::size_t killed = 0;
  int status = 0;
  for (;;) {
    if (wait4(-group, &status, 0, nullptr) < 0) {
      if (errno == EINTR) continue;
      return killed;  // ECHILD: none of the group is the suite's child any more
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ++killed;
  }
}

std::size_t stop_pipe_holders(const std::vector<ino_t>& pipes) {
  return stop_children([&](pid_t pid) { return holds_for_writing(pid, pipes); }, PIPE_HOLDER_ROUNDS);
}

std::size_t stop_adopted_processes() {
  return stop_children([](pid_t) { return true; }, INT_MAX);
}

}  // namespace preflight
