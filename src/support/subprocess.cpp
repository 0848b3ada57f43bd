#include "subprocess.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cancel.h"
#include "check.h"
#include "unique_fd.h"

extern char** environ;

namespace preflight {

namespace {

// Kills the child's whole process group and reaps it unless it was already reaped,
// so no path out of run_captured leaves a running baker or a zombie behind.
struct Child {
  pid_t pid = -1;
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid <= 0) return;
    // The unreaped leader keeps the group id alive, so -pid cannot name a stranger.
    kill(-pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Only this pid: waitpid(-1) could take the other case's child.
  int reap(std::string_view context) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) fail_sys(context, "waitpid", "", errno);
    }
    pid = -1;
    return status;
  }
};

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
  kill(-child.pid, SIGKILL);
  out.reset();
  err.reset();
  child.reap(context);
  fail(std::string(context) + ": cancelled");
}

bool readable(const pollfd& p) { return p.revents != 0; }

// Waits for the child's end while still watching the cancel descriptor, so a child
// that closed its output and kept running can be stopped too.
void await_exit(Child& child, UniqueFd& out, UniqueFd& err, int cancel_fd, std::string_view context) {
  if (cancel_fd < 0) return;
  // The raw call: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++. A pidfd is
  // always close-on-exec.
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0)));
  if (pidfd.fd < 0) return;  // an old kernel: the plain waitpid still reaps it
  pollfd fds[2] = {{pidfd.fd, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
  while (poll(fds, 2, -1) < 0) {
    if (errno != EINTR) fail_sys(context, "poll", "", errno);
  }
  if (!readable(fds[0])) cancelled(child, out, err, context);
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
  // differently, and SIGINT/SIGTERM are the ones the harness itself handles.
  for (int sig : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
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
  struct Stream {
    UniqueFd* fd;
    std::string* bytes;
    const char* name;
  };
  Stream streams[2] = {{&out.read_end, &run.stdout_bytes, "stdout pipe"},
                       {&err.read_end, &run.stderr_bytes, "stderr pipe"}};
  char buf[65536];
  // Both pipes at once: draining one to its end first deadlocks as soon as the child
  // fills the other.
  while (out.read_end.fd >= 0 || err.read_end.fd >= 0) {
    // A closed pipe gets fd -1, which poll skips.
    pollfd fds[3] = {{out.read_end.fd, POLLIN, 0}, {err.read_end.fd, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      fail_sys(context, "poll", "", errno);
    }
    if (readable(fds[2])) cancelled(child, out.read_end, err.read_end, context);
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
  await_exit(child, out.read_end, err.read_end, cancel_fd, context);
  run.status = child.reap(context);
  return run;
}

}  // namespace preflight
