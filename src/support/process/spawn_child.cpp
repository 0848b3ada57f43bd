#include "spawn_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "adopted.h"
#include "check.h"
#include "sandbox.h"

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

// The steps of the keeper and the program's child before the exec that can fail, and
// the call each names.
enum Step : int {
  SETSID,
  PRCTL,
  SIGACTION,
  SIGPROCMASK,
  OPEN,
  FCNTL,
  DUP2,
  DUP3,
  EXECVE,
  PIPE2,
  SIGNALFD,
  FORK,
  READ,
  SOCKETPAIR,
};
constexpr const char* STEP_CALLS[] = {"setsid", "prctl",  "sigaction", "sigprocmask", "open",
                                      "fcntl",  "dup2",   "dup3",      "execve",      "pipe2",
                                      "signalfd", "fork", "read", "socketpair"};

// The keeper's descriptors once it has settled: its end of the channel, the output
// pipes' write ends (handed to the program, then closed), /dev/null on 0 to 2.
constexpr int CHANNEL_FD = 3;
constexpr int OUT_FD = 4;
constexpr int ERR_FD = 5;

// The keeper's reports, one datagram each (SOCK_SEQPACKET keeps them whole).
enum Kind : int { STARTED, FAILED, EXITED, DONE, ALIVE };
struct Report {
  Kind kind;
  // FAILED: step and errno; EXITED: the wait status; DONE: the count of processes
  // killed, and 1 when children it could not list were left running (else 0)
  int values[2];
  struct rusage usage;  // EXITED
};
// What the suite asks of the keeper: stop everything (a closed channel asks the
// same), or say that it still answers (ALIVE).
constexpr char STOP_ALL = 'S';
constexpr char ASK = 'A';

// Everything the keeper and the program's child need, made before the fork: after it
// only async-signal-safe calls are allowed (another thread may have held the
// allocator's lock at the fork), so nothing there allocates.
struct Plan {
  const char* program;
  char* const* argv;
  int out_fd;
  int err_fd;
  int channel_fd;  // the keeper's end
  char* const* envp;  // the program's environment: the suite's own unless reset or varied
  int umask;          // the program's umask, or -1 for the suite's own
  // Hermetic: the program's sandbox (sandbox.h); null: a plain run.
  const SandboxView* sandbox;
};

