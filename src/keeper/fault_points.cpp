#include "fault_points.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "adopted.h"

namespace preflight {
namespace {

// Where a call names its file: the argument that holds a directory descriptor and the
// one that holds a path (-1: none, or the path is relative to the working directory),
// or the descriptor it writes to.
enum class Shape {
  Path,     // path at `path`, relative to the descriptor at `dir` (-1: the cwd)
  TwoPaths, // two (dir, path) pairs: `dir`/`path` and `dir2`/`path2`
  LinkTo,   // symlink: the target is text, only the new name at `dir2`/`path2` counts
  Fd,       // the descriptor at `fd`
  None,     // sync: no file at all
};

struct CallShape {
  long nr;
  const char* name;
  PointKind kind;
  Shape shape;
  int dir = -1, path = -1, dir2 = -1, path2 = -1, fd = -1;
  int flags = -1;  // an open's flags argument; -1: always a change
  int count = -1;  // a write's length argument
};

#if defined(__x86_64__)
constexpr std::uint32_t NATIVE_ARCH = AUDIT_ARCH_X86_64;
constexpr CallShape CALLS[] = {
    {SYS_open, "open", PointKind::Create, Shape::Path, -1, 0, -1, -1, -1, 1},
    {SYS_openat, "openat", PointKind::Create, Shape::Path, 0, 1, -1, -1, -1, 2},
    {SYS_openat2, "openat2", PointKind::Create, Shape::Path, 0, 1, -1, -1, -1, -1},
    {SYS_creat, "creat", PointKind::Create, Shape::Path, -1, 0},
    {SYS_mknod, "mknod", PointKind::Create, Shape::Path, -1, 0},
    {SYS_mknodat, "mknodat", PointKind::Create, Shape::Path, 0, 1},
    {SYS_symlink, "symlink", PointKind::Create, Shape::LinkTo, -1, 0, -1, 1},
    {SYS_symlinkat, "symlinkat", PointKind::Create, Shape::LinkTo, -1, 0, 1, 2},
    {SYS_mkdir, "mkdir", PointKind::Mkdir, Shape::Path, -1, 0},
    {SYS_mkdirat, "mkdirat", PointKind::Mkdir, Shape::Path, 0, 1},
    {SYS_truncate, "truncate", PointKind::Truncate, Shape::Path, -1, 0},
    {SYS_rename, "rename", PointKind::Rename, Shape::TwoPaths, -1, 0, -1, 1},
    {SYS_renameat, "renameat", PointKind::Rename, Shape::TwoPaths, 0, 1, 2, 3},
    {SYS_renameat2, "renameat2", PointKind::Rename, Shape::TwoPaths, 0, 1, 2, 3},
    {SYS_link, "link", PointKind::Link, Shape::TwoPaths, -1, 0, -1, 1},
    {SYS_linkat, "linkat", PointKind::Link, Shape::TwoPaths, 0, 1, 2, 3},
    {SYS_unlink, "unlink", PointKind::Unlink, Shape::Path, -1, 0},
    {SYS_unlinkat, "unlinkat", PointKind::Unlink, Shape::Path, 0, 1},
    {SYS_rmdir, "rmdir", PointKind::Unlink, Shape::Path, -1, 0},
    {SYS_write, "write", PointKind::Write, Shape::Fd, -1, -1, -1, -1, 0, -1, 2},
    {SYS_pwrite64, "pwrite64", PointKind::Write, Shape::Fd, -1, -1, -1, -1, 0, -1, 2},
    {SYS_writev, "writev", PointKind::Write, Shape::Fd, -1, -1, -1, -1, 0},
    {SYS_pwritev, "pwritev", PointKind::Write, Shape::Fd, -1, -1, -1, -1, 0},
    {SYS_pwritev2, "pwritev2", PointKind::Write, Shape::Fd, -1, -1, -1, -1, 0},
    {SYS_sendfile, "sendfile", PointKind::Write, Shape::Fd, -1, -1, -1, -1, 0, -1, 3},
    {SYS_copy_file_range, "copy_file_range", PointKind::Write, Shape::Fd, -1, -1, -1, -1, 2, -1, 4},
    {SYS_splice, "splice", PointKind::Write, Shape::Fd, -1, -1, -1, -1, 2, -1, 4},
    {SYS_fallocate, "fallocate", PointKind::Write, Shape::Fd, -1, -1, -1, -1, 0},
    {SYS_ftruncate, "ftruncate", PointKind::Truncate, Shape::Fd, -1, -1, -1, -1, 0},
    {SYS_fsync, "fsync", PointKind::Sync, Shape::Fd, -1, -1, -1, -1, 0},
    {SYS_fdatasync, "fdatasync", PointKind::Sync, Shape::Fd, -1, -1, -1, -1, 0},
    {SYS_sync_file_range, "sync_file_range", PointKind::Sync, Shape::Fd, -1, -1, -1, -1, 0},
    {SYS_syncfs, "syncfs", PointKind::Sync, Shape::Fd, -1, -1, -1, -1, 0},
    {SYS_sync, "sync", PointKind::Sync, Shape::None},
};
#else
#error "the fault check's filter knows the system calls of x86-64 only"
#endif

// The flags that make an open a change: it may write, create or truncate.
constexpr std::uint32_t WRITING_FLAGS = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;

const CallShape* shape_of(long nr) {
  for (const CallShape& call : CALLS) {
    if (call.nr == nr) return &call;
  }
  return nullptr;
}

constexpr std::uint32_t arg_low(int index) {
  // The low 32 bits of an argument, on a little-endian machine.
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + sizeof(std::uint64_t) * index);
}

// The filter: every call above goes to the keeper, but for an open that can only read,
// which the filter decides alone from its flags. A write on the standard streams goes
// to the keeper too: a shell's `> out/file` puts a file of out/ on descriptor 1, and
// only the keeper can see where a descriptor leads. Calls of another ABI (32-bit, x32)
// are let through: the README says what that leaves out.
std::vector<sock_filter> filter_program() {
  std::vector<sock_filter> code;
  // The labels at the end, by the index of each jump that goes there.
  std::vector<std::pair<std::size_t, int>> jumps;
  enum Label { ALLOW, NOTIFY, FLAGS1, FLAGS2, LABELS };
  const auto jump_to = [&](std::uint32_t value, int label) {
    jumps.emplace_back(code.size(), label);
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 0));
  };
  code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NATIVE_ARCH, 1, 0));
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  for (const CallShape& call : CALLS) {
    int label = NOTIFY;
    if (call.flags == 1) label = FLAGS1;
    if (call.flags == 2) label = FLAGS2;
    jump_to(static_cast<std::uint32_t>(call.nr), label);
  }
  std::size_t at[LABELS];
  at[ALLOW] = code.size();
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  at[NOTIFY] = code.size();
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
  // Each test: to USER_NOTIF when it holds, else ALLOW; each block returns itself.
  const auto block_returning = [&](int label, std::uint32_t offset, std::uint16_t test, std::uint32_t value) {
    at[label] = code.size();
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset));
    code.push_back(BPF_JUMP(BPF_JMP | test | BPF_K, value, 0, 1));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  };
  block_returning(FLAGS1, arg_low(1), BPF_JSET, WRITING_FLAGS);
  block_returning(FLAGS2, arg_low(2), BPF_JSET, WRITING_FLAGS);
  for (const auto& [index, label] : jumps) code[index].jt = static_cast<std::uint8_t>(at[label] - index - 1);
  return code;
}

