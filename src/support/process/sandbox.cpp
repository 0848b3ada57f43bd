#include "sandbox.h"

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
#include <cstdlib>
#include <cstring>

#include "check.h"
#include "files.h"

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

// "ID ID 1\n": `id` mapped to itself, one id wide. Formatted by hand: nothing here may
// allocate or take a lock.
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

// A small setting of the system: a /proc/sys file's first line, or with "FILE:FIELD" the
// value of a "FIELD:\tVALUE" line of FILE (/proc/self/status); nullopt when unreadable.
std::optional<std::string> read_setting(const char* setting) {
  const std::string_view name = setting;
  const auto colon = name.find(':');
  try {
    std::string text = read_regular_file(std::string(name.substr(0, colon)), "read setting", 1 << 16);
    if (colon != std::string_view::npos) {
      const std::string field = "\n" + std::string(name.substr(colon + 1)) + ":\t";
      const auto at = ("\n" + text).find(field);
      if (at == std::string::npos) return std::nullopt;
      text.erase(0, at + field.size() - 1);
    }
    if (const auto end = text.find('\n'); end != std::string::npos) text.resize(end);
    return text;
  } catch (const CheckFailure&) {
    return std::nullopt;
  }
}

}  // namespace

std::vector<std::string> sandbox_environment(const SandboxSettings& settings) {
  std::vector<std::string> environment;
  const auto passed = [&settings](std::string_view name) {
    for (const std::string& p : settings.passed) {
      if (p == name) return true;
    }
    return false;
  };
  for (const std::string_view variable : SANDBOX_ENVIRONMENT) {
    if (!passed(variable.substr(0, variable.find('=')))) environment.emplace_back(variable);
  }
  for (std::size_t i = 0; i < settings.passed.size(); ++i) {
    const std::string& name = settings.passed[i];
    bool repeated = false;
    for (std::size_t j = 0; j < i; ++j) repeated = repeated || settings.passed[j] == name;
    const char* value = std::getenv(name.c_str());
    if (!repeated && value != nullptr) environment.push_back(name + "=" + value);
  }
  return environment;
}

Sandbox make_sandbox(const SandboxSettings& settings, std::string read_only, std::string writable) {
  return Sandbox{sandbox_environment(settings), std::move(read_only), std::move(writable), {}};
}

std::string sandbox_step_text(int step, const Sandbox* sandbox) {
  const std::string read_only = sandbox != nullptr ? " " + sandbox->read_only : "";
  const std::string writable = sandbox != nullptr ? " " + sandbox->writable : "";
  const std::string home = sandbox != nullptr ? " " + sandbox->home : "";
  switch (step) {
    case SANDBOX_UNSHARE_USER: return "unshare user and PID namespaces";
    case SANDBOX_SETGROUPS: return "write /proc/self/setgroups";
    case SANDBOX_UID_MAP: return "write /proc/self/uid_map";
    case SANDBOX_GID_MAP: return "write /proc/self/gid_map";
    case SANDBOX_FORK_INIT: return "fork the sandbox's init";
    case SANDBOX_UNSHARE_REST: return "unshare mount, network, IPC and UTS namespaces";
    case SANDBOX_HOST_NAME_STEP: return "sethostname";
    case SANDBOX_LOOPBACK: return "bring the loopback interface up";
    case SANDBOX_PRIVATE: return "make the mounts private";
    case SANDBOX_CLONE_READ_ONLY: return "open_tree" + read_only;
    case SANDBOX_CLONE_WRITABLE: return "open_tree" + writable;
    case SANDBOX_READ_ONLY: return "mount_setattr / read-only";
    case SANDBOX_TMP: return "mount tmpfs on /tmp";
    case SANDBOX_SHM: return "mount tmpfs on /dev/shm";
    case SANDBOX_MOUNT_POINT: return "mkdir a mount point";
    case SANDBOX_BIND_READ_ONLY: return "bind read-only" + read_only;
    case SANDBOX_BIND_WRITABLE: return "bind" + writable;
    case SANDBOX_PROC: return "mount proc on /proc";
    case SANDBOX_INIT: return "prepare the sandbox's init";
    case SANDBOX_CLONE_HOME: return "open_tree" + home;
    case SANDBOX_BIND_HOME: return "bind" + home;
    default: return "";
  }
}

int enter_sandbox_namespaces() {
  // Taken before the unshare: until the maps are written, the new namespace shows
  // every id as the overflow id.
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) return SANDBOX_UNSHARE_USER;
  // Required before an unprivileged gid_map; the file is missing before Linux 3.19.
  if (!write_proc_file("/proc/self/setgroups", "deny", 4) && errno != ENOENT) return SANDBOX_SETGROUPS;
  char map[48];
  if (!write_proc_file("/proc/self/uid_map", map, identity_map(map, uid))) return SANDBOX_UID_MAP;
  if (!write_proc_file("/proc/self/gid_map", map, identity_map(map, gid))) return SANDBOX_GID_MAP;
  return -1;
}