void send_report(int channel, const Report& report) {
  // MSG_NOSIGNAL: a suite that went away is seen as EPIPE here, not as a death.
  while (send(channel, &report, sizeof report, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// The program's end as wait4 would give it, read without reaping it (WNOWAIT): the
// system call takes the rusage that glibc's waitid leaves out, and gives the same
// figures as the reap.
Report observed_end(pid_t program) {
  Report report{EXITED, {0, 0}, {}};
  siginfo_t info = {};
  (void)syscall(SYS_waitid, P_PID, program, &info, WEXITED | WNOHANG | WNOWAIT, &report.usage);
  // The raw status: exit code * 256, or the signal number (+ 0x80 with a core dump).
  const int code = info.si_status;
  report.values[0] = info.si_code == CLD_EXITED ? (code & 0xff) << 8
                     : info.si_code == CLD_DUMPED ? code | 0x80
                                                  : code;
  return report;
}

// Closes every descriptor above 2 but the three given (all above 2).
void close_all_but(int a, int b, int c) {
  const int top = std::max({a, b, c});
  for (int fd = 3; fd < top; ++fd) {
    if (fd != a && fd != b && fd != c) close(fd);
  }
  closefrom(top + 1);
}

// The program's child: its own session, default signals, its streams, the exec. A
// failed step writes the step and errno into the report pipe (two ints, one write,
// far below PIPE_BUF, so never torn) and ends; the exec closes the pipe
// (close-on-exec) and the keeper reads EOF with nothing.
[[noreturn]] void become_program(const Plan& plan, int report_fd, pid_t keeper) {
  const auto failed = [report_fd](Step step) {
    const int message[2] = {step, errno};
    (void)!write(report_fd, message, sizeof message);
    _exit(127);
  };
  // A session of its own: no controlling terminal, so a read of /dev/tty fails at once
  // instead of stopping it with SIGTTIN, and no terminal signal reaches it.
  if (setsid() < 0) failed(SETSID);
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failed(PRCTL);
  // A keeper that died before the prctl sends nothing any more.
  if (getppid() != keeper) _exit(127);
  // Ignored dispositions survive exec, and the suite's parent may have ignored any
  // (`trap "" USR1 ALRM`: a program relying on alarm() would never wake); handlers are
  // reset by the exec itself. Every catchable signal, before the mask is emptied, so
  // nothing pending reaches a disposition it should not have. glibc refuses its own two
  // internal signals (EINVAL); they carry handlers, which the exec resets.
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    if (sigaction(sig, &dfl, nullptr) != 0 && errno != EINVAL) failed(SIGACTION);
  }
  sigset_t none;
  sigemptyset(&none);
  if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) failed(SIGPROCMASK);
  // 0 is /dev/null already (the keeper's). dup2 clears close-on-exec on its target.
  if (dup2(OUT_FD, 1) < 0 || dup2(ERR_FD, 2) < 0) failed(DUP2);
  // Nothing above 2 reaches the program: the report pipe, moved onto 3 over the
  // channel, stays open until the exec.
  if (dup3(report_fd, 3, O_CLOEXEC) < 0) failed(DUP3);
  closefrom(4);
  if (plan.umask >= 0) umask(static_cast<mode_t>(plan.umask));
  execve(plan.program, plan.argv, plan.envp);
  const int message[2] = {EXECVE, errno};
  (void)!write(3, message, sizeof message);
  _exit(127);
}

// Hermetic: what the sandbox's init calls (sandbox.h). The program is its child, and
// the init reports on the keeper's channel, which it shares, once the keeper has sent
// STARTED.
pid_t start_in_sandbox(const void* context, int report_fd) {
  const pid_t program = vfork();
  if (program == 0) become_program(*static_cast<const Plan*>(context), report_fd, 1);
  if (program < 0) {
    const int message[2] = {FORK, errno};
    (void)!write(report_fd, message, sizeof message);
    _exit(127);
  }
  close(OUT_FD);
  close(ERR_FD);
  return program;
}
void report_exited(int status, const struct rusage& usage) {
  send_report(CHANNEL_FD, Report{EXITED, {status, 0}, usage});
}
void report_done(std::size_t killed) {
  send_report(CHANNEL_FD, Report{DONE, {static_cast<int>(std::min<std::size_t>(killed, 1 << 30)), 0}, {}});
}
void report_alive() { send_report(CHANNEL_FD, Report{ALIVE, {0, 0}, {}}); }

// The keeper: settles its descriptors and signals, starts the program, reports how it
// started and how it ended, forwards job control, and stops the whole tree when asked
// or when the suite's end of the channel closes.
[[noreturn]] void keep(const Plan& plan) {
  // Reports go on the channel from the first step, wherever the channel is then: a
  // step that fails while the descriptors are moved is named, not lost.
  int channel = plan.channel_fd;
  const auto failed = [&channel](Step step) {
    send_report(channel, Report{FAILED, {step, errno}, {}});
    _exit(127);
  };
  // Its three descriptors onto 3, 4 and 5, through copies above 5 (so no dup3
  // overwrites one still to be moved), then nothing else but /dev/null on 0 to 2: the
  // suite's console, the other case's pipes and channel are not the keeper's. The rest
  // is closed first, so the copies need only three free numbers above 5 however near
  // its descriptor limit the suite is.
  close_all_but(plan.channel_fd, plan.out_fd, plan.err_fd);
  const int copies[3] = {fcntl(plan.channel_fd, F_DUPFD_CLOEXEC, ERR_FD + 1),
                         fcntl(plan.out_fd, F_DUPFD_CLOEXEC, ERR_FD + 1),
                         fcntl(plan.err_fd, F_DUPFD_CLOEXEC, ERR_FD + 1)};
  for (const int copy : copies) {
    if (copy < 0) failed(FCNTL);
  }
  if (dup3(copies[0], CHANNEL_FD, O_CLOEXEC) < 0) failed(DUP3);
  channel = CHANNEL_FD;
  if (dup3(copies[1], OUT_FD, O_CLOEXEC) < 0 || dup3(copies[2], ERR_FD, O_CLOEXEC) < 0) failed(DUP3);
  closefrom(ERR_FD + 1);
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) failed(OPEN);
  // dup2 clears close-on-exec on its target; when 0 to 2 were closed, open() took the
  // first of them and keeps the flag.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fd != null_fd && dup2(null_fd, fd) < 0) failed(DUP2);
  }
  if (null_fd > 2) close(null_fd);
  if (null_fd <= 2 && fcntl(null_fd, F_SETFD, 0) != 0) failed(FCNTL);

  // Out of the suite's session: Ctrl-C and Ctrl-Z at a terminal reach the suite only,
  // which stops the tree through this process.
  if (setsid() < 0) failed(SETSID);
  // Every process the program starts stays this process's descendant, detached or not.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) failed(PRCTL);
  // So `ps` tells it from the suite it was forked from (at most 15 bytes).
  (void)prctl(PR_SET_NAME, "baker keeper");
  // A keeper that the program's tree stopped (SIGSTOP) when the suite is killed
  // outright would never see the channel close, and hold the tree stopped for ever:
  // the suite's death continues it. (A suite already gone: the channel shows it.)
  if (prctl(PR_SET_PDEATHSIG, SIGCONT) != 0) failed(PRCTL);

  // Every signal blocked: the keeper takes the three it acts on from a signalfd, and
  // no other can end it and orphan the tree. Those three at their default first: an
  // ignored signal is discarded even while blocked, and SIGCHLD ignored would have the
  // kernel reap the program.
  sigset_t all;
  sigfillset(&all);
  if (sigprocmask(SIG_SETMASK, &all, nullptr) != 0) failed(SIGPROCMASK);
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGCHLD, SIGTSTP, SIGCONT}) {
    if (sigaction(sig, &dfl, nullptr) != 0) failed(SIGACTION);
  }
  sigset_t watched;
  sigemptyset(&watched);
  for (int sig : {SIGCHLD, SIGTSTP, SIGCONT}) sigaddset(&watched, sig);
  const int signals = signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) failed(SIGNALFD);

  int report_pipe[2];
  if (pipe2(report_pipe, O_CLOEXEC) != 0) failed(PIPE2);
  const pid_t keeper = getpid();
  pid_t program = -1;
  // Hermetic: the link to the sandbox's init, which is `program` then; -1: a plain run.
  int init_link = -1;
  if (plan.sandbox == nullptr) {
    // vfork: the child borrows the keeper's memory until its exec instead of copying the
    // page tables of the whole suite a second time (and tearing the copy down at the
    // exec), which cost the run more than anything else the keeper does. The keeper is
    // single-threaded and waits meanwhile; the child only makes system calls, writes
    // nothing the keeper reads but errno, and ends in execve or _exit.
    program = vfork();
    if (program == 0) become_program(plan, report_pipe[1], keeper);
  } else {
    // --- hermetic: new user and PID namespaces, whose init starts the program.
    if (const int step = enter_sandbox_namespaces(); step >= 0) failed(static_cast<Step>(step));
    int link[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, link) != 0) failed(SOCKETPAIR);
    // fork, not vfork: the init runs on beside the keeper.
    program = fork();
    if (program == 0) {
      close(signals);
      close(report_pipe[0]);
      close(link[0]);
      const InitCalls calls{&plan, start_in_sandbox, report_exited, report_done, report_alive};
      run_sandbox_init(*plan.sandbox, calls, report_pipe[1], link[1]);
    }
    close(link[1]);
    init_link = link[0];
    // --- end hermetic
  }
  if (program < 0) failed(FORK);
  close(report_pipe[1]);
  close(OUT_FD);
  close(ERR_FD);

  int message[2] = {0, 0};
  std::size_t got = 0;
  while (got < sizeof message) {
    const ssize_t n = read(report_pipe[0], reinterpret_cast<char*>(message) + got, sizeof message - got);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      kill(program, SIGKILL);
      failed(READ);
    }
    got += static_cast<std::size_t>(n);
  }
  close(report_pipe[0]);
  if (got != 0) {
    // The child has ended or is about to; the keeper's exit takes its zombie along.
    const bool known = got == sizeof message && message[0] >= 0 &&
                       (message[0] <= SOCKETPAIR || is_sandbox_step(message[0]));
    errno = known ? message[1] : EIO;
    failed(known ? static_cast<Step>(message[0]) : READ);
  }
  send_report(CHANNEL_FD, Report{STARTED, {program, 0}, {}});
  if (init_link >= 0) release_sandbox_init(init_link);  // hermetic: its reports follow

  bool exit_reported = false;
  for (;;) {
    pollfd fds[2] = {{CHANNEL_FD, POLLIN, 0}, {signals, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;  // EINTR, or ENOMEM: look again
    if (fds[1].revents != 0) {
      signalfd_siginfo info;
      while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGTSTP) signal_descendants(program, SIGSTOP);
        // Not the SIGCONT the suite queues to continue a keeper that something stopped:
        // what the program's tree stopped itself stays as it is.
        if (info.ssi_signo == SIGCONT && info.ssi_code != SI_QUEUE) signal_descendants(program, SIGCONT);
      }
      // SIGCHLD (coalesced): whatever has ended. The program's end is reported but it
      // is not reaped: while its zombie stays, its id, and so its process group, can
      // name no other process, and the stop still reaches the group without /proc.
      // The others are reaped as they end, as far as the kernel's list of children
      // goes before the program's zombie; the rest wait for the stop.
      for (;;) {
        siginfo_t ended = {};
        if (waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid == 0) break;
        // Hermetic: the init reports the program's end itself; an init that ended was
        // killed from outside and took the namespace with it: the suite sees the
        // channel close.
        if (init_link >= 0 && ended.si_pid == program) _exit(0);
        if (ended.si_pid != program) {
          if (waitpid(ended.si_pid, nullptr, WNOHANG) == ended.si_pid) continue;
          break;  // not to be reaped after all: the stop sees to it
        }
        if (!exit_reported) send_report(CHANNEL_FD, observed_end(program));
        exit_reported = true;
        break;
      }
    }
    if (fds[0].revents != 0) {
      // A question, a request (STOP_ALL), or the suite's end closed: it is gone, or done.
      char request = 0;
      ssize_t n;
      while ((n = recv(CHANNEL_FD, &request, 1, 0)) < 0 && errno == EINTR) {
      }
      if (n == 1 && request == ASK) {
        // Hermetic: the init reports the program's end, so it answers for itself.
        if (init_link >= 0) {
          ask_sandbox_init(init_link);
        } else {
          report_alive();
        }
        continue;
      }
      if (init_link >= 0) {
        // Hermetic: the init kills the namespace and reports as stop_descendants would.
        stop_sandbox_init(init_link, program);
        _exit(0);
      }
      Report ended{EXITED, {0, 0}, {}};
      const StoppedTree stopped = stop_descendants(program, &ended.values[0], &ended.usage);
      // A program still running until now: how the kill ended it, for a cancelled run.
      if (!exit_reported && stopped.program_reaped) send_report(CHANNEL_FD, ended);
      send_report(CHANNEL_FD, Report{DONE,
                                     {static_cast<int>(std::min<std::size_t>(stopped.killed, 1 << 30)),
                                      stopped.unlisted_left ? 1 : 0},
                                     {}});
      _exit(0);
    }
  }
}

