#include "subprocess.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cancel.h"
#include "case_report.h"
#include "check.h"
#include "unique_fd.h"

extern char** environ;

namespace preflight {

namespace {

// Looks whether the child has exited without reaping it: 1 when it has, 0 while it
// runs, -1 (errno set) when it cannot be waited for.
int peek_exit(pid_t pid) {
  siginfo_t info = {};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno != EINTR) return -1;
  }
  return info.si_pid != 0 ? 1 : 0;
}

// Kills the child's whole process group and reaps it unless it was already reaped,
// so no path out of run_captured leaves a running baker or a zombie behind. The group
// is signalled only while its leader is unreaped (running or a zombie): then -pid
// cannot name a stranger. A failed wait forgets the pid for the same reason.
struct Child {
  pid_t pid = -1;
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid <= 0) return;
    if (peek_exit(pid) >= 0) kill(-pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  [[noreturn]] void fail_wait(std::string_view context, std::string_view call, int err) {
    pid = -1;
    fail_sys(context, call, "", err);
  }
  bool exited(std::string_view context) {
    const int state = peek_exit(pid);
    if (state < 0) fail_wait(context, "waitid", errno);
    return state == 1;
  }
  void kill_group(std::string_view context) {
    exited(context);  // fails the case instead when the leader is gone
    kill(-pid, SIGKILL);
  }
  // Only this pid: wait4(-1) could take the other case's child. `usage` (when given)
  // gets the kernel's accounting of the child and the descendants it reaped.
  int reap(std::string_view context, struct rusage* usage = nullptr) {
    int status = 0;
    while (wait4(pid, &status, 0, usage) < 0) {
      if (errno != EINTR) fail_wait(context, "wait4", errno);
    }
    pid = -1;
    return status;
  }
};

// Whether a process other than `leader` is still running in the group `leader` leads.
// Only /proc tells: kill(-leader, 0) succeeds on the unreaped leader alone. Without a
// readable /proc nothing is found; the group is killed all the same.
bool others_in_group(pid_t leader) {
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);  // close-on-exec
  if (!proc) return false;
  while (const dirent* entry = readdir(proc.get())) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == leader) continue;
    // "PID (COMM) STATE PPID PGRP ...": COMM may hold anything, ')' included.
    const std::string path = "/proc/" + std::string(entry->d_name) + "/stat";
    int fd = -1;
    while ((fd = open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
    }
    const UniqueFd stat(fd);
    char buf[512];
    ssize_t n = -1;
    while (stat && (n = read(stat.fd, buf, sizeof buf - 1)) < 0 && errno == EINTR) {
    }
    if (n <= 0) continue;  // gone meanwhile
    buf[n] = '\0';
    const char* comm_end = std::strrchr(buf, ')');
    if (comm_end == nullptr || std::strlen(comm_end) < 4) continue;
    const char state = comm_end[2];
    char* pgrp_text = nullptr;
    (void)std::strtol(comm_end + 3, &pgrp_text, 10);  // PPID
    const long pgrp = std::strtol(pgrp_text, nullptr, 10);
    // A zombie has ended already; its parent reaps it.
    if (pgrp == leader && state != 'Z' && state != 'X') return true;
  }
  return false;
}

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

void check_rc(int rc, std::string_view context, std::string_view call) {
  if (rc != 0) fail_sys(context, call, "", rc);
}

// When the suite was started with 0, 1 or 2 closed, a pipe end can get one of those
// numbers. With every end above 2 the child's open onto 0 and dup2 onto 1 and 2 can
// never overwrite one another, whatever numbers the pipes got.
UniqueFd above_stdio(UniqueFd end, std::string_view context) {
  if (end.fd > 2) return end;
  // F_DUPFD_CLOEXEC: the copy must stay out of every child, like the original.
  int moved = fcntl(end.fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) fail_sys(context, "fcntl", "", errno);
  return UniqueFd(moved);
}

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Pipe make_pipe(std::string_view context) {
  int ends[2];
  // O_CLOEXEC at birth: a child that the other case starts between pipe() and a later
  // fcntl would inherit the write end and keep this case from ever seeing EOF.
  if (pipe2(ends, O_CLOEXEC) != 0) fail_sys(context, "pipe2", "", errno);
  UniqueFd r(ends[0]);
  UniqueFd w(ends[1]);
  return Pipe{above_stdio(std::move(r), context), above_stdio(std::move(w), context)};
}

[[noreturn]] void cancelled(Child& child, UniqueFd& out, UniqueFd& err, std::string_view context) {
  child.kill_group(context);
  out.reset();
  err.reset();
  child.reap(context);
  fail(std::string(context) + ": cancelled");
}

bool readable(const pollfd& p) { return p.revents != 0; }

// Milliseconds from now until `deadline`, rounded up so a poll does not wake early.
int millis_until(std::chrono::steady_clock::time_point deadline) {
  using std::chrono::milliseconds;
  const auto left = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<milliseconds::rep>(0, left.count()));
}

}  // namespace