void run_sandbox_init(const SandboxView& view, const InitCalls& calls, int report_fd, int link) {
  const auto failed = [report_fd](int step) {
    write_step(report_fd, step);
    _exit(127);
  };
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

std::optional<SandboxRefusal> probe_sandbox() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return SandboxRefusal{system_error_text("probe", "pipe2", "", errno), "", ""};
  const pid_t child = fork();
  if (child < 0) {
    const int err = errno;
    close(ends[0]);
    close(ends[1]);
    return SandboxRefusal{system_error_text("probe", "fork", "", err), "", ""};
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    int step = enter_sandbox_namespaces();
    if (step < 0) {
      const pid_t init = fork();
      if (init == 0) {
        step = set_up_sandbox(SandboxView{});
        if (step < 0) _exit(0);
        write_step(ends[1], step);
        _exit(1);
      }
      if (init > 0) {
        while (waitpid(init, nullptr, 0) < 0 && errno == EINTR) {
        }
        _exit(0);
      }
      step = SANDBOX_FORK_INIT;
    }
    write_step(ends[1], step);
    _exit(1);
  }
  close(ends[1]);
  int message[2] = {0, 0};
  ssize_t got;
  while ((got = read(ends[0], message, sizeof message)) < 0 && errno == EINTR) {
  }
  close(ends[0]);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (got == 0) return std::nullopt;
  if (got != static_cast<ssize_t>(sizeof message)) {
    return SandboxRefusal{"probe: the probe ended without a report", "", ""};
  }
  return sandbox_refusal(message[0], message[1], read_setting);
}

SandboxRefusal sandbox_refusal(int step, int err, std::optional<std::string> (*sysctl)(const char* path)) {
  SandboxRefusal refusal{sandbox_step_text(step, nullptr) + ": " + describe_errno(err), "", ""};
  const auto setting_is = [sysctl](const char* path, std::string_view value) {
    const std::optional<std::string> got = sysctl(path);
    return got && *got == value;
  };
  const bool filtered = setting_is("/proc/self/status:Seccomp", "2");
  const bool refused = err == EPERM || err == EACCES;
  if (step == SANDBOX_UNSHARE_USER && (err == ENOSPC || err == EUSERS)) {
    if (setting_is("/proc/sys/user/max_user_namespaces", "0")) {
      refusal.reason = "user namespaces are off: user.max_user_namespaces is 0";
      refusal.remedy =
          "as root, sysctl -w user.max_user_namespaces=10000 (and a file in /etc/sysctl.d/ to "
          "keep it)";
    } else {
      refusal.reason = "this user already holds as many user namespaces as user.max_user_namespaces allows";
      refusal.remedy = "end the processes that hold them, or raise user.max_user_namespaces as root";
    }
  } else if (step == SANDBOX_UNSHARE_USER && err == EINVAL) {
    // The kernel makes a user namespace only for a process with one thread: a fork of the
    // suite has one, unless a runtime starts threads in every child (ThreadSanitizer does).
    refusal.reason =
        "the kernel makes no user or PID namespace here: it was built without them, or the "
        "suite's forked child has more than one thread (as under ThreadSanitizer)";
    refusal.remedy =
        "run a build of the suite without ThreadSanitizer on a kernel with CONFIG_USER_NS and "
        "CONFIG_PID_NS";
  } else if (step == SANDBOX_UNSHARE_USER && refused &&
             setting_is("/proc/sys/kernel/unprivileged_userns_clone", "0")) {
    refusal.reason = "user namespaces are off for users other than root: kernel.unprivileged_userns_clone is 0";
    refusal.remedy = "as root, sysctl -w kernel.unprivileged_userns_clone=1, or run the suite as root";
  } else if ((refused || err == ENOSYS) && filtered) {
    refusal.reason =
        "a seccomp filter refuses the calls that make namespaces or mounts (a container "
        "runtime's default profile does)";
    refusal.remedy =
        "run the suite under a seccomp profile that allows unshare, mount, open_tree, "
        "move_mount and mount_setattr, or outside the container";
  } else if (refused && step != SANDBOX_UNSHARE_USER &&
             setting_is("/proc/sys/kernel/apparmor_restrict_unprivileged_userns", "1")) {
    refusal.reason =
        "AppArmor restricts unprivileged user namespaces "
        "(kernel.apparmor_restrict_unprivileged_userns is 1, as on Ubuntu 24.04): the "
        "namespace is made, but nothing may be done in it";
    refusal.remedy =
        "load an AppArmor profile for this program that allows `userns,` (in "
        "/etc/apparmor.d/, then apparmor_parser -r it), or set the sysctl to 0, or run the "
        "suite as root";
  } else if (step == SANDBOX_PROC && refused) {
    refusal.reason =
        "parts of /proc are covered (as a container masks them), and the kernel lets a "
        "namespace mount a /proc of its own only where all of it is visible";
    refusal.remedy = "run the container with /proc unmasked, or the suite outside it";
  } else if (step == SANDBOX_READ_ONLY && err == ENOSYS) {
    refusal.reason = "this kernel lacks mount_setattr, which makes the system read-only";
    refusal.remedy = "run the suite on Linux 5.12 or later";
  } else {
    refusal.reason = "the kernel refused a step of the sandbox";
    refusal.remedy = "allow user namespaces and mounts in them for this user";
  }
  return refusal;
}

std::string sandbox_notice(const SandboxSettings& settings) {
  std::string variables;
  for (const std::string_view variable : SANDBOX_ENVIRONMENT) {
    variables += variables.empty() ? "" : ", ";
    variables += variable.substr(0, variable.find('='));
  }
  std::string passed;
  for (const std::string& name : settings.passed) passed += (passed.empty() ? "" : ", ") + name;
  return "the baker ran hermetic: the system and dat_dir read-only, out writable, a private "
         "empty /tmp (its HOME too) and /dev/shm, its own /proc, IPC and host name, no network "
         "but its own loopback, and only " + variables + " in its environment" +
         (passed.empty() ? "" : " (passed through: " + passed + ")") +
         "; the same case without --hermetic shows whether a wall is the cause";
}

std::string wall_notice(const WallSign& sign) {
  return "the baker printed \"" + std::string(sign.printed) + "\": " + std::string(sign.wall);
}

}  // namespace preflight
