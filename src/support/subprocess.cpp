#include "subprocess.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <utility>

#include "cancel.h"
#include "case_report.h"
#include "check.h"
#include "spawn_child.h"
#include "unique_fd.h"

namespace preflight {

namespace {

// The program under its keeper. Every path out of run_captured has the keeper stop and
// reap what is left of the program's whole tree, so nothing the program started still
// runs, nor leaves a zombie, once the case goes on.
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
  std::size_t stop() {
    if (jobs != nullptr && kept.keeper > 0) {
      const std::lock_guard lock(jobs->mutex);
      jobs->keeper = -1;
    }
    return stop_kept(kept);
  }
};

// The read ends of stdout's and stderr's pipes, each closed at its end, and the bytes
// that came through each.
struct Output {
  UniqueFd fds[2];
  std::string* bytes[2];
  bool ended() const { return !fds[0] && !fds[1]; }
};

// One wait for output, the cancel, `exit_fd` (-1: none) or `timeout_ms` (-1: none),
// then reads what came. Whether `exit_fd` became readable. Both pipes at once:
// draining one to its end first deadlocks as soon as the child fills the other. A
// closed pipe is -1, which poll skips.
bool wait_once(Output& output, int exit_fd, int timeout_ms, std::string_view context) {
  pollfd fds[4] = {{output.fds[0].fd, POLLIN, 0},
                   {output.fds[1].fd, POLLIN, 0},
                   {case_cancel_fd(), POLLIN, 0},
                   {exit_fd, POLLIN, 0}};
  if (poll(fds, 4, timeout_ms) < 0) {
    if (errno == EINTR) return false;
    fail_sys(context, "poll", "", errno);
  }
  // The Child's destructor has the keeper stop the child's whole tree on the way out.
  if (fds[2].revents != 0) fail(std::string(context) + ": cancelled");
  static constexpr const char* NAMES[2] = {"stdout pipe", "stderr pipe"};
  char buf[65536];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].revents == 0) continue;
    const ssize_t n = read(output.fds[i].fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_sys(context, "read", NAMES[i], errno);
    if (n == 0) output.fds[i].reset();
    output.bytes[i]->append(buf, static_cast<std::size_t>(n));
  }
  return fds[3].revents != 0;
}

// Reads for at most `grace` more; whether both pipes have ended.
bool read_to_end(Output& output, std::chrono::milliseconds grace, std::string_view context) {
  using std::chrono::milliseconds;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!output.ended()) {
    // Rounded up, so a poll does not wake early.
    const auto left = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    wait_once(output, -1, static_cast<int>(left.count()), context);
  }
  return output.ended();
}

}  // namespace

CapturedRun run_captured(const std::string& program, const std::vector<std::string>& args,
                         std::string_view context) {
  Pipe out = make_pipe(context);
  Pipe err = make_pipe(context);
  CapturedRun run;
  Output output{{std::move(out.read_end), std::move(err.read_end)}, {&run.stdout_bytes, &run.stderr_bytes}};
  Child child;
  child.start(spawn_child(program, args, out.write_end.fd, err.write_end.fd, context));
  // Only the child may hold the write ends, or EOF never comes.
  out.write_end.reset();
  err.write_end.reset();

  // The keeper's channel becomes readable once the child has exited.
  while (!wait_once(output, child.kept.channel.fd, -1, context)) {
  }
  const ChildExit exit = read_exit(child.kept, context);
  run.status = exit.status;
  run.rusage = exit.usage;
  read_to_end(output, OUTPUT_GRACE, context);
  // The child's whole tree, wherever in it a process holding the output stands.
  const std::size_t helpers = child.stop();
  const bool held = !read_to_end(output, HELD_OUTPUT_GRACE, context);
  run.stopped_helpers = helpers > 0;
  if (run.stopped_helpers) {
    case_notice(std::string(HELPERS_STOPPED_NOTICE));
    if (CaseReport* report = current_case_report()) report->stopped_processes += helpers;
  }
  if (held) case_notice(std::string(OUTPUT_HELD_NOTICE));
  return run;
}

}  // namespace preflight
