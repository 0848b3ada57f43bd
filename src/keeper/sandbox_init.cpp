#include "sandbox_init.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "keeper_channel.h"

namespace preflight {

namespace {

// The keeper's question on the link (ask_sandbox_init); its other bytes are 'G', go on,
// and 'S', stop, which any other byte means too.
constexpr char ASK = 'A';

// Writes `text` to a /proc file in one write, as the kernel wants its id maps.
bool write_proc_file(const char* path, const char* text, std::size_t size) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, text, size) == static_cast<ssize_t>(size);
  const int err = errno;
  close(fd);
  errno = err;
  return written;
}

// "ID ID 1\n": `id` mapped to itself, one id wide.
std::size_t identity_map(char (&map)[48], unsigned id) {
  char digits[16];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + id % 10);
    id /= 10;
  } while (id > 0);
  std::size_t at = 0;
  for (int copy = 0; copy < 2; ++copy) {
    for (std::size_t i = n; i > 0; --i) map[at++] = digits[i - 1];
    map[at++] = ' ';
  }
  map[at++] = '1';
  map[at++] = '\n';
  return at;
}

// Maps `uid` and `gid` to themselves in the user namespace just entered: -1, or the
// step that failed with errno set.
int write_id_maps(uid_t uid, gid_t gid) {
  // Required before an unprivileged gid_map; the file is missing before Linux 3.19.
  if (!write_proc_file("/proc/self/setgroups", "deny", 4) && errno != ENOENT) return SANDBOX_SETGROUPS;
  char map[48];
  if (!write_proc_file("/proc/self/uid_map", map, identity_map(map, uid))) return SANDBOX_UID_MAP;
  if (!write_proc_file("/proc/self/gid_map", map, identity_map(map, gid))) return SANDBOX_GID_MAP;
  return -1;
}

bool loopback_up() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request = {};
  std::memcpy(request.ifr_name, "lo", 3);
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  const int err = errno;
  close(fd);
  errno = err;
  return up;
}

// Creates the directories missing on the way to `path`, as the private /tmp lacks the
// levels of a workspace that lay in the host's /tmp. Elsewhere every level exists: a
// read-only file system answers EEXIST before EROFS.
bool make_mount_point(const char* path) {
  char prefix[PATH_MAX];
  const std::size_t size = std::strlen(path);
  if (size >= sizeof prefix) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(prefix, path, size + 1);
  for (std::size_t i = 1; i <= size; ++i) {
    if (prefix[i] != '/' && prefix[i] != '\0') continue;
    const char kept = prefix[i];
    prefix[i] = '\0';
    const bool made = mkdir(prefix, 0755) == 0 || errno == EEXIST;
    prefix[i] = kept;
    if (!made) return false;
  }
  return true;
}

// Clones the mount at `path` for a bind made once the system is read-only: its
// descriptor, -1 on failure, -2 when there is no path (the probe binds nothing).
int clone_mount(const char* path) {
  if (path == nullptr) return -2;
  return open_tree(AT_FDCWD, path, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
}

// Attaches a clone at the path it was taken from, read-only when asked.
bool bind_at(int tree, const char* path, bool read_only) {
  if (read_only) {
    mount_attr attr = {};
    attr.attr_set = MOUNT_ATTR_RDONLY;
    if (mount_setattr(tree, "", AT_EMPTY_PATH, &attr, sizeof attr) != 0) return false;
  }
  if (!make_mount_point(path)) return false;
  const bool moved = move_mount(tree, "", AT_FDCWD, path, MOVE_MOUNT_F_EMPTY_PATH) == 0;
  const int err = errno;
  close(tree);
  errno = err;
  return moved;
}

// Everything the init sets up before the program starts, in an order where each step
// still finds what it needs: the clones of the bound directories are taken while their
// paths still lead to the host's (one may be under /tmp), the system is made read-only
// before anything of the sandbox's own is mounted, /proc last, from inside the PID
// namespace. Returns -1, or the step that failed with errno set.
int set_up_sandbox(const SandboxView& view) {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWUTS) != 0) return SANDBOX_UNSHARE_REST;
  if (sethostname(SANDBOX_HOST_NAME.data(), SANDBOX_HOST_NAME.size()) != 0) return SANDBOX_HOST_NAME_STEP;
  (void)setdomainname("(none)", 6);  // the kernel's own default; the host's may name a network
  if (!loopback_up()) return SANDBOX_LOOPBACK;
  // Nothing mounted here reaches the host, nor anything the host mounts later here.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return SANDBOX_PRIVATE;
  const int read_only = clone_mount(view.read_only);
  if (read_only == -1) return SANDBOX_CLONE_READ_ONLY;
  const int writable = clone_mount(view.writable);
  if (writable == -1) return SANDBOX_CLONE_WRITABLE;
  const int home = clone_mount(view.home);
  if (home == -1) return SANDBOX_CLONE_HOME;
  mount_attr attr = {};
  attr.attr_set = MOUNT_ATTR_RDONLY;
  if (mount_setattr(AT_FDCWD, "/", AT_RECURSIVE, &attr, sizeof attr) != 0) return SANDBOX_READ_ONLY;
  if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) return SANDBOX_TMP;
  // POSIX shared memory and semaphores live here: as private as the IPC namespace.
  if (mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0 && errno != ENOENT) {
    return SANDBOX_SHM;
  }
  if (read_only >= 0 && !bind_at(read_only, view.read_only, true)) return SANDBOX_BIND_READ_ONLY;
  if (writable >= 0 && !bind_at(writable, view.writable, false)) return SANDBOX_BIND_WRITABLE;
  if (home >= 0 && !bind_at(home, view.home, false)) return SANDBOX_BIND_HOME;
  if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) return SANDBOX_PROC;
  return -1;
}