// Receives one report; false at EOF or on an error.
bool receive(int channel, Report& report) {
  ssize_t n;
  while ((n = recv(channel, &report, sizeof report, 0)) < 0 && errno == EINTR) {
  }
  return n == static_cast<ssize_t>(sizeof report);
}

// Reaps the keeper once it has ended (its end of the channel closed) or was killed: it
// is a zombie within microseconds then. Not when a process traces it: its end is then
// told to the tracer first, and the wait gives up after KEEPER_REAP_LIMIT, leaving the
// zombie to the suite until the tracer lets go of it. With SIGCHLD ignored (a unit
// test's process; the harness sets it to default) the kernel has reaped it already:
// ECHILD, nothing left to do.
void reap_keeper(pid_t keeper) {
  const auto until = std::chrono::steady_clock::now() + KEEPER_REAP_LIMIT;
  for (auto pause = std::chrono::microseconds(50);; pause = std::min(pause * 2, std::chrono::microseconds(10000))) {
    const pid_t reaped = waitpid(keeper, nullptr, WNOHANG);
    if (reaped < 0 && errno == EINTR) continue;
    if (reaped != 0 || std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(pause);
  }
}

// What a bounded wait on the channel got: a report, the channel's end (the keeper
// has exited, or is exiting), or nothing within the limit.
enum class Heard { Report, Ended, Nothing };

// Waits at most `limit` for the keeper's next report, looking every
// KEEPER_CHECK_INTERVAL whether something stopped the keeper, to continue it.
Heard await_report(KeptChild& child, std::chrono::milliseconds limit, Report& report) {
  using std::chrono::milliseconds;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const milliseconds left = std::chrono::ceil<milliseconds>(until - std::chrono::steady_clock::now());
    pollfd ready = {child.channel.fd, POLLIN, 0};
    const int n = poll(&ready, 1, static_cast<int>(std::clamp(left, milliseconds(0), KEEPER_CHECK_INTERVAL).count()));
    if (n > 0) return receive(child.channel.fd, report) ? Heard::Report : Heard::Ended;
    // Nothing yet (or EINTR, ENOMEM): look at the keeper, then wait again.
    continue_if_stopped(child);
    if (left <= milliseconds(0)) return Heard::Nothing;
  }
}