// Reads a NUL-terminated string of at most PATH_MAX bytes at `address` in `pid`'s
// memory, a page at a time (a path may end just before an unmapped page). False when
// the memory could not be read.
bool read_string(pid_t pid, std::uint64_t address, std::string& text) {
  constexpr std::size_t PAGE = 4096;
  constexpr std::size_t MAX = 4096;
  text.clear();
  while (text.size() < MAX) {
    char buffer[PAGE];
    const std::size_t room = PAGE - (address % PAGE);
    iovec local = {buffer, room};
    iovec remote = {reinterpret_cast<void*>(address), room};  // NOLINT(performance-no-int-to-ptr)
    const ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (n <= 0) return false;
    const auto got = static_cast<std::size_t>(n);
    const void* end = std::memchr(buffer, '\0', got);
    if (end != nullptr) {
      text.append(buffer, static_cast<const char*>(end) - buffer);
      return true;
    }
    text.append(buffer, got);
    address += got;
  }
  return true;
}

// The target of a link under /proc, or empty.
std::string read_link(const std::string& path) {
  char buffer[4096];
  const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// `path` with "." and ".." and repeated slashes resolved as text: no link is followed.
std::string lexical(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string joined;
  for (const std::string& part : parts) joined += "/" + part;
  return joined.empty() ? "/" : joined;
}

// Whether `path` is `out` or below it.
bool under(const std::string& path, const std::string& out) {
  return path == out || (path.size() > out.size() && path.compare(0, out.size(), out) == 0 && path[out.size()] == '/');
}

// `path` as the process `pid` names it relative to the directory descriptor `dir`
// (AT_FDCWD or -1: its working directory), absolute and resolved as text.
std::string absolute(pid_t pid, int dir, const std::string& path) {
  if (!path.empty() && path[0] == '/') return lexical(path);
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string base = dir == AT_FDCWD || dir == -1 ? read_link(proc + "/cwd")
                                                       : read_link(proc + "/fd/" + std::to_string(dir));
  if (base.empty() || base[0] != '/') return {};
  return lexical(base + "/" + path);
}

// The path a descriptor of `pid`'s is open on, without " (deleted)".
std::string fd_path(pid_t pid, int fd) {
  std::string target = read_link("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd));
  constexpr std::string_view DELETED = " (deleted)";
  if (target.size() > DELETED.size() && target.compare(target.size() - DELETED.size(), DELETED.size(), DELETED) == 0) {
    target.resize(target.size() - DELETED.size());
  }
  return target;
}

std::string process_name(pid_t pid) {
  std::string name;
  const int fd = open(("/proc/" + std::to_string(pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buffer[64];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) name.assign(buffer, static_cast<std::size_t>(n));
    close(fd);
  }
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

void respond(int listener, std::uint64_t id, int error, bool go_on) {
  seccomp_notif_resp response = {};
  response.id = id;
  response.error = go_on ? 0 : -error;
  response.flags = go_on ? SECCOMP_USER_NOTIF_FLAG_CONTINUE : 0;
  // ENOENT: the process was killed meanwhile, nothing to answer.
  while (ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response) != 0 && errno == EINTR) {
  }
}

void log_point(const FaultPoint& point) {
  const std::string record = encode_point(point);
  // One write of a few hundred bytes to a memfd: whole, or the suite sees a short log.
  (void)!write(FAULT_LOG_FD, record.data(), record.size());
}

// Kills every process of the tree, a few rounds, so that one forked while the first
// round listed them goes too; what still runs then is killed by the stop.
void kill_tree(pid_t program, bool hermetic) {
  for (int round = 0; round < 3; ++round) {
    if (hermetic) {
      kill_below(program);  // `program` is the sandbox's init: it reports the end
    } else {
      signal_descendants(program, SIGKILL);
    }
  }
}

// Decides whether the call is a point, filling `point` when it is. `args` as the
// notification gave them.
bool describe(pid_t pid, const CallShape& call, const __u64* args, const std::string& out,
              FaultPoint& point) {
  point.call = call.name;
  point.kind = call.kind;
  const auto dir_arg = [&](int index) { return index < 0 ? AT_FDCWD : static_cast<int>(args[index]); };
  switch (call.shape) {
    case Shape::None:
      return true;
    case Shape::Fd: {
      const int fd = static_cast<int>(args[call.fd]);
      const std::string path = fd_path(pid, fd);
      if (path.empty() || !under(lexical(path), out)) return false;
      point.paths = {std::to_string(fd), path};
      point.file = path;
      if (call.count >= 0) point.bytes = args[call.count];
      return true;
    }
    case Shape::Path:
    case Shape::TwoPaths:
    case Shape::LinkTo: {
      bool inside = false;
      const auto add = [&](int dir, int path_arg, bool resolve) -> bool {
        std::string text;
        if (!read_string(pid, args[path_arg], text)) return false;
        point.paths.push_back(text);
        if (!resolve) return true;
        const std::string full = absolute(pid, dir_arg(dir), text);
        if (!full.empty() && under(full, out)) {
          if (!inside) point.file = full;
          inside = true;
        }
        return true;
      };
      if (call.shape == Shape::LinkTo) {
        if (!add(-1, call.path, false) || !add(call.dir2, call.path2, true)) return false;
      } else {
        if (!add(call.dir, call.path, true)) return false;
        if (call.shape == Shape::TwoPaths && !add(call.dir2, call.path2, true)) return false;
      }
      if (!inside) return false;
      if (call.nr == SYS_openat2) {
        // struct open_how begins with its flags.
        std::uint64_t flags = 0;
        iovec local = {&flags, sizeof flags};
        iovec remote = {reinterpret_cast<void*>(args[2]), sizeof flags};  // NOLINT(performance-no-int-to-ptr)
        if (process_vm_readv(pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof flags)) return false;
        if ((flags & WRITING_FLAGS) == 0) return false;
      }
      if (call.flags >= 0 && (args[call.flags] & WRITING_FLAGS) == 0) return false;
      return true;
    }
  }
  return false;
}

const std::vector<sock_filter>& fault_filter() {
  static const std::vector<sock_filter> code = filter_program();
  return code;
}

}  // namespace

void prepare_fault_filter() { (void)fault_filter(); }

int install_fault_filter(int link) {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return STEP_NO_NEW_PRIVS;
  const std::vector<sock_filter>& code = fault_filter();
  sock_fprog program = {static_cast<unsigned short>(code.size()), const_cast<sock_filter*>(code.data())};
  const long listener = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
  if (listener < 0) return STEP_SECCOMP;
  char byte = 'L';
  iovec data = {&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message = {};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  const int fd = static_cast<int>(listener);
  std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
  // sendmsg is no call the filter sends to the keeper, which cannot answer yet.
  if (sendmsg(link, &message, MSG_NOSIGNAL) != 1) return STEP_SENDMSG;
  close(fd);
  return -1;
}

void hasten(int listener) {
  // The kernel's names (Linux 6.6) for what its headers here may not have yet.
  constexpr unsigned long NOTIF_SET_FLAGS = SECCOMP_IOW(4, __u64);
  constexpr __u64 SYNC_WAKE_UP = 1;
  (void)ioctl(listener, NOTIF_SET_FLAGS, SYNC_WAKE_UP);
}

int receive_listener(int link) {
  char byte = 0;
  iovec data = {&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message = {};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  while ((n = recvmsg(link, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT)) < 0 && errno == EINTR) {
  }
  if (n != 1) return -1;
  const cmsghdr* rights = CMSG_FIRSTHDR(&message);
  if (rights == nullptr || rights->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(rights), sizeof fd);
  return fd;
}

bool answer_notification(int listener, FaultState& state, pid_t program) {
  // The kernel's structure may grow: the size it gives, at least ours.
  alignas(seccomp_notif) char buffer[512] = {};
  auto* notification = reinterpret_cast<seccomp_notif*>(buffer);
  if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, notification) != 0) {
    // EINTR, or ENOENT: the caller was killed before it could be read. Anything else:
    // the listener has no more to give.
    return errno == EINTR || errno == ENOENT;
  }
  const std::uint64_t id = notification->id;
  const auto pid = static_cast<pid_t>(notification->pid);
  // After the tree was killed nothing goes on: a process the kill has not reached yet
  // waits here until it does.
  if (state.crashed) return true;
  // The fault was made: nothing after it is counted, so nothing needs looking at.
  if (state.failed) {
    respond(listener, id, 0, true);
    return true;
  }
  const CallShape* call = shape_of(notification->data.nr);
  FaultPoint point;
  if (call == nullptr || !describe(pid, *call, notification->data.args, state.plan->out, point) ||
      ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) != 0) {
    // Not a point, or the caller is gone and its pid may name another process.
    respond(listener, id, 0, true);
    return true;
  }
  point.change = ++state.changes;
  if (point.kind == PointKind::Write || point.kind == PointKind::Sync) point.write = ++state.writes;
  point.pid = pid;
  point.process = process_name(pid);
  const FaultPlan& plan = *state.plan;
  if (plan.mode == FaultMode::Record) {
    log_point(point);
  } else if (plan.mode == FaultMode::Crash && point.change == plan.index) {
    log_point(point);
    state.crashed = true;
    kill_tree(program, state.hermetic);
    return true;  // never answered: the call is never made
  } else if (plan.mode == FaultMode::Fail && point.write != 0 && point.write == plan.index) {
    log_point(point);
    respond(listener, id, plan.error, false);
    state.failed = true;
    return true;
  }
  respond(listener, id, 0, true);
  return true;
}

int probe_faults(int& error) {
  int link[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, link) != 0) {
    error = errno;
    return STEP_SOCKETPAIR;
  }
  const pid_t child = fork();
  if (child < 0) {
    error = errno;
    return STEP_FORK;
  }
  if (child == 0) {
    // As a baker is after its exec: a process of the same user may read its memory.
    (void)prctl(PR_SET_DUMPABLE, 1);
    if (const int step = install_fault_filter(link[1]); step >= 0) {
      const int message[2] = {step, errno};
      (void)!send(link[1], message, sizeof message, MSG_NOSIGNAL);
      _exit(1);
    }
    // A call the keeper must see, read and fail: it never reaches the file system.
    const int result = mkdir("/proc/self/fault-check-probe", 0700);
    _exit(result != 0 && errno == ENOSPC ? 0 : 2);
  }
  close(link[1]);
  int step = -1;
  int message[2] = {0, 0};
  // The child's answer: its listener, or the step that failed.
  const int listener = [&] {
    // Peek at the datagram: a byte with the listener, or the two ints of a failure.
    int peeked[2] = {0, 0};
    const ssize_t n = recv(link[0], peeked, sizeof peeked, MSG_PEEK);
    if (n == static_cast<ssize_t>(sizeof peeked)) {
      (void)recv(link[0], message, sizeof message, 0);
      step = message[0];
      error = message[1];
      return -1;
    }
    return receive_listener(link[0]);
  }();
  close(link[0]);
  if (listener >= 0) {
    alignas(seccomp_notif) char buffer[512] = {};
    auto* notification = reinterpret_cast<seccomp_notif*>(buffer);
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, notification) != 0) {
      step = STEP_NOTIF_RECV;
      error = errno;
      kill(child, SIGKILL);
    } else {
      std::string path;
      if (!read_string(static_cast<pid_t>(notification->pid), notification->data.args[0], path)) {
        step = STEP_PROCESS_VM_READV;
        error = errno;
      }
      // Failed either way: the probe's call is never made.
      respond(listener, notification->id, ENOSPC, false);
    }
    close(listener);
  } else if (step < 0) {
    step = STEP_SENDMSG;
    error = EIO;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (step < 0 && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    step = STEP_SECCOMP;
    error = EIO;
  }
  return step;
}

}  // namespace preflight
