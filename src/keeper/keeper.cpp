// ridgecast-preflight-keeper: the parent of one program run of the suite's (a baker's),
// and of nothing else. The suite starts one per run (spawn_child.h) with an empty
// environment, /dev/null on 0 to 2 and its channel on 3 (keeper_channel.h); the plan,
// the program's streams and its file come over the channel. A small single-threaded
// program made from nothing of the suite's: no memory, environment or descriptor of
// the suite's is in it, nor in the program it starts, nor in a sandbox's init.
//
// What it does, in order: settles itself; reads the plan; starts the program (in a
// plain run its child, in a hermetic one the child of an init it forks in new
// namespaces); reports the start; then, in one loop, reports the program's end,
// answers the suite's questions, passes job control on to the program's tree, and at
// the suite's request, or when the channel closes, stops that whole tree and reports
// what it stopped.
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
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "adopted.h"
#include "fault_points.h"
#include "keeper_channel.h"
#include "sandbox_init.h"

namespace preflight {
namespace {

// The keeper's descriptors once it has settled: its channel, where the spawn put it;
// the program's streams and its file, from the plan; /dev/null on 0 to 2.
constexpr int CHANNEL_FD = KEEPER_CHANNEL_FD;
constexpr int OUT_FD = 4;
constexpr int ERR_FD = 5;
constexpr int PROGRAM_FD = 6;

// In the program's child, the descriptor that holds the program's file for its exec,
// which a script keeps (its interpreter reads it as /dev/fd/3), and the one the child
// reports on until the exec closes it.
constexpr int EXEC_FD = 3;
constexpr int CHILD_REPORT_FD = 4;
// A fault check's: where the child holds the socket it sends its filter's listener on.
constexpr int CHILD_LINK_FD = 5;

// What the program's child writes on its report pipe before the exec: records of two
// ints, a step that failed and errno (then it ends), or this note (then it goes on).
constexpr int NOTE_SCRIPT_BY_PATH = -2;

void send_report(const Report& report) {
  // MSG_NOSIGNAL: a suite that went away is seen as EPIPE here, not as a death.
  while (send(CHANNEL_FD, &report, sizeof report, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

[[noreturn]] void failed(int step) {
  Report report;
  report.kind = REPORT_FAILED;
  report.values[0] = step;
  report.values[1] = errno;
  send_report(report);
  _exit(127);
}

// The program as its child starts it: the plan, and what exec takes made from it. Never
// moved once made: the arrays point into the plan.
struct Launch {
  explicit Launch(const Plan& received) : plan(received) {
    argv.push_back(const_cast<char*>(plan.program.c_str()));
    for (const std::string& arg : plan.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    for (const std::string& entry : plan.environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const auto path = [](const std::string& text) { return text.empty() ? nullptr : text.c_str(); };
    for (const std::string& shown_path : plan.sandbox_shown) shown.push_back(shown_path.c_str());
    sandbox = {path(plan.sandbox_read_only), path(plan.sandbox_writable), path(plan.sandbox_home),
               shown.data(), shown.size(), path(plan.sandbox_user_home), path(plan.sandbox_private)};
  }
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  const Plan& plan;
  std::vector<char*> argv;  // null-terminated
  std::vector<char*> envp;
  std::vector<const char*> shown;
  SandboxView sandbox;  // hermetic: the binds
  // A fault check's bake: the socket the program's child sends its filter's listener
  // on; -1: no faults.
  int listener_link = -1;
};

// A copy of `from` above every number the keeper settles on, so that moving the
// descriptors onto those numbers overwrites none still to be moved.
int copy_above(int from) { return fcntl(from, F_DUPFD_CLOEXEC, FAULT_LOG_FD + 1); }

// Reads the plan's datagram, the plan from its memfd, and settles the descriptors
// that came with it on OUT_FD, ERR_FD and PROGRAM_FD. A suite gone before it sent the
// plan ends the keeper.
Plan receive_plan() {
  char byte = 0;
  iovec data = {&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * PLAN_FD_COUNT)] = {};
  msghdr message = {};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  // MSG_CMSG_CLOEXEC: no descriptor of the plan reaches the program by accident.
  while ((n = recvmsg(CHANNEL_FD, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (n == 0) _exit(0);
  if (n < 0) failed(STEP_RECVMSG);
  int fds[PLAN_FD_COUNT] = {-1, -1, -1, -1, -1};
  int count = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const auto size = static_cast<std::size_t>(c->cmsg_len - CMSG_LEN(0));
    for (std::size_t i = 0; i < size / sizeof(int) && count < PLAN_FD_COUNT; ++i) {
      std::memcpy(&fds[count++], CMSG_DATA(c) + i * sizeof(int), sizeof(int));
    }
  }
  // Descriptors the kernel could not install (too few allowed) are dropped whole.
  if ((message.msg_flags & MSG_CTRUNC) != 0) {
    errno = EMFILE;
    failed(STEP_RECVMSG);
  }
  errno = EINVAL;
  if (count == 0) failed(STEP_PLAN);
  struct stat st {};
  if (fstat(fds[PLAN_FD_PLAN], &st) != 0) failed(STEP_PLAN);
  if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) > PLAN_MAX_BYTES) {
    errno = EFBIG;
    failed(STEP_PLAN);
  }
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t got = pread(fds[PLAN_FD_PLAN], bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;
      failed(STEP_PLAN);
    }
    done += static_cast<std::size_t>(got);
  }
  close(fds[PLAN_FD_PLAN]);
  std::optional<Plan> plan = decode_plan(bytes);
  const bool faults = plan && plan->faults.mode != FaultMode::Off;
  const int expected =
      plan && plan->kind == PlanKind::Run ? 3 + (plan->program_fd ? 1 : 0) + (faults ? 1 : 0) : 1;
  if (!plan || count != expected) {
    errno = EINVAL;  // a plan of another build of the suite
    failed(STEP_PLAN);
  }
  if (plan->kind == PlanKind::Run) {
    // The program's file and the fault log each only when the plan has them.
    int targets[PLAN_FD_COUNT - 1] = {OUT_FD, ERR_FD};
    int listed = 2;
    if (plan->program_fd) targets[listed++] = PROGRAM_FD;
    if (faults) targets[listed++] = FAULT_LOG_FD;
    int copies[PLAN_FD_COUNT - 1] = {-1, -1, -1, -1};
    for (int i = 0; i + 1 < count; ++i) {
      copies[i] = copy_above(fds[i + 1]);
      if (copies[i] < 0) failed(STEP_FCNTL);
      close(fds[i + 1]);
    }
    for (int i = 0; i + 1 < count; ++i) {
      if (dup3(copies[i], targets[i], O_CLOEXEC) < 0) failed(STEP_DUP3);
      close(copies[i]);
    }
  }
  return std::move(*plan);
}

// Sets `sig` to its default disposition with the system call itself: glibc's sigaction
// refuses the two signals it keeps for itself. The kernel's struct, zeroed, is SIG_DFL
// with no flags and an empty mask whatever its layout; the size is that of the
// kernel's signal set.
bool to_default(int sig) {
  const unsigned long action[8] = {};
  return syscall(SYS_rt_sigaction, sig, action, nullptr, (NSIG - 1) / 8) == 0;
}

// Whether /dev/fd/3 leads to the file `st` describes: it does where /proc is mounted.
bool dev_fd_leads_to(const struct stat& st) {
  struct stat via {};
  return stat("/dev/fd/3", &via) == 0 && via.st_dev == st.st_dev && via.st_ino == st.st_ino;
}

// The program's child: its own session, default signals, its streams, the exec from
// the program's file. A failed step writes the step and errno into the report pipe (two
// ints, one write, far below PIPE_BUF, so never torn) and ends; the exec closes the pipe
// (close-on-exec) and the keeper reads EOF.
[[noreturn]] void become_program(const Launch& launch, int report_fd, pid_t keeper) {
  int report_on = report_fd;
  const auto write_record = [&report_on](int first, int second) {
    const int message[2] = {first, second};
    // send, not write: a fault check's filter sends every write above 2 to the keeper,
    // which waits for this child's exec and could not answer.
    (void)!send(report_on, message, sizeof message, MSG_NOSIGNAL);
  };
  const auto failed = [&write_record](int step) {
    write_record(step, errno);
    _exit(127);
  };
  // A session of its own: no controlling terminal, so a read of /dev/tty fails at once
  // instead of stopping it with SIGTTIN, and no terminal signal reaches it.
  if (setsid() < 0) failed(STEP_SETSID);
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failed(STEP_PRCTL);
  // A keeper that died before the prctl sends nothing any more.
  if (getppid() != keeper) _exit(127);
  // Ignored dispositions survive exec, and the suite's parent may have ignored any
  // (`trap "" USR1 ALRM`: a program relying on alarm() would never wake). Every
  // catchable signal, before the mask is emptied, so nothing pending reaches a
  // disposition it should not have; glibc's own two included, which its sigaction
  // refuses and its posix_spawn left ignored in the keeper.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP && !to_default(sig)) failed(STEP_SIGACTION);
  }
  sigset_t none;
  sigemptyset(&none);
  if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) failed(STEP_SIGPROCMASK);

  // The file as the suite opened it: refused when written in place since; a script
  // (#!) needs its descriptor open across the exec, as its interpreter reads it there.
  const Plan& plan = launch.plan;
  struct stat now {};
  bool script = false;
  if (plan.program_fd) {
    if (fstat(PROGRAM_FD, &now) != 0) failed(STEP_FSTAT);
    if (stamp_changed(plan.stamp, stamp_of(now))) {
      errno = 0;
      failed(STEP_CHANGED);
    }
    char head[2] = {};
    script = pread(PROGRAM_FD, head, sizeof head, 0) == 2 && head[0] == '#' && head[1] == '!';
  }
  // 0 is /dev/null already (the keeper's). dup2 clears close-on-exec on its target.
  if (dup2(OUT_FD, 1) < 0 || dup2(ERR_FD, 2) < 0) failed(STEP_DUP2);
  if (plan.program_fd && (script ? dup2(PROGRAM_FD, EXEC_FD) : dup3(PROGRAM_FD, EXEC_FD, O_CLOEXEC)) < 0) {
    failed(STEP_DUP3);
  }
  // Nothing else above 2 reaches the program: the report pipe stays open until the exec.
  if (dup3(report_fd, CHILD_REPORT_FD, O_CLOEXEC) < 0) failed(STEP_DUP3);
  report_on = CHILD_REPORT_FD;
  if (launch.listener_link >= 0 && dup3(launch.listener_link, CHILD_LINK_FD, O_CLOEXEC) < 0) failed(STEP_DUP3);
  closefrom(launch.listener_link >= 0 ? CHILD_LINK_FD + 1 : CHILD_REPORT_FD + 1);
  if (!plan.program_fd) close(EXEC_FD);  // the channel's copy
  if (plan.umask) umask(*plan.umask);
  char* const* argv = launch.argv.data();
  char* const* envp = launch.envp.data();
  // Last before the exec: from here every call that may change a file waits for the
  // keeper's answer (fault_points.h), the exec's own and the child's report excepted.
  if (launch.listener_link >= 0) {
    if (const int step = install_fault_filter(CHILD_LINK_FD); step >= 0) failed(step);
    close(CHILD_LINK_FD);
  }
  if (!plan.program_fd) {
    execve(plan.program.c_str(), argv, envp);
  } else if (script && !dev_fd_leads_to(now)) {
    // No /proc: the interpreter can only open the script by its path, which must still
    // name the file the suite opened (a file renamed over it since would run instead).
    struct stat at {};
    if (stat(plan.program.c_str(), &at) != 0 || at.st_dev != now.st_dev || at.st_ino != now.st_ino) {
      errno = 0;
      failed(STEP_SCRIPT_PATH);
    }
    close(EXEC_FD);
    write_record(NOTE_SCRIPT_BY_PATH, 0);
    execve(plan.program.c_str(), argv, envp);
  } else {
    execveat(EXEC_FD, "", argv, envp, AT_EMPTY_PATH);
  }
  write_record(STEP_EXECVE, errno);
  _exit(127);
}

// Hermetic: what the sandbox's init calls (sandbox_init.h). The program is its child,
// and the init reports on the keeper's channel, which it shares, once the keeper has
// sent its report of the start.
pid_t start_in_sandbox(const void* context, int report_fd) {
  const pid_t program = vfork();
  if (program == 0) become_program(*static_cast<const Launch*>(context), report_fd, 1);
  if (program < 0) {
    const int message[2] = {STEP_FORK, errno};
    (void)!write(report_fd, message, sizeof message);
    _exit(127);
  }
  close(OUT_FD);
  close(ERR_FD);
  if (static_cast<const Launch*>(context)->plan.program_fd) close(PROGRAM_FD);
  return program;
}

int clamped(std::size_t count) { return static_cast<int>(std::min<std::size_t>(count, 1 << 30)); }

void report_exited(int status, const struct rusage& usage) {
  Report report;
  report.kind = REPORT_EXITED;
  report.values[0] = status;
  report.usage = usage;
  send_report(report);
}
void report_done(std::size_t killed) {
  Report report;
  report.kind = REPORT_DONE;
  report.values[0] = clamped(killed);
  send_report(report);
}
void report_alive() {
  Report report;
  report.kind = REPORT_ALIVE;
  send_report(report);
}

// The program's end as wait4 would give it, read without reaping it (WNOWAIT): the
// system call takes the rusage that glibc's waitid leaves out, and gives the same
// figures as the reap.
Report observed_end(pid_t program) {
  Report report;
  report.kind = REPORT_EXITED;
  siginfo_t info = {};
  (void)syscall(SYS_waitid, P_PID, program, &info, WEXITED | WNOHANG | WNOWAIT, &report.usage);
  // The raw status: exit code * 256, or the signal number (+ 0x80 with a core dump).
  const int code = info.si_status;
  report.values[0] = info.si_code == CLD_EXITED ? (code & 0xff) << 8
                     : info.si_code == CLD_DUMPED ? code | 0x80
                                                  : code;
  return report;
}

// Reads what the program's child wrote before its exec: nothing (it exec'd), the note
// that a script was started by its path, or a failure, which ends the keeper with the
// failure reported. The note, when it came.
bool await_exec(int report_pipe, pid_t program) {
  bool script_by_path = false;
  for (;;) {
    int message[2] = {0, 0};
    std::size_t got = 0;
    while (got < sizeof message) {
      const ssize_t n = read(report_pipe, reinterpret_cast<char*>(message) + got, sizeof message - got);
      if (n == 0) break;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        kill(program, SIGKILL);
        failed(STEP_READ);
      }
      got += static_cast<std::size_t>(n);
    }
    if (got == 0) return script_by_path;
    if (got == sizeof message && message[0] == NOTE_SCRIPT_BY_PATH) {
      script_by_path = true;
      continue;
    }
    // The child has ended or is about to; the keeper's exit takes its zombie along.
    const bool known = got == sizeof message &&
                       ((message[0] >= 0 && message[0] < STEP_END) || is_sandbox_step(message[0]));
    errno = known ? message[1] : EIO;
    failed(known ? message[0] : STEP_READ);
  }
}

// Settles the keeper for a run: a parent that stays, gets its tree back, and takes the
// signals it acts on from a signalfd; that descriptor.
int settle() {
  // Every process the program starts stays this process's descendant, detached or not.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) failed(STEP_PRCTL);
  // A keeper that the program's tree stopped (SIGSTOP) when the suite is killed
  // outright would never see the channel close, and hold the tree stopped for ever:
  // the suite's death continues it. (A suite already gone: the channel shows it.)
  if (prctl(PR_SET_PDEATHSIG, SIGCONT) != 0) failed(STEP_PRCTL);
  // Every signal blocked (the spawn blocked them already): the keeper takes the three
  // it acts on from a signalfd, and no other can end it and orphan the tree. Those
  // three at their default first: an ignored signal is discarded even while blocked,
  // and SIGCHLD ignored would have the kernel reap the program.
  sigset_t all;
  sigfillset(&all);
  if (sigprocmask(SIG_SETMASK, &all, nullptr) != 0) failed(STEP_SIGPROCMASK);
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGCHLD, SIGTSTP, SIGCONT}) {
    if (sigaction(sig, &dfl, nullptr) != 0) failed(STEP_SIGACTION);
  }
  sigset_t watched;
  sigemptyset(&watched);
  for (int sig : {SIGCHLD, SIGTSTP, SIGCONT}) sigaddset(&watched, sig);
  const int signals = signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) failed(STEP_SIGNALFD);
  return signals;
}

