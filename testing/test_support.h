// What the project's tests and benchmarks share: a private directory, file helpers,
// and the message of a failed check.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

#include "check.h"

namespace preflight {

// A fresh directory for one test or benchmark, removed with its contents afterwards.
struct TestDir {
  std::filesystem::path path;

  TestDir() {
    std::string name = (std::filesystem::temp_directory_path() / "preflight-test-XXXXXX").native();
    if (::mkdtemp(name.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + name);
    }
    path = name;
  }
  ~TestDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  // Writes `content` to NAME in the directory with `mode`, and returns its path.
  std::filesystem::path write(const std::string& name, const std::string& content,
                              mode_t mode = 0644) const {
    const std::filesystem::path p = path / name;
    std::ofstream(p, std::ios::binary) << content;
    ::chmod(p.c_str(), mode);
    return p;
  }
};

// A small tmpfs mounted at `where` for the life of the value, to fill a file system on
// purpose; `mounted` is false where mounting is refused.
struct Tmpfs {
  std::filesystem::path at;
  bool mounted = false;
  Tmpfs(const std::filesystem::path& where, const char* size) : at(where) {
    std::filesystem::create_directories(at);
    mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, size) == 0;
  }
  ~Tmpfs() {
    if (mounted) ::umount2(at.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
};

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The names in `dir`, hidden ones included.
inline std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().native());
  }
  return names;
}

// Runs `body` in a forked child (to unshare or mount, or lose a limit, for good) and
// returns what it returned.
inline std::string in_child(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "pipe2 failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    const std::string result = body();
    (void)!::write(pipe_fds[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string result;
  char buf[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) result.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  ::waitpid(pid, nullptr, 0);
  return result;
}

// The message of the check that `body` failed, or "(no failure)".
inline std::string failure_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const CheckFailure& failure) {
    return failure.message();
  }
  return "(no failure)";
}

// Whether the kernel makes, for the user `uid`, the namespaces a sandbox is made of
// (user, mount, PID, network, IPC, UTS), asked of util-linux's unshare rather than of
// the suite's own code, so a fault of the suite's sandbox cannot pass for the kernel's
// refusal: empty when it does, else what unshare said.
inline std::string namespaces_refused(uid_t uid, gid_t gid) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "pipe2 failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], 2);
    ::dup2(pipe_fds[1], 1);
    if (uid != ::getuid() && (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
                              ::setresuid(uid, uid, uid) != 0)) {
      ::_exit(125);
    }
    ::execl("/usr/bin/unshare", "unshare", "--user", "--map-current-user", "--mount", "--pid", "--fork", "--net",
            "--ipc", "--uts", "true", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return said.empty() ? "unshare ended with wait status " + std::to_string(status) : said;
}

}  // namespace preflight
