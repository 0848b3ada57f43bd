#include "subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>

#include "adopted.h"
#include "cancel.h"
#include "case_report.h"
#include "check.h"
#include "spawn_child.h"
#include "unique_fd.h"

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

// How the child ended, and how many other processes its stop killed.
struct Stopped {
  int status = 0;
  struct rusage usage = {};
  int wait_error = 0;  // errno of a failed wait for the child, or 0
  std::size_t helpers = 0;
};

// The child and its group. Every path out of run_captured kills and reaps what is
// left of both, so no baker or helper still runs, nor leaves a zombie, once the case
// goes on. A child that cannot be waited for is forgotten, never signalled: its pid
// and group id may belong to others by then.
struct Child {
  pid_t pid = -1;
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid > 0 && peek_exit(pid) >= 0) stop();
  }
  // Fails the case instead when the child cannot be waited for.
  bool exited(std::string_view context) {
    const int state = peek_exit(pid);
    if (state < 0) {
      pid = -1;
      fail_sys(context, "waitid", "", errno);
    }
    return state == 1;
  }
  // By its pid as well as by its group, for a child that moved itself into another;
  // both only while it is unreaped. It is reaped first: once it has ended, whatever it
  // started has come to the suite, and the group's wait then finds it. A kill never
  // has to be waited out for long, so neither is any wait here.
  Stopped stop() {
    const pid_t leader = std::exchange(pid, -1);
    kill(-leader, SIGKILL);
    kill(leader, SIGKILL);
    Stopped stopped;
    while (wait4(leader, &stopped.status, 0, &stopped.usage) < 0) {
      if (errno == EINTR) continue;
      stopped.wait_error = errno;
      break;
    }
    stopped.helpers = reap_group(leader);
    return stopped;
  }
};

// The read ends of stdout's and stderr's pipes, each closed at its end, and the
// captures the bytes that came through each go to.
struct Output {
  UniqueFd fds[2];
  Capture* captures[2];
  // A read takes what a pipe holds. Not zeroed: a child that prints little touches
  // only the first pages.
  std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(PIPE_CAPACITY);
  bool ended() const { return !fds[0] && !fds[1]; }
  std::vector<ino_t> pipes() const {
    std::vector<ino_t> inodes;
    for (const UniqueFd& fd : fds) {
      struct stat st = {};
      if (fd && fstat(fd.fd, &st) == 0) inodes.push_back(st.st_ino);
    }
    return inodes;
  }
};

// Gives a pipe PIPE_CAPACITY, so a child that prints much wakes the suite, and waits
// for it, a sixteenth as often. A refusal (the user's pipe allowance spent) leaves the
// pipe as it is: only slower.
void widen_pipe(int fd) { (void)fcntl(fd, F_SETPIPE_SZ, static_cast<int>(PIPE_CAPACITY)); }

// What one wait saw.
struct Woke {
  bool exited = false;     // `exit_fd` became readable
  bool cancelled = false;  // case_cancel_fd() became readable (only when it was watched)
  bool read = false;       // a pipe was readable (bytes or its end)
};

// One wait for output, the cancel (unless `watch_cancel` is false), `exit_fd` (-1:
// none) or `timeout_ms` (-1: none), then reads what came, unless cancelled. Both pipes
// at once: draining one to its end first deadlocks as soon as the child fills the
// other. A closed pipe is -1, which poll skips.
Woke wait_once(Output& output, int exit_fd, int timeout_ms, std::string_view context,
               bool watch_cancel = true) {
  pollfd fds[4] = {{output.fds[0].fd, POLLIN, 0},
                   {output.fds[1].fd, POLLIN, 0},
                   {watch_cancel ? case_cancel_fd() : -1, POLLIN, 0},
                   {exit_fd, POLLIN, 0}};
  if (poll(fds, 4, timeout_ms) < 0) {
    if (errno == EINTR) return {};
    fail_sys(context, "poll", "", errno);
  }
  Woke woke;
  woke.exited = fds[3].revents != 0;
  woke.cancelled = fds[2].revents != 0;
  if (woke.cancelled) return woke;
  static constexpr const char* NAMES[2] = {"stdout pipe", "stderr pipe"};
  for (int i = 0; i < 2; ++i) {
    if (fds[i].revents == 0) continue;
    woke.read = true;
    const ssize_t n = read(output.fds[i].fd, output.buffer.get(), PIPE_CAPACITY);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_sys(context, "read", NAMES[i], errno);
    if (n == 0) output.fds[i].reset();
    append(*output.captures[i], {output.buffer.get(), static_cast<std::size_t>(n)}, context);
  }
  return woke;
}

enum class ReadEnd { Ended, GraceOver, Cancelled };