void write_step(int fd, int step) {
  const int message[2] = {step, errno};
  (void)!write(fd, message, sizeof message);
}

// Kills everything in the namespace but the init, round after round until nothing is
// left to reap (a process forking meanwhile is caught by the next round), reporting the
// program's end if it is among them. How many besides the program the kill ended.
std::size_t kill_namespace(pid_t program, const InitCalls& calls) {
  std::size_t killed = 0;
  for (;;) {
    // -1 from process 1: every process of the namespace but itself.
    kill(-1, SIGKILL);
    int status = 0;
    struct rusage usage = {};
    const pid_t pid = wait4(-1, &status, 0, &usage);
    if (pid < 0 && errno == EINTR) continue;
    if (pid <= 0) break;  // ECHILD: none left
    if (pid == program) {
      calls.exited(status, usage);
    } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
      ++killed;
    }
  }
  return killed;
}


}  // namespace

int enter_sandbox_namespaces() {
  // Taken before the unshare: until the maps are written, the new namespace shows
  // every id as the overflow id.
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) return SANDBOX_UNSHARE_USER;
  // A process that is not dumpable has a /proc/self of root's, whose id maps a user
  // other than root may not open: dumpable while it writes them. No baker can reach the
  // keeper meanwhile: a hermetic run's bakers each live in a PID namespace of their own,
  // where no keeper has a pid.
  (void)prctl(PR_SET_DUMPABLE, 1);
  const int step = write_id_maps(uid, gid);
  const int err = errno;
  (void)prctl(PR_SET_DUMPABLE, 0);
  errno = err;
  return step;
}

void run_sandbox_init(const SandboxView& view, const InitCalls& calls, int report_fd, int link) {
  const auto failed = [report_fd](int step) {
    write_step(report_fd, step);
    _exit(127);
  };
  // Not dumpable, as the keeper it was forked from: a baker running as root in the
  // sandbox can neither read its memory nor open its descriptors through /proc/1.
  if (prctl(PR_SET_DUMPABLE, 0) != 0) failed(SANDBOX_INIT);
  // The kernel kills the whole namespace once this process ends, and this process once
  // the keeper does; a keeper gone before the prctl has closed the link's other end.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failed(SANDBOX_INIT);
  pollfd gone = {link, 0, 0};
  if (poll(&gone, 1, 0) != 0) _exit(127);
  // A process group of its own, which job control stops with the rest of the tree.
  if (setsid() < 0) failed(SANDBOX_INIT);
  (void)prctl(PR_SET_NAME, SANDBOX_INIT_NAME.data());
  // Every signal stays blocked, as the keeper left them: from inside the namespace only
  // SIGCHLD, read here, means anything to process 1.
  sigset_t children;
  sigemptyset(&children);
  sigaddset(&children, SIGCHLD);
  const int signals = signalfd(-1, &children, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) failed(SANDBOX_INIT);
  if (const int step = set_up_sandbox(view); step >= 0) failed(step);

  pid_t program = calls.start(calls.context, report_fd);
  close(report_fd);
  // The keeper's report that the program started goes first.
  char request = 0;
  ssize_t n;
  while ((n = recv(link, &request, 1, 0)) < 0 && errno == EINTR) {
  }
  if (n <= 0) _exit(127);  // the keeper is gone, or failed: its death ends this one

  for (;;) {
    pollfd fds[2] = {{link, POLLIN, 0}, {signals, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;  // EINTR, or ENOMEM: look again
    if (fds[1].revents != 0) {
      signalfd_siginfo info;
      while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      }
      // Whatever has ended: the program's end is reported, orphans that came here go.
      int status = 0;
      struct rusage usage = {};
      for (pid_t pid; (pid = wait4(-1, &status, WNOHANG, &usage)) > 0;) {
        if (pid != program) continue;
        program = -1;
        calls.exited(status, usage);
      }
    }
    if (fds[0].revents != 0) {
      ssize_t got;
      while ((got = recv(link, &request, 1, 0)) < 0 && errno == EINTR) {
      }
      if (got == 1 && request == ASK) {
        calls.alive();
        continue;
      }
      calls.done(kill_namespace(program, calls));
      _exit(0);
    }
  }
}

void release_sandbox_init(int link) {
  const char go = 'G';
  while (send(link, &go, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

void ask_sandbox_init(int link) {
  while (send(link, &ASK, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

void stop_sandbox_init(int link, pid_t init) {
  kill(init, SIGCONT);
  const char stop = 'S';
  while (send(link, &stop, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  while (waitpid(init, nullptr, 0) < 0 && errno == EINTR) {
  }
}

int probe_sandbox_here() {
  if (const int step = enter_sandbox_namespaces(); step >= 0) return step;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return SANDBOX_FORK_INIT;
  const pid_t init = fork();
  if (init < 0) return SANDBOX_FORK_INIT;
  if (init == 0) {
    close(ends[0]);
    // Each step's outcome: the one that failed, or -1 for all of them; an init that ends
    // without saying either is no working sandbox.
    const int step = set_up_sandbox(SandboxView{});
    if (step >= 0) {
      write_step(ends[1], step);
    } else {
      const int done[2] = {-1, 0};
      (void)!write(ends[1], done, sizeof done);
    }
    _exit(0);
  }
  close(ends[1]);
  int message[2] = {-1, 0};
  ssize_t got;
  while ((got = read(ends[0], message, sizeof message)) < 0 && errno == EINTR) {
  }
  close(ends[0]);
  while (waitpid(init, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof message)) {
    errno = EIO;
    return SANDBOX_INIT;
  }
  errno = message[1];
  return message[0];
}

}  // namespace preflight
