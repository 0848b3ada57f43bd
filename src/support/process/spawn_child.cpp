#include "spawn_child.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "check.h"
#include "files.h"
#include "keeper_channel.h"
#include "preflight_config.h"
#include "sandbox.h"

extern char** environ;
// The ELF header of the running program, which the linker maps with it.
extern const ElfW(Ehdr) __ehdr_start;  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the linker's name

namespace preflight {

namespace {

UniqueFd above_stdio(UniqueFd end, std::string_view context) {
  if (end.fd > 2) return end;
  // F_DUPFD_CLOEXEC: the copy must stay out of every child, like the original.
  const int moved = fcntl(end.fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) fail_sys(context, "fcntl", "", errno);
  return UniqueFd(moved);
}

// The plan's bytes in a memfd of their own, read from the start: a plan of any size
// (a baker's environment may take megabytes) goes to the keeper in one datagram that
// never waits for it, a stopped keeper included.
UniqueFd plan_file(const Plan& plan, std::string_view context) {
  UniqueFd file(memfd_create("keeper plan", MFD_CLOEXEC));
  if (!file) fail_sys(context, "memfd_create", "", errno);
  const std::string bytes = encode_plan(plan);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail_sys(context, "write", "the keeper's plan", n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  return file;
}

// posix_spawn's file actions and attributes for a keeper, released on every path.
struct SpawnSettings {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSettings() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
};

// Starts a keeper and hands it `plan` (keeper_channel.h), with `fds` after the plan's
// own memfd: the keeper, its channel. Fails the case with "CONTEXT: CALL ...".
KeptChild start_keeper(const Plan& plan, const std::vector<int>& fds, std::string_view context) {
  const UniqueFd plan_fd = plan_file(plan, context);
  int ends[2];
  // SOCK_SEQPACKET: each report arrives whole, and the keeper sees the suite's end
  // close. Close-on-exec: no program may hold either end.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    fail_sys(context, "socketpair", "", errno);
  }
  UniqueFd suite_end = above_stdio(UniqueFd(ends[0]), context);
  UniqueFd keeper_end = above_stdio(UniqueFd(ends[1]), context);

  // The plan first, one byte with the descriptors (keeper_channel.h), the plan's own
  // first: it waits in the keeper's end, so the keeper reads it the moment it starts.
  std::vector<int> sent = {plan_fd.fd};
  sent.insert(sent.end(), fds.begin(), fds.end());
  char byte = 'P';
  iovec data = {&byte, 1};
  std::vector<char> control(CMSG_SPACE(sizeof(int) * sent.size()), 0);
  msghdr message = {};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int) * sent.size());
  std::memcpy(CMSG_DATA(rights), sent.data(), sizeof(int) * sent.size());
  ssize_t n;
  while ((n = sendmsg(suite_end.fd, &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  if (n != 1) fail_sys(context, "sendmsg", "the keeper's plan", n < 0 ? errno : EIO);

  SpawnSettings spawn;
  // /dev/null on 0 to 2 and the channel on 3, nothing else: every descriptor of the
  // suite's is close-on-exec, and closefrom takes any a library left open.
  posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&spawn.actions, 0, 1);
  posix_spawn_file_actions_adddup2(&spawn.actions, 0, 2);
  posix_spawn_file_actions_adddup2(&spawn.actions, keeper_end.fd, KEEPER_CHANNEL_FD);
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, KEEPER_CHANNEL_FD + 1);
  // A session of its own from the start, so no terminal signal reaches it, and every
  // signal blocked until it takes the three it acts on from a signalfd.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&spawn.attributes, &all);
  posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  const std::string name(KEEPER_NAME);
  char* const argv[] = {const_cast<char*>(name.c_str()), nullptr};
  char* const envp[] = {nullptr};
  pid_t keeper = -1;
  if (const int err = posix_spawn(&keeper, config::KEEPER_PATH, &spawn.actions, &spawn.attributes, argv, envp);
      err != 0) {
    fail_sys(context, "posix_spawn", config::KEEPER_PATH, err);
  }
  keeper_end.reset();
  return KeptChild{keeper, -1, std::move(suite_end)};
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
                      int out_fd, int err_fd, std::string_view context, const StartOptions& options) {
  const Sandbox* sandbox = options.sandbox;
  const ChildConditions& conditions = options.conditions;
  Plan plan;
  plan.program = program;
  plan.args = args;
  // A varied environment wins over the sandbox's reset one, which wins over the suite's own.
  if (conditions.environment) {
    plan.environment = *conditions.environment;
  } else if (sandbox != nullptr) {
    plan.environment = sandbox->environment;
  } else {
    for (char** entry = environ; *entry != nullptr; ++entry) plan.environment.emplace_back(*entry);
  }
  plan.umask = conditions.umask;
  if (sandbox != nullptr) {
    plan.sandbox = true;
    plan.sandbox_read_only = sandbox->read_only;
    plan.sandbox_writable = sandbox->writable;
    plan.sandbox_home = sandbox->home;
    plan.sandbox_shown = sandbox->shown;
    plan.sandbox_user_home = sandbox->user_home;
    plan.sandbox_private = sandbox->private_dir;
  }
  std::optional<ProgramFile> opened_now;
  const ProgramFile* file = options.file;
  if (file == nullptr) file = &opened_now.emplace(open_program_file(program));
  std::vector<int> fds = {out_fd, err_fd};
  if (file->fd) {
    plan.program_fd = true;
    plan.stamp = stamp_of(file->seen);
    fds.push_back(file->fd.fd);
  }
  if (conditions.faults.mode != FaultMode::Off) {
    plan.faults = conditions.faults;
    fds.push_back(conditions.fault_log);
  }

  KeptChild child = start_keeper(plan, fds, context);
  opened_now.reset();  // the keeper holds a copy
  Report report{};
  const Heard heard = await_report(child, KEEPER_ANSWER_LIMIT, report);
  if (heard == Heard::Report && report.kind == REPORT_STARTED) {
    child.program = report.values[0];
    child.script_by_path = (report.values[1] & START_SCRIPT_BY_PATH) != 0;
    return child;
  }
  if (heard == Heard::Nothing) {
    kill_keeper(child);
    fail(std::string(context) + ": the baker's keeper stopped answering before the baker started",
         FailureKind::NotJudged);
  }
  end_keeper(child);
  if (heard != Heard::Report || report.kind != REPORT_FAILED) {
    fail(std::string(context) + ": the baker's keeper ended before the baker started");
  }
  const int step = report.values[0];
  if (step == STEP_CHANGED) fail(changed_after_digest_text(context, program), FailureKind::NotJudged);
  if (step == STEP_SCRIPT_PATH) {
    fail(std::string(context) + ": " + path_text(program) +
             " is a script, which without /dev/fd (no /proc) is started by its path, and that path no "
             "longer names the file of the run's digest",
         FailureKind::NotJudged);
  }
  if (const std::string text = sandbox_step_text(step, sandbox); !text.empty()) {
    fail_sys(context, text, "", report.values[1]);  // hermetic: a step of the sandbox
  }
  const std::string_view call = keeper_step_call(step);
  fail_sys(context, call.empty() ? "keeper" : call, program, call.empty() ? EIO : report.values[1]);
}

std::string keeper_unusable() {
  constexpr std::string_view CONTEXT = "keeper";
  const char* const path = config::KEEPER_PATH;
  int fd;
  do {
    fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  const UniqueFd file(fd);
  if (!file) return system_error_text(CONTEXT, "open", path, errno);
  struct stat st {};
  if (fstat(file.fd, &st) != 0) return system_error_text(CONTEXT, "fstat", path, errno);
  if (!S_ISREG(st.st_mode)) return std::string(CONTEXT) + ": " + path_text(path) + " is not a regular file";
  if (access(path, X_OK) != 0) return system_error_text(CONTEXT, "access", path, errno);
  // The suite's own ELF header, which the link maps with the program: the keeper is
  // built with it, so it has the same class, byte order and machine.
  ElfW(Ehdr) header{};
  if (pread(file.fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      std::memcmp(header.e_ident, __ehdr_start.e_ident, EI_DATA + 1) != 0 ||
      header.e_machine != __ehdr_start.e_machine) {
    return std::string(CONTEXT) + ": " + path_text(path) + " is no program for this machine";
  }
  return "";
}

KeeperProbe probe_keeper(bool sandbox, bool faults) {
  constexpr std::string_view CONTEXT = "keeper";
  KeeperProbe probe;
  Plan plan;
  plan.kind = PlanKind::Probe;
  plan.sandbox = sandbox;
  if (faults) plan.faults.mode = FaultMode::Record;
  try {
    KeptChild child = start_keeper(plan, {}, CONTEXT);
    Report report{};
    const Heard heard = await_report(child, KEEPER_ANSWER_LIMIT, report);
    if (heard == Heard::Nothing) {
      kill_keeper(child);
      probe.failure = std::string(CONTEXT) + ": " + path_text(config::KEEPER_PATH) + " did not answer";
      return probe;
    }
    end_keeper(child);
    if (heard == Heard::Report && report.kind == REPORT_PROBED) return probe;
    if (heard == Heard::Report && report.kind == REPORT_FAILED && is_sandbox_step(report.values[0])) {
      probe.sandbox_step = report.values[0];
      probe.sandbox_errno = report.values[1];
      return probe;
    }
    if (heard == Heard::Report && report.kind == REPORT_FAILED && report.values[0] >= STEP_NO_NEW_PRIVS &&
        report.values[0] < STEP_END) {
      probe.fault_step = report.values[0];
      probe.fault_errno = report.values[1];
      return probe;
    }
    if (heard == Heard::Report && report.kind == REPORT_FAILED && !keeper_step_call(report.values[0]).empty()) {
      probe.failure = system_error_text(CONTEXT, keeper_step_call(report.values[0]), config::KEEPER_PATH,
                                        report.values[1]);
      return probe;
    }
    probe.failure = std::string(CONTEXT) + ": " + path_text(config::KEEPER_PATH) + " ended without answering";
  } catch (const CheckFailure& e) {
    probe.failure = e.message();
  }
  return probe;
}
KeeperReport read_report(const KeptChild& child) {
  Report report{};
  if (!receive(child.channel.fd, report)) return {};
  if (report.kind == REPORT_ALIVE) return {KeeperReport::Alive, {}};
  if (report.kind == REPORT_EXITED) return {KeeperReport::Exited, ChildExit{report.values[0], report.usage}};
  return {};  // nothing else comes unasked
}

void ask_keeper(const KeptChild& child) {
  const char question = KEEPER_ASK;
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
  const char request = KEEPER_STOP;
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
    if (report.kind == REPORT_EXITED) stopped.exit = ChildExit{report.values[0], report.usage};
    if (report.kind == REPORT_DONE) {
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