// A probe: the keeper runs, and with a sandbox the sandbox can be made here.
[[noreturn]] void probe(const Plan& plan) {
  // The faults first: the sandbox's probe leaves the keeper in a PID namespace whose
  // init has ended, where no fork works.
  if (plan.faults.mode != FaultMode::Off) {
    int error = 0;
    if (const int step = probe_faults(error); step >= 0) {
      errno = error;
      failed(step);
    }
  }
  if (plan.sandbox) {
    if (const int step = probe_sandbox_here(); step >= 0) failed(step);
  }
  Report report;
  report.kind = REPORT_PROBED;
  send_report(report);
  _exit(0);
}

// Starts the program, reports how it started and how it ended, forwards job control,
// and stops the whole tree when asked or when the suite's end of the channel closes.
[[noreturn]] void keep(Launch& launch) {
  const int signals = settle();
  int report_pipe[2];
  // A socket, so that the child can report with send, which no fault filter holds up.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, report_pipe) != 0) failed(STEP_SOCKETPAIR);
  // A fault check's bake: the child sends its filter's listener on `handover`.
  bool faults = launch.plan.faults.mode != FaultMode::Off;
  int handover[2] = {-1, -1};
  if (faults) {
    prepare_fault_filter();
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, handover) != 0) failed(STEP_SOCKETPAIR);
    launch.listener_link = handover[1];
  }
  const pid_t keeper = getpid();
  pid_t program = -1;
  // Hermetic: the link to the sandbox's init, which is `program` then; -1: a plain run.
  int init_link = -1;
  if (!launch.plan.sandbox) {
    // vfork: the child borrows the keeper's memory until its exec. The keeper is
    // single-threaded and waits meanwhile; the child only makes system calls, writes
    // nothing the keeper reads but errno, and ends in an exec or _exit.
    program = vfork();
    if (program == 0) become_program(launch, report_pipe[1], keeper);
  } else {
    // --- hermetic: new user and PID namespaces, whose init starts the program.
    if (const int step = enter_sandbox_namespaces(); step >= 0) failed(step);
    int init_ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, init_ends) != 0) failed(STEP_SOCKETPAIR);
    // fork, not vfork: the init runs on beside the keeper.
    program = fork();
    if (program == 0) {
      close(signals);
      close(report_pipe[0]);
      close(init_ends[0]);
      if (faults) close(handover[0]);
      const InitCalls calls{&launch, start_in_sandbox, report_exited, report_done, report_alive};
      run_sandbox_init(launch.sandbox, calls, report_pipe[1], init_ends[1]);
    }
    close(init_ends[1]);
    init_link = init_ends[0];
    // --- end hermetic
  }
  if (program < 0) failed(STEP_FORK);
  close(report_pipe[1]);
  if (faults) close(handover[1]);
  close(OUT_FD);
  close(ERR_FD);
  // Without a file to start from, that number went to a later descriptor of the keeper's.
  if (launch.plan.program_fd) close(PROGRAM_FD);
  const bool script_by_path = await_exec(report_pipe[0], program);
  close(report_pipe[0]);
  Report started;
  started.kind = REPORT_STARTED;
  started.values[0] = program;
  started.values[1] = script_by_path ? START_SCRIPT_BY_PATH : 0;
  send_report(started);
  if (init_link >= 0) release_sandbox_init(init_link);  // hermetic: its reports follow

  bool exit_reported = false;
  // A fault check's: the filter's listener once the child has sent it (a plain run's
  // child did before its exec; a sandbox's comes when the init has started it), and
  // what the keeper counted of its calls.
  int listener = faults ? receive_listener(handover[0]) : -1;
  if (listener >= 0) hasten(listener);
  FaultState fault_state;
  fault_state.plan = &launch.plan.faults;
  fault_state.hermetic = init_link >= 0;
  // The descriptors the loop waits on, by their place in `fds`.
  enum Watched { CHANNEL, SIGNALS, LISTENER, LINK, WATCHED_COUNT };
  for (;;) {
    pollfd fds[WATCHED_COUNT] = {{CHANNEL_FD, POLLIN, 0},
                                 {signals, POLLIN, 0},
                                 {listener, POLLIN, 0},
                                 {faults && listener < 0 ? handover[0] : -1, POLLIN, 0}};
    if (poll(fds, WATCHED_COUNT, -1) < 0) continue;  // EINTR, or ENOMEM: look again
    if (fds[LINK].revents != 0) {
      listener = receive_listener(handover[0]);
      if (listener >= 0) hasten(listener);
      close(handover[0]);
      handover[0] = -1;
      if (listener < 0) faults = false;  // the child ended before it sent one
    }
    // The calls first: a crash point kills the tree, whose end the signals then show.
    if (fds[LISTENER].revents != 0) {
      const bool more = (fds[LISTENER].revents & POLLIN) != 0 && answer_notification(listener, fault_state, program);
      if (!more) {
        // Every process that had the filter has ended.
        close(listener);
        listener = -1;
        faults = false;
      }
    }
    if (fds[SIGNALS].revents != 0) {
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
        if (!exit_reported) send_report(observed_end(program));
        exit_reported = true;
        break;
      }
    }
    if (fds[CHANNEL].revents != 0) {
      // A question, a request (KEEPER_STOP), or the suite's end closed: it is gone, or done.
      char request = 0;
      ssize_t n;
      while ((n = recv(CHANNEL_FD, &request, 1, 0)) < 0 && errno == EINTR) {
      }
      if (n == 1 && request == KEEPER_ASK) {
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
      Report ended;
      ended.kind = REPORT_EXITED;
      const StoppedTree stopped = stop_descendants(program, &ended.values[0], &ended.usage);
      // A program still running until now: how the kill ended it, for a cancelled run.
      if (!exit_reported && stopped.program_reaped) send_report(ended);
      Report done;
      done.kind = REPORT_DONE;
      done.values[0] = clamped(stopped.killed);
      done.values[1] = stopped.unlisted_left ? 1 : 0;
      send_report(done);
      _exit(0);
    }
  }
}

}  // namespace
}  // namespace preflight

int main() {
  using namespace preflight;
  // First of all: a process of the same user (a baker of the suite's) can neither read
  // this process's memory nor open its descriptors through /proc, nor take them with
  // pidfd_getfd: its channel to the suite could forge the suite's reports.
  (void)prctl(PR_SET_DUMPABLE, 0);
  (void)prctl(PR_SET_NAME, KEEPER_NAME.data());
  // Whatever else came along; the suite's spawn leaves nothing but 0 to 3.
  closefrom(KEEPER_CHANNEL_FD + 1);
  const Plan plan = receive_plan();
  if (plan.kind == PlanKind::Probe) probe(plan);
  Launch launch(plan);
  keep(launch);
}