CapturedRun run_captured(const std::string& program, const std::vector<std::string>& args,
                         std::string_view context) {
  Pipe out = make_pipe(context);
  Pipe err = make_pipe(context);

  FileActions fa;
  // Opened in the child, so the parent never holds a /dev/null descriptor to leak.
  check_rc(posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0), context,
           "posix_spawn_file_actions_addopen");
  check_rc(posix_spawn_file_actions_adddup2(&fa.actions, out.write_end.fd, 1), context,
           "posix_spawn_file_actions_adddup2");
  check_rc(posix_spawn_file_actions_adddup2(&fa.actions, err.write_end.fd, 2), context,
           "posix_spawn_file_actions_adddup2");
  // Our own descriptors are close-on-exec at birth, but a library's may not be (an
  // std::ifstream opens without O_CLOEXEC, on the other case's thread). Nothing above 2
  // reaches the child, whatever another thread holds open at the moment of the spawn.
  check_rc(posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3), context,
           "posix_spawn_file_actions_addclosefrom_np");

  SpawnAttr sa;
  sigset_t defaults;
  sigemptyset(&defaults);
  // Ignored dispositions survive exec: a baker with SIGPIPE or SIGXFSZ ignored fails
  // differently, one with SIGCHLD ignored cannot wait for its own children, and
  // SIGINT/SIGTERM/SIGHUP are the ones the harness itself handles.
  for (int sig : {SIGPIPE, SIGXFSZ, SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
  sigset_t empty;
  sigemptyset(&empty);
  check_rc(posix_spawnattr_setsigdefault(&sa.attr, &defaults), context, "posix_spawnattr_setsigdefault");
  // The mask survives exec too, and harness threads block signals.
  check_rc(posix_spawnattr_setsigmask(&sa.attr, &empty), context, "posix_spawnattr_setsigmask");
  // A group of its own, so a stop kills the baker together with its grandchildren.
  check_rc(posix_spawnattr_setpgroup(&sa.attr, 0), context, "posix_spawnattr_setpgroup");
  check_rc(posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                  POSIX_SPAWN_SETPGROUP),
           context, "posix_spawnattr_setflags");

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  Child child;
  // glibc reports the exec error itself (ENOENT, EACCES, ENOEXEC): never a status 127.
  int rc = posix_spawn(&child.pid, program.c_str(), &fa.actions, &sa.attr, argv.data(), environ);
  if (rc != 0) {
    child.pid = -1;
    fail_sys(context, "posix_spawn", program, rc);
  }
  // Only the child may hold the write ends, or EOF never comes.
  out.write_end.reset();
  err.write_end.reset();

  CapturedRun run;
  const int cancel_fd = case_cancel_fd();
  // The raw call: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++. A pidfd is
  // always close-on-exec. Where it is refused (a seccomp filter, an old kernel, no
  // descriptor left), the poll wakes every EXIT_POLL_TICK to look for the exit instead.
  const UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0)));
  struct Stream {
    UniqueFd* fd;
    std::string* bytes;
    const char* name;
  };
  Stream streams[2] = {{&out.read_end, &run.stdout_bytes, "stdout pipe"},
                       {&err.read_end, &run.stderr_bytes, "stderr pipe"}};
  // Running, then exited with its output given OUTPUT_GRACE to end, then its group killed.
  enum class Phase { running, grace, stopped } phase = Phase::running;
  std::chrono::steady_clock::time_point grace_ends;
  char buf[65536];
  for (;;) {
    const bool open = out.read_end || err.read_end;
    if (phase == Phase::grace && (!open || std::chrono::steady_clock::now() >= grace_ends)) {
      // Before the kill, which turns the helpers into zombies.
      run.stopped_helpers = others_in_group(child.pid);
      child.kill_group(context);
      phase = Phase::stopped;
    }
    if (phase == Phase::stopped && !open) break;
    int timeout = -1;
    if (phase == Phase::grace) timeout = millis_until(grace_ends);
    if (phase == Phase::running && !pidfd) timeout = static_cast<int>(EXIT_POLL_TICK.count());
    // Both pipes at once: draining one to its end first deadlocks as soon as the child
    // fills the other. A closed pipe, or the pidfd once done with, is -1, which poll skips.
    pollfd fds[4] = {{out.read_end.fd, POLLIN, 0},
                     {err.read_end.fd, POLLIN, 0},
                     {cancel_fd, POLLIN, 0},
                     {phase == Phase::running ? pidfd.fd : -1, POLLIN, 0}};
    if (poll(fds, 4, timeout) < 0) {
      if (errno == EINTR) continue;
      fail_sys(context, "poll", "", errno);
    }
    if (readable(fds[2])) cancelled(child, out.read_end, err.read_end, context);
    if (phase == Phase::running && (pidfd ? readable(fds[3]) : child.exited(context))) {
      phase = Phase::grace;
      grace_ends = std::chrono::steady_clock::now() + OUTPUT_GRACE;
    }
    for (int i = 0; i < 2; ++i) {
      if (!readable(fds[i])) continue;
      ssize_t n = read(streams[i].fd->fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail_sys(context, "read", streams[i].name, errno);
      }
      if (n == 0) {
        streams[i].fd->reset();
      } else {
        streams[i].bytes->append(buf, static_cast<size_t>(n));
      }
    }
  }
  if (run.stopped_helpers) case_notice(std::string(HELPERS_STOPPED_NOTICE));
  run.status = child.reap(context, &run.rusage);
  return run;
}

}  // namespace preflight
