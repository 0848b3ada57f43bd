#include "spawn_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "check.h"

extern char** environ;

namespace preflight {

namespace {

UniqueFd above_stdio(UniqueFd end, std::string_view context) {
  if (end.fd > 2) return end;
  // F_DUPFD_CLOEXEC: the copy must stay out of every child, like the original.
  const int moved = fcntl(end.fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) fail_sys(context, "fcntl", "", errno);
  return UniqueFd(moved);
}

// The steps of the child between fork and exec that can fail, and the call each names.
enum Step : int { SETPGID, PRCTL, SIGACTION, SIGPROCMASK, OPEN, FCNTL, DUP2, DUP3, EXECVE };
constexpr const char* STEP_CALLS[] = {"setpgid", "prctl", "sigaction", "sigprocmask", "open",
                                      "fcntl",   "dup2",  "dup3",      "execve"};

// Everything the child needs, made before the fork: between fork and exec the child
// may make only async-signal-safe calls (another thread may have held the allocator's
// lock at the fork), so nothing there allocates.
struct Plan {
  const char* program;
  char* const* argv;
  int out_fd;
  int err_fd;
  int report_fd;  // the write end of the exec report pipe
  pid_t suite;    // the parent's pid
};

// The child's side of the exec report: on a failed step it writes the step and errno
// (two ints, one write, far below PIPE_BUF, so never torn) and ends; on success the
// exec closes the pipe (close-on-exec) and the parent reads EOF with nothing.
[[noreturn]] void report_failure(int report_fd, Step step) {
  const int message[2] = {step, errno};
  (void)!write(report_fd, message, sizeof message);
  _exit(127);
}

[[noreturn]] void become_program(const Plan& plan) {
  int report = plan.report_fd;
  const auto failed = [&report](Step step) { report_failure(report, step); };
  // Before the exec, so no kill of the group after spawn_child returns can miss it.
  if (setpgid(0, 0) != 0) failed(SETPGID);
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failed(PRCTL);
  // A suite that died before the prctl sends nothing any more: its child is then
  // another process's.
  if (getppid() != plan.suite) _exit(127);
  // Ignored dispositions survive exec: a baker with SIGPIPE or SIGXFSZ ignored fails
  // differently, one with SIGCHLD ignored cannot wait for its own children, and
  // SIGINT/SIGTERM/SIGHUP are the ones the harness itself handles. Handlers are reset
  // by the exec itself. Before the mask is emptied, so nothing pending reaches one.
  for (int sig : {SIGPIPE, SIGXFSZ, SIGCHLD, SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    if (sigaction(sig, &dfl, nullptr) != 0) failed(SIGACTION);
  }
  // The mask survives exec too, and harness threads block signals.
  sigset_t none;
  sigemptyset(&none);
  if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) failed(SIGPROCMASK);
  // Opened here, so the parent never holds a /dev/null descriptor to leak. dup2 clears
  // close-on-exec on its target; when 0 was closed, open() took it and keeps the flag.
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) failed(OPEN);
  if (null_fd == 0 && fcntl(0, F_SETFD, 0) != 0) failed(FCNTL);
  if (null_fd != 0 && dup2(null_fd, 0) < 0) failed(DUP2);
  if (dup2(plan.out_fd, 1) < 0 || dup2(plan.err_fd, 2) < 0) failed(DUP2);
  // Our own descriptors are close-on-exec at birth, but a library's may not be (an
  // std::ifstream opens without O_CLOEXEC, on the other case's thread). Nothing above 2
  // reaches the program; the report pipe, moved onto 3, stays open until the exec.
  if (report != 3) {
    if (dup3(report, 3, O_CLOEXEC) < 0) failed(DUP3);
    report = 3;
  }
  closefrom(4);
  execve(plan.program, plan.argv, environ);
  report_failure(report, EXECVE);
}

}  // namespace

Pipe make_pipe(std::string_view context) {
  int ends[2];
  // O_CLOEXEC at birth: a child that the other case starts between pipe() and a later
  // fcntl would inherit the write end and keep this case from ever seeing EOF.
  if (pipe2(ends, O_CLOEXEC) != 0) fail_sys(context, "pipe2", "", errno);
  UniqueFd r(ends[0]);
  UniqueFd w(ends[1]);
  return Pipe{above_stdio(std::move(r), context), above_stdio(std::move(w), context)};
}

pid_t spawn_child(const std::string& program, const std::vector<std::string>& args, int out_fd,
                  int err_fd, std::string_view context) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Pipe report = make_pipe(context);
  const Plan plan{program.c_str(), argv.data(), out_fd, err_fd, report.write_end.fd, getpid()};

  // glibc's fork, not vfork or clone(CLONE_VM): a child sharing the parent's memory
  // would run a sanitizer's interceptors on the parent's state.
  const pid_t pid = fork();
  if (pid < 0) fail_sys(context, "fork", program, errno);
  if (pid == 0) become_program(plan);
  report.write_end.reset();

  // EOF with nothing read: the exec succeeded (or the child died before it, which
  // its wait status shows). Another case's child may hold the write end from its fork
  // to its own exec, a moment.
  int message[2] = {0, 0};
  std::size_t got = 0;
  while (got < sizeof message) {
    const ssize_t n = read(report.read_end.fd, reinterpret_cast<char*>(message) + got, sizeof message - got);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      kill(pid, SIGKILL);  // still unreaped: the pid is this child's
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      fail_sys(context, "read", "exec report pipe", err);
    }
    got += static_cast<std::size_t>(n);
  }
  if (got == 0) return pid;
  // The child has ended or is about to.
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  const bool known = got == sizeof message && message[0] >= 0 && message[0] <= EXECVE;
  fail_sys(context, known ? STEP_CALLS[message[0]] : "exec report", program, known ? message[1] : EIO);
}

}  // namespace preflight