// Waits for the keeper to exit once it has nothing more to say (its end of the channel
// closes as it exits), then reaps it: a keeper that does not get there within
// KEEPER_ANSWER_LIMIT of its last report is killed.
void end_keeper(KeptChild& child) {
  Report late{};
  for (;;) {
    const Heard heard = await_report(child, KEEPER_ANSWER_LIMIT, late);
    if (heard == Heard::Ended) break;
    if (heard == Heard::Nothing) {
      kill_keeper(child);
      return;
    }
  }
  child.channel.reset();
  reap_keeper(std::exchange(child.keeper, -1));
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

KeptChild spawn_child(const std::string& program, const std::vector<std::string>& args,
                      int out_fd, int err_fd, std::string_view context, const Sandbox* sandbox,
                      const ChildConditions& conditions) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The program's environment, made here, before the fork: the keeper may not allocate.
  // A varied one wins over the sandbox's reset one, which wins over the suite's own.
  const std::vector<std::string>* environment =
      conditions.environment ? &*conditions.environment : sandbox != nullptr ? &sandbox->environment : nullptr;
  std::vector<char*> envp;
  if (environment != nullptr) {
    envp.reserve(environment->size() + 1);
    for (const std::string& entry : *environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }
  char* const* program_envp = environment != nullptr ? envp.data() : environ;
  int ends[2];
  // SOCK_SEQPACKET: each report arrives whole, and the keeper sees the suite's end
  // close. Close-on-exec: no program may hold either end.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    fail_sys(context, "socketpair", "", errno);
  }
  UniqueFd suite_end = above_stdio(UniqueFd(ends[0]), context);
  UniqueFd keeper_end = above_stdio(UniqueFd(ends[1]), context);
  // Hermetic: the sandbox as the keeper reads it.
  SandboxView view;
  if (sandbox != nullptr) {
    view = SandboxView{sandbox->read_only.c_str(), sandbox->writable.c_str(),
                       sandbox->home.empty() ? nullptr : sandbox->home.c_str()};
  }
  const Plan plan{program.c_str(),
                  argv.data(),
                  out_fd,
                  err_fd,
                  keeper_end.fd,
                  program_envp,
                  conditions.umask ? static_cast<int>(*conditions.umask) : -1,
                  sandbox != nullptr ? &view : nullptr};

  // glibc's fork, not vfork or clone(CLONE_VM): a child sharing the parent's memory
  // would run a sanitizer's interceptors on the parent's state.
  const pid_t pid = fork();
  if (pid < 0) fail_sys(context, "fork", program, errno);
  if (pid == 0) keep(plan);
  keeper_end.reset();

  KeptChild child{pid, -1, std::move(suite_end)};
  Report report{};
  const Heard heard = await_report(child, KEEPER_ANSWER_LIMIT, report);
  if (heard == Heard::Report && report.kind == STARTED) {
    child.program = report.values[0];
    return child;
  }
  if (heard == Heard::Nothing) {
    kill_keeper(child);
    fail(std::string(context) + ": the baker's keeper stopped answering before the baker started",
         FailureKind::NotJudged);
  }
  end_keeper(child);
  if (heard != Heard::Report || report.kind != FAILED) {
    fail(std::string(context) + ": the baker's keeper ended before the baker started");
  }
  if (const std::string step = sandbox_step_text(report.values[0], sandbox); !step.empty()) {
    fail_sys(context, step, "", report.values[1]);  // hermetic: a step of the sandbox
  }
  const bool known = report.values[0] >= 0 && report.values[0] <= SOCKETPAIR;
  fail_sys(context, known ? STEP_CALLS[report.values[0]] : "keeper", program,
           known ? report.values[1] : EIO);
}