// Reads for at most `grace` more.
ReadEnd read_to_end(Output& output, std::chrono::milliseconds grace, std::string_view context) {
  using std::chrono::milliseconds;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!output.ended()) {
    // Rounded up, so a poll does not wake early.
    const auto left = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (wait_once(output, -1, static_cast<int>(left.count()), context).cancelled) return ReadEnd::Cancelled;
  }
  return output.ended() ? ReadEnd::Ended : ReadEnd::GraceOver;
}

// Once a run is cancelled and its child stopped: what the pipes already hold, read
// without waiting for more, and for CANCELLED_DRAIN_LIMIT at most, as a writer outside
// the group may keep them full.
void drain_ready(Output& output, std::string_view context) {
  const auto deadline = std::chrono::steady_clock::now() + CANCELLED_DRAIN_LIMIT;
  while (!output.ended() && std::chrono::steady_clock::now() < deadline) {
    if (!wait_once(output, -1, 0, context, false).read) break;
  }
}

// How a run ended, its streams aside.
struct RunEnd {
  int status = 0;
  struct rusage rusage = {};
  bool stopped_helpers = false;
  bool cancelled = false;
};

// Runs `program` as run_captured says, its streams into `out` and `err`. A cancel
// stops the child and ends the run with `cancelled` set, what was printed until then
// captured; the caller says what a cancel means.
RunEnd run_into(const std::string& program, const std::vector<std::string>& args,
                std::string_view context, Capture& out_capture, Capture& err_capture) {
  Pipe out = make_pipe(context);
  Pipe err = make_pipe(context);
  Output output{{std::move(out.read_end), std::move(err.read_end)}, {&out_capture, &err_capture}};
  for (const UniqueFd& fd : output.fds) widen_pipe(fd.fd);
  Child child;
  child.pid = spawn_child(program, args, out.write_end.fd, err.write_end.fd, context);
  // Only the child may hold the write ends, or EOF never comes.
  out.write_end.reset();
  err.write_end.reset();

  // The raw call: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++. A pidfd is
  // always close-on-exec. Where it is refused (a seccomp filter, an old kernel, no
  // descriptor left), the poll wakes every EXIT_POLL_TICK to look for the exit instead.
  const UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0)));
  const int tick = pidfd ? -1 : static_cast<int>(EXIT_POLL_TICK.count());
  bool cancelled = false;
  for (bool exited = false; !exited && !cancelled;) {
    const Woke woke = wait_once(output, pidfd.fd, tick, context);
    cancelled = woke.cancelled;
    exited = !cancelled && (pidfd ? woke.exited : child.exited(context));
  }
  if (!cancelled) cancelled = read_to_end(output, OUTPUT_GRACE, context) == ReadEnd::Cancelled;
  if (cancelled) {
    // Killed and reaped as on every other way out; nothing else is waited for.
    const Stopped stopped = child.stop();
    drain_ready(output, context);
    return {stopped.status, stopped.usage, false, true};
  }
  child.exited(context);  // fails the case instead, before any kill, when it cannot be waited for
  const Stopped stopped = child.stop();
  if (stopped.wait_error != 0) fail_sys(context, "wait4", "", stopped.wait_error);
  RunEnd end{stopped.status, stopped.usage, false, false};
  std::size_t helpers = stopped.helpers;
  bool held = false;
  ReadEnd read = read_to_end(output, HELD_OUTPUT_GRACE, context);
  if (read == ReadEnd::GraceOver) {
    helpers += stop_pipe_holders(output.pipes());
    read = read_to_end(output, HELD_OUTPUT_GRACE, context);
    held = read == ReadEnd::GraceOver;
  }
  if (read == ReadEnd::Cancelled) {
    drain_ready(output, context);
    end.cancelled = true;
    return end;
  }
  end.stopped_helpers = helpers > 0;
  if (end.stopped_helpers) case_notice(std::string(HELPERS_STOPPED_NOTICE));
  if (held) case_notice(std::string(OUTPUT_HELD_NOTICE));
  return end;
}

}  // namespace

CapturedRun run_captured(const std::string& program, const std::vector<std::string>& args,
                         std::string_view context) {
  Capture out;
  Capture err;
  const RunEnd end = run_into(program, args, context, out, err);
  if (end.cancelled) fail(std::string(context) + ": cancelled");
  return {end.status, std::move(out.memory), std::move(err.memory), end.stopped_helpers, end.rusage};
}

StreamedRun run_streamed(const std::string& program, const std::vector<std::string>& args,
                         std::string_view context, Capture stdout_capture, Capture stderr_capture) {
  StreamedRun run;
  run.stdout_capture = std::move(stdout_capture);
  run.stderr_capture = std::move(stderr_capture);
  const RunEnd end = run_into(program, args, context, run.stdout_capture, run.stderr_capture);
  run.status = end.status;
  run.stopped_helpers = end.stopped_helpers;
  run.rusage = end.rusage;
  run.cancelled = end.cancelled;
  return run;
}

}  // namespace preflight
