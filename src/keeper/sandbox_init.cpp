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

#include <dirent.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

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

// Where the sandbox's root is put together before the init changes to it: the host's
// /tmp, which the root then covers in this mount namespace, so it is taken last.
constexpr const char* STAGE = "/tmp";

// The system's directories shown read-only, those that exist; every /lib* besides.
constexpr const char* SYSTEM_DIRECTORIES[] = {"usr", "bin", "sbin", "etc", "opt"};

// The devices of the minimal /dev, bound from the host's (a user namespace may not make
// device nodes), and its links into the sandbox's /proc.
constexpr const char* DEVICES[] = {"null", "zero", "full", "random", "urandom", "tty"};
constexpr std::pair<const char*, const char*> DEVICE_LINKS[] = {
    {"fd", "/proc/self/fd"}, {"stdin", "/proc/self/fd/0"}, {"stdout", "/proc/self/fd/1"},
    {"stderr", "/proc/self/fd/2"}};

// `path` inside the stage.
std::string staged(std::string_view path) { return std::string(STAGE) + std::string(path); }

bool under(std::string_view path, std::string_view dir) {
  return path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/';
}

// Creates the directories missing on the way to `path` (a staged path), and `path`
// itself as a directory or, for a file's bind, an empty file. A level that exists is
// kept: a read-only file system answers EEXIST before EROFS.
bool make_mount_point(const std::string& path, bool directory) {
  for (std::size_t at = std::string_view(STAGE).size() + 1; at < path.size(); ++at) {
    if (path[at] != '/') continue;
    if (mkdir(path.substr(0, at).c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  if (directory) return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
  // A file shown already (a program under /usr) is only covered by its own bind; never
  // opened for writing, which a running program's file refuses.
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) return true;
  const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool mount_tmpfs(const std::string& path, const char* options) {
  return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST
             ? mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options) == 0
             : false;
}

bool read_only_tree(int tree_or_at, const char* path, unsigned flags) {
  mount_attr attr = {};
  attr.attr_set = MOUNT_ATTR_RDONLY;
  return mount_setattr(tree_or_at, path, flags, &attr, sizeof attr) == 0;
}

// One path of the host shown in the sandbox at its own path: a clone of its mount tree
// taken while the host's paths still lead to it (one may be under /tmp).
struct Bind {
  std::string path;
  int tree = -1;
  bool directory = true;
};

// Clones `path` with every mount below it, read-only when asked: -1 on failure.
int clone_tree(const char* path, bool read_only, bool* directory) {
  struct stat st {};
  if (stat(path, &st) != 0) return -1;
  *directory = S_ISDIR(st.st_mode);
  const int tree = open_tree(AT_FDCWD, path, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE);
  if (tree < 0) return -1;
  if (read_only && !read_only_tree(tree, "", AT_EMPTY_PATH | AT_RECURSIVE)) {
    const int err = errno;
    close(tree);
    errno = err;
    return -1;
  }
  return tree;
}

// The system's directories, at their own places in the stage: each bound with every
// mount below it, all read-only; a link kept as a link (/bin to usr/bin).
int stage_system() {
  std::vector<std::string> names(std::begin(SYSTEM_DIRECTORIES), std::end(SYSTEM_DIRECTORIES));
  if (DIR* root = opendir("/")) {
    while (const dirent* entry = readdir(root)) {
      if (std::strncmp(entry->d_name, "lib", 3) == 0) names.emplace_back(entry->d_name);
    }
    closedir(root);
  }
  for (const std::string& name : names) {
    const std::string host = "/" + name;
    struct stat st {};
    if (lstat(host.c_str(), &st) != 0) continue;  // not on this system
    const std::string path = staged(host);
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      const ssize_t n = readlink(host.c_str(), target, sizeof target - 1);
      if (n < 0) return SANDBOX_SYSTEM;
      target[n] = '\0';
      if (symlink(target, path.c_str()) != 0) return SANDBOX_SYSTEM;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    if (mkdir(path.c_str(), 0755) != 0 || mount(host.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      return SANDBOX_SYSTEM;
    }
    // Every mount below too: a separate /usr/local or a tmpfs mounted under /opt.
    if (!read_only_tree(AT_FDCWD, path.c_str(), AT_RECURSIVE)) return SANDBOX_READ_ONLY;
  }
  return -1;
}

// The minimal /dev: the harmless devices, the links into /proc, a private /dev/shm.
int stage_dev() {
  const std::string dev = staged("/dev");
  if (!mount_tmpfs(dev, "mode=0755")) return SANDBOX_DEV;
  for (const char* name : DEVICES) {
    const std::string host = std::string("/dev/") + name;
    if (access(host.c_str(), F_OK) != 0) continue;
    const std::string path = dev + "/" + name;
    if (!make_mount_point(path, false) || mount(host.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return SANDBOX_DEV;
    }
  }
  for (const auto& [name, target] : DEVICE_LINKS) {
    if (symlink(target, (dev + "/" + name).c_str()) != 0) return SANDBOX_DEV;
  }
  // POSIX shared memory and semaphores live here: as private as the IPC namespace.
  if (!mount_tmpfs(dev + "/shm", "mode=1777")) return SANDBOX_SHM;
  return -1;
}

// Everything the init sets up before the program starts, in an order where each step
// still finds what it needs: the clones of the shown paths are taken while their paths
// still lead to the host's, the root is put together on a tmpfs staged over the host's
// /tmp, /proc mounted while the host's is still visible (the kernel wants that), and
// the root changed last. Nothing of the host is in the sandbox but what is bound here.
// Returns -1, or the step that failed with errno set.
int set_up_sandbox(const SandboxView& view) {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWUTS) != 0) return SANDBOX_UNSHARE_REST;
  if (sethostname(SANDBOX_HOST_NAME.data(), SANDBOX_HOST_NAME.size()) != 0) return SANDBOX_HOST_NAME_STEP;
  (void)setdomainname("(none)", 6);  // the kernel's own default; the host's may name a network
  if (!loopback_up()) return SANDBOX_LOOPBACK;
  // Nothing mounted here reaches the host, nor anything the host mounts later here.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return SANDBOX_PRIVATE;

  std::vector<Bind> binds;
  const auto take = [&binds](const char* path, bool read_only) {
    if (path == nullptr) return true;
    Bind bind{path, -1, true};
    bind.tree = clone_tree(path, read_only, &bind.directory);
    if (bind.tree < 0) return false;
    binds.push_back(std::move(bind));
    return true;
  };
  if (!take(view.read_only, true)) return SANDBOX_CLONE_READ_ONLY;
  if (!take(view.writable, false)) return SANDBOX_CLONE_WRITABLE;
  if (!take(view.home, false)) return SANDBOX_CLONE_HOME;
  for (std::size_t i = 0; i < view.shown_count; ++i) {
    if (!take(view.shown[i], true)) return SANDBOX_CLONE_SHOWN;
  }
  // The private directories the suite made for this run, or -1: an empty tmpfs each.
  int private_trees[3] = {-1, -1, -1};
  if (view.private_dir != nullptr) {
    const char* names[3] = {PRIVATE_TMP, PRIVATE_VAR_TMP, PRIVATE_HOME};
    for (int i = 0; i < 3; ++i) {
      const std::string path = std::string(view.private_dir) + "/" + names[i];
      private_trees[i] = open_tree(AT_FDCWD, path.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
      if (private_trees[i] < 0) return SANDBOX_PRIVATE_DIR;
    }
  }

  if (mount("tmpfs", STAGE, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return SANDBOX_ROOT;
  if (const int step = stage_system(); step >= 0) return step;
  if (mkdir(staged("/proc").c_str(), 0555) != 0 ||
      mount("proc", staged("/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    return SANDBOX_PROC;
  }
  if (const int step = stage_dev(); step >= 0) return step;
  // The private directories a program may write in, each empty; a bind below one gets
  // read-only levels above it, not this directory's writable ones.
  const auto private_mount = [](const char* path, int tree, const char* options) {
    const std::string at = staged(path);
    if (tree < 0) return make_mount_point(at, true) && mount_tmpfs(at, options);
    return make_mount_point(at, true) && move_mount(tree, "", AT_FDCWD, at.c_str(), MOVE_MOUNT_F_EMPTY_PATH) == 0;
  };
  if (!private_mount("/tmp", private_trees[0], "mode=1777")) return SANDBOX_TMP;
  std::vector<std::string> private_dirs = {"/tmp", "/var/tmp", "/run", "/dev/shm"};
  if (!private_mount("/var/tmp", private_trees[1], "mode=1777") || !mount_tmpfs(staged("/run"), "mode=0755")) {
    return SANDBOX_PRIVATE_DIR;
  }
  if (view.user_home != nullptr) {
    if (!private_mount(view.user_home, private_trees[2], "mode=0700")) return SANDBOX_PRIVATE_DIR;
    private_dirs.emplace_back(view.user_home);
  }
  for (const int tree : private_trees) {
    if (tree >= 0) close(tree);
  }

  // Parents before what lies below them.
  std::sort(binds.begin(), binds.end(), [](const Bind& a, const Bind& b) { return a.path < b.path; });
  std::vector<std::string> levels;  // read-only tmpfs mounts holding the levels of binds
  for (Bind& bind : binds) {
    for (const std::string& dir : private_dirs) {
      if (!under(bind.path, dir)) continue;
      const auto first = bind.path.find('/', dir.size() + 1);
      if (first == std::string::npos) break;  // directly in it: no level between
      const std::string top = bind.path.substr(0, first);
      if (std::find(levels.begin(), levels.end(), top) == levels.end()) {
        if (!mount_tmpfs(staged(top), "mode=0755")) return SANDBOX_LEVELS;
        levels.push_back(top);
      }
      break;
    }
    const int step = bind.path == (view.read_only ? view.read_only : "")   ? SANDBOX_BIND_READ_ONLY
                     : bind.path == (view.writable ? view.writable : "") ? SANDBOX_BIND_WRITABLE
                     : bind.path == (view.home ? view.home : "")         ? SANDBOX_BIND_HOME
                                                                         : SANDBOX_BIND_SHOWN;
    const std::string path = staged(bind.path);
    if (!make_mount_point(path, bind.directory)) return SANDBOX_MOUNT_POINT;
    if (move_mount(bind.tree, "", AT_FDCWD, path.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0) return step;
    close(bind.tree);
    bind.tree = -1;
  }
  // The levels above the binds, and the root's own, read-only from now on.
  for (const std::string& top : levels) {
    if (!read_only_tree(AT_FDCWD, staged(top).c_str(), 0)) return SANDBOX_LEVELS;
  }
  if (!read_only_tree(AT_FDCWD, STAGE, 0)) return SANDBOX_READ_ONLY;
  // The root becomes the stage; the host's, below it, is let go.
  if (chdir(STAGE) != 0 || syscall(SYS_pivot_root, ".", ".") != 0 || umount2(".", MNT_DETACH) != 0 ||
      chdir(SANDBOX_WORKING_DIRECTORY.data()) != 0) {
    return SANDBOX_PIVOT;
  }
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
