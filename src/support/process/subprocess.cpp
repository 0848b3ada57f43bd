#include "subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "cancel.h"
#include "case_report.h"
#include "check.h"
#include "spawn_child.h"
#include "unique_fd.h"

namespace preflight {

namespace {

// The program under its keeper. Every path out of a run has the keeper stop and reap
// what is left of the program's whole tree, so nothing the program started still runs,
// nor leaves a zombie, once the case goes on.
struct Child {
  KeptChild kept;
  JobSlot* jobs = case_job_slot();
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }
  // Offered to the stopper's job control while it runs; stopped at once if the suite is.
  void start(KeptChild started) {
    kept = std::move(started);
    if (jobs == nullptr) return;
    const std::lock_guard lock(jobs->mutex);
    jobs->keeper = kept.keeper;
    if (jobs->stopped) kill(kept.keeper, SIGTSTP);
  }
  // Out of job control's reach before its keeper is reaped.
  void leave_job_control() {
    if (jobs != nullptr && kept.keeper > 0) {
      const std::lock_guard lock(jobs->mutex);
      jobs->keeper = -1;
    }
  }
  KeptStop stop() {
    leave_job_control();
    return stop_kept(kept);
  }
  // Continues the keeper should something have stopped it; not while job control has
  // the suite stopped, whose SIGCONT would discard a SIGTSTP the keeper has yet to take.
  void keep_answering() {
    if (jobs == nullptr) {
      continue_if_stopped(kept);
      return;
    }
    const std::lock_guard lock(jobs->mutex);
    if (!jobs->stopped) continue_if_stopped(kept);
  }
  // A keeper that stopped answering: killed, and no longer job control's.
  void abandon() {
    leave_job_control();
    kill_keeper(kept);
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
};

// Gives a pipe PIPE_CAPACITY, so a child that prints much wakes the suite, and waits
// for it, a sixteenth as often. A refusal (the user's pipe allowance spent) leaves the
// pipe as it is: only slower.
void widen_pipe(int fd) { (void)fcntl(fd, F_SETPIPE_SZ, static_cast<int>(PIPE_CAPACITY)); }

// What one wait saw.
struct Woke {
  bool exited = false;     // `exit_fd` became readable (the keeper's channel: a report)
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

// The notices of how the keeper fared: something stopped it and it was continued; it
// ended, or stopped answering, before it stopped the child's tree; it could not list
// what it left (no /proc).
void note_keeper(const KeptChild& kept, const KeptStop& stopped, bool sandboxed) {
  if (kept.continued) case_notice(std::string(KEEPER_CONTINUED_NOTICE));
  if (stopped.keeper == KeeperStop::Ended) case_notice(std::string(KEEPER_ENDED_NOTICE));
  if (stopped.keeper == KeeperStop::Unanswered) {
    case_notice(std::string(sandboxed ? SANDBOX_KILLED_NOTICE : KEEPER_KILLED_NOTICE));
  }
  if (stopped.unlisted_left) case_notice(std::string(UNLISTED_LEFT_NOTICE));
}

// How a run ended, its streams aside.
struct RunEnd {
  int status = 0;
  struct rusage rusage = {};
  bool stopped_helpers = false;
  bool cancelled = false;
};

// Runs `program` as run_captured says, its streams into `out` and `err`. A cancel
// stops the child's tree and ends the run with `cancelled` set, what was printed until
// then captured; the caller says what a cancel means.
RunEnd run_into(const std::string& program, const std::vector<std::string>& args,
                std::string_view context, Capture& out_capture, Capture& err_capture,
                const StartOptions& options) {
  Pipe out = make_pipe(context);
  Pipe err = make_pipe(context);
  Output output{{std::move(out.read_end), std::move(err.read_end)}, {&out_capture, &err_capture}};
  for (const UniqueFd& fd : output.fds) widen_pipe(fd.fd);
  Child child;
  child.start(spawn_child(program, args, out.write_end.fd, err.write_end.fd, context, options));
  // Only the child may hold the write ends, or EOF never comes.
  out.write_end.reset();
  err.write_end.reset();
  if (child.kept.script_by_path) case_notice(std::string(SCRIPT_BY_PATH_NOTICE));

  // The keeper's channel becomes readable once the child has exited, or the keeper
  // answers a question. Every KEEPER_CHECK_INTERVAL the keeper is looked at, and
  // continued should something have stopped it, and asked whether it still answers,
  // whether or not the output has ended (a helper of the child may hold it open while
  // a tracer holds the keeper): one that does not answer within KEEPER_ANSWER_LIMIT is
  // killed, and the case fails. In a sandbox the question goes on to its init, which
  // reports the child's end.
  const bool sandboxed = options.sandbox != nullptr;
  const KeeperTimes& times = options.keeper;
  using Clock = std::chrono::steady_clock;
  RunEnd end;
  bool cancelled = false;
  auto next_look = Clock::now() + times.check_interval;
  bool asking = false;   // a question went and is not answered yet
  Clock::time_point asked;  // when it went
  for (bool exited = false; !exited && !cancelled;) {
    const Woke woke = wait_once(output, child.kept.channel.fd, static_cast<int>(times.check_interval.count()),
                                context);
    cancelled = woke.cancelled;
    if (!cancelled && woke.exited) {
      const KeeperReport report = read_report(child.kept);
      if (report.kind == KeeperReport::Ended) {
        fail(std::string(context) + ": the baker's keeper ended before the baker");
      }
      if (report.kind == KeeperReport::Alive) asking = false;
      if (report.kind == KeeperReport::Exited) {
        end.status = report.exit.status;
        end.rusage = report.exit.usage;
        exited = true;
      }
      continue;
    }
    const auto now = Clock::now();
    if (cancelled || now < next_look) continue;
    next_look = now + times.check_interval;
    child.keep_answering();
    if (!asking) {
      ask_keeper(child.kept);
      asking = true;
      asked = now;
    } else if (now - asked >= times.answer_limit) {
      child.abandon();
      KeptStop unanswered;
      unanswered.keeper = KeeperStop::Unanswered;
      note_keeper(child.kept, unanswered, sandboxed);
      fail(std::string(context) + ": the baker's keeper stopped answering; how the baker ended is unknown",
           FailureKind::NotJudged);
    }
  }
  if (!cancelled) cancelled = read_to_end(output, OUTPUT_GRACE, context) == ReadEnd::Cancelled;
  if (cancelled) {
    // Stopped as on every other way out; nothing else is waited for. A child still
    // running then was killed by the keeper, which tells how it ended.
    const KeptStop stopped = child.stop();
    if (stopped.exit) {
      end.status = stopped.exit->status;
      end.rusage = stopped.exit->usage;
    }
    note_keeper(child.kept, stopped, sandboxed);
    drain_ready(output, context);
    end.cancelled = true;
    return end;
  }
  // The child's whole tree, wherever in it a process holding the output stands.
  const KeptStop stopped = child.stop();
  const ReadEnd read = read_to_end(output, HELD_OUTPUT_GRACE, context);
  if (read == ReadEnd::Cancelled) {
    note_keeper(child.kept, stopped, sandboxed);
    drain_ready(output, context);
    end.cancelled = true;
    return end;
  }
  end.stopped_helpers = stopped.killed > 0;
  if (end.stopped_helpers) {
    case_notice(std::string(HELPERS_STOPPED_NOTICE));
    if (CaseReport* report = current_case_report()) report->stopped_processes += stopped.killed;
  }
  note_keeper(child.kept, stopped, sandboxed);
  if (read == ReadEnd::GraceOver) case_notice(std::string(OUTPUT_HELD_NOTICE));
  return end;
}

}  // namespace

CapturedRun run_captured(const std::string& program, const std::vector<std::string>& args,
                         std::string_view context) {
  Capture out;
  Capture err;
  const RunEnd end = run_into(program, args, context, out, err, {});
  if (end.cancelled) fail(std::string(context) + ": cancelled");
  return {end.status, std::move(out.memory), std::move(err.memory), end.stopped_helpers, end.rusage};
}

StreamedRun run_streamed(const std::string& program, const std::vector<std::string>& args,
                         std::string_view context, Capture stdout_capture, Capture stderr_capture,
                         const StartOptions& options) {
  StreamedRun run;
  run.stdout_capture = std::move(stdout_capture);
  run.stderr_capture = std::move(stderr_capture);
  const RunEnd end = run_into(program, args, context, run.stdout_capture, run.stderr_capture, options);
  run.status = end.status;
  run.stopped_helpers = end.stopped_helpers;
  run.rusage = end.rusage;
  run.cancelled = end.cancelled;
  return run;
}

}  // namespace preflight