KeeperReport read_report(const KeptChild& child) {
  Report report{};
  if (!receive(child.channel.fd, report)) return {};
  if (report.kind == ALIVE) return {KeeperReport::Alive, {}};
  if (report.kind == EXITED) return {KeeperReport::Exited, ChildExit{report.values[0], report.usage}};
  return {};  // nothing else comes unasked
}

void ask_keeper(const KeptChild& child) {
  const char question = ASK;
  while (send(child.channel.fd, &question, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

bool continue_if_stopped(KeptChild& child) {
  if (child.keeper <= 0) return false;
  // WSTOPPED alone, WNOWAIT: only a stop is looked at, and it is left as it was.
  siginfo_t info = {};
  if (waitid(P_PID, child.keeper, &info, WSTOPPED | WNOHANG | WNOWAIT) != 0 || info.si_pid != child.keeper) {
    return false;
  }
  // Queued, so the keeper tells it from job control's SIGCONT, which it passes on.
  sigqueue(child.keeper, SIGCONT, sigval{0});
  child.continued = true;
  return true;
}

void kill_keeper(KeptChild& child) {
  if (child.keeper <= 0) return;
  // Not once it has closed its end of the channel: it has exited then, and may be
  // reaped already (SIGCHLD ignored), its pid free for another process.
  pollfd ended = {child.channel.fd, 0, 0};
  if (poll(&ended, 1, 0) == 0 || (ended.revents & POLLHUP) == 0) kill(child.keeper, SIGKILL);
  child.channel.reset();
  reap_keeper(std::exchange(child.keeper, -1));
}

KeptStop stop_kept(KeptChild& child) {
  KeptStop stopped;
  if (child.keeper <= 0) return stopped;
  const char request = STOP_ALL;
  while (send(child.channel.fd, &request, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  // Reports not read yet (EXITED on the cancel path, before or after the stop; the
  // answer to a question) come first.
  const auto until = std::chrono::steady_clock::now() + KEEPER_ANSWER_LIMIT;
  for (Report report{};;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    const Heard heard = await_report(child, left, report);
    if (heard == Heard::Nothing) {
      stopped.keeper = KeeperStop::Unanswered;
      kill_keeper(child);
      return stopped;
    }
    if (heard == Heard::Ended) {
      stopped.keeper = KeeperStop::Ended;
      break;
    }
    if (report.kind == EXITED) stopped.exit = ChildExit{report.values[0], report.usage};
    if (report.kind == DONE) {
      stopped.killed = static_cast<std::size_t>(report.values[0]);
      stopped.unlisted_left = report.values[1] != 0;
      break;
    }
  }
  end_keeper(child);
  return stopped;
}

void set_stopped(JobSlot& slot, bool stopped) {
  const std::lock_guard lock(slot.mutex);
  slot.stopped = stopped;
  // The keeper takes both from its signalfd; it is unreaped while set, so the pid is its.
  if (slot.keeper > 0) kill(slot.keeper, stopped ? SIGTSTP : SIGCONT);
}

}  // namespace preflight
