// The suite executable started the ways CI runners, job cancellations, shells and people
// start it: one table of start-up environments. Each row checks the exit status and the
// report, that no baker process is left and that no workspace is left.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "baker_scripts.h"
#include "permission_bypass.h"
#include "subprocess.h"
#include "test_support.h"

namespace {

using preflight::read_text;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

// An unprivileged account, for the rows that run the suite as another user.
constexpr uid_t NOBODY = 65534;

using preflight::testing_scripts::ACCEPTS;
using preflight::testing_scripts::REJECTS;

// Every baker script starts with the shared prologue and a correct baker's functions
// (baker_scripts.h: $case, `refuse`, `bake`, `correct`); `started` and `await` let a
// row's driver act while bakers run. ROW_DIR is the row's own directory.
const std::string PROLOGUE = std::string(preflight::testing_scripts::BAKER_PROLOGUE) +
                             std::string(preflight::testing_scripts::CORRECT_BAKER_FUNCTIONS) + R"sh(
started() { : > "$ROW_DIR/started-$case"; }
await() { while [ ! -e "$ROW_DIR/go-$case" ]; do sleep 0.01; done; }
)sh";

// Draws the run's number for its case, n, from 1 in the order the runs start: the runs
// of a repeated case run at once, so under a lock.
const std::string TICKET = R"sh(n=$( { flock 9; n=$(( $(cat "$ROW_DIR/drawn-$case" 2>/dev/null || echo 0) + 1 )); echo $n > "$ROW_DIR/drawn-$case"; echo $n; } 9>>"$ROW_DIR/lock-$case" )
)sh";

// Where the suite's standard output goes.
enum class Console {
  File,             // a file the row reads afterwards
  DevFull,          // every write fails with ENOSPC
  Closed,           // descriptor 1 closed at start
  PipeClosedEarly,  // a pipe whose reader takes one byte and goes away (`| head -c 1`)
  Pipe,             // a pipe the row's driver reads
};

// The process state the suite is started with, set in the forked child before exec.
struct Launch {
  Console console = Console::File;
  bool sigchld_ignored = false;
  std::optional<mode_t> umask{};
  // As an ordinary user: without root's capabilities to ignore permission bits.
  bool without_permission_bypass = false;
  bool sighup_ignored = false;  // as `nohup` starts it
  bool sigtstp_ignored = false;  // as a shell without job control may start it
  bool stderr_closed = false;   // descriptor 2 closed
  // As another, unprivileged user (nobody), as `setpriv --reuid` starts it.
  bool as_nobody = false;
  // Started by bash, which runs this first and then execs the suite in its place: what
  // it starts (`sleep 30 &`, `exec > >(tee log)`) becomes a child of the suite.
  std::string shell_first{};
  // Run by sh in a private mount namespace of its own (as root only; the row is skipped
  // otherwise), which then runs the suite there and `mount_check` after it, whose
  // findings go to standard error.
  std::string mount_setup{};
  std::string mount_check{};
  // In a mount namespace of its own without /proc, as a bare sandbox runs it. A row
  // with it is skipped where the kernel refuses the namespace (an ordinary user).
  bool without_proc = false;
  // At most this many open descriptors (`ulimit -n`), and none but 0 to 2 inherited.
  std::optional<rlim_t> open_files{};
  // Why the row needs root, where only root may look at or trace a process that is not
  // dumpable, as the suite and its keepers are: the row is skipped for another user.
  const char* needs_root = nullptr;
};

// The row's driver looks at the suite through /proc: the system call its main thread is
// in, its descriptors.
constexpr const char* WATCHES_THE_SUITE = "only root may watch a suite that is not dumpable";

// The suite while it runs, for a row's driver.
struct Running {
  pid_t pid;
  fs::path dir;     // the row's directory (ROW_DIR)
  int console = -1;  // the read end of the console pipe (Console::Pipe)
  std::string report;  // what the driver read from the console pipe
  std::string marker;  // in the environment of every process the run starts
};

struct Finished {
  fs::path dir;
  std::string report;  // standard output
  std::string errors;  // standard error
};

struct Row {
  const char* name;
  std::string baker;  // the script after the prologue
  Launch launch;
  std::vector<std::string> args;  // "{DIR}" stands for the row's directory
  int exit_status;
  std::vector<std::string> report;  // each must be in standard output
  std::vector<std::string> errors;  // each must be in standard error
  // Acts on the running suite (signals, the console pipe); null: nothing.
  std::function<void(Running&)> drive{};
  // Further checks of a finished run; null: none.
  std::function<void(const Finished&)> check{};
  // Remove the scratch volume's levels first, so the suite creates them.
  bool fresh_volume = false;
  // The signal that must end the suite (`exit_status` then unused); 0: a normal exit.
  int killed_by = 0;
  // Prepares the row's directory before the suite starts; null: nothing.
  std::function<void(const fs::path&)> prepare{};
};

// Polls `done` every 10 ms for up to `limit`; its last answer.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  for (auto end = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(10ms)) {
    if (done()) return true;
  }
  return done();
}

// Processes whose environment holds `marker`: the suite's bakers and whatever they
// started, since each row gives its run a marker of its own.
std::vector<int> marked_processes(const std::string& marker) {
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environ = read_text(entry.path() / "environ");
    if (environ.find(marker + '\0') != std::string::npos) found.push_back(std::stoi(pid));
  }
  return found;
}

std::size_t threads_of(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// True while the process's main thread is blocked in write(2).
bool blocked_in_write(pid_t pid) {
  const std::string call = read_text("/proc/" + std::to_string(pid) + "/syscall");
  return call.rfind(std::to_string(SYS_write) + " ", 0) == 0;
}

std::string replace_dir(std::string text, const fs::path& dir) {
  for (auto at = text.find("{DIR}"); at != std::string::npos; at = text.find("{DIR}")) {
    text.replace(at, 5, dir.native());
  }
  return text;
}

// In the calling process: a mount namespace of its own in which /proc is gone. Only
// async-signal-safe calls: it runs between fork and exec.
bool hide_proc() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::umount2("/proc", MNT_DETACH) == 0;
}

// Whether hide_proc() works here, tried in a child.
bool can_hide_proc() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(hide_proc() ? 0 : 1);
  int status = -1;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && status == 0;
}

class Environment : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("environment_test-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::create_directories(SCRATCH_VOLUME_PATH);
  }
  void TearDown() override { fs::remove_all(dir); }

  void run_row(const Row& row, int index);

  fs::path dir;
};

void Environment::run_row(const Row& row, int index) {
#if defined(__SANITIZE_ADDRESS__)
  // The suite copy under test is built the same way: LeakSanitizer lists its threads in
  // /proc as it exits, and fails the run without it (its options, read from
  // /proc/self/environ, cannot turn it off there).
  if (row.launch.without_proc) {
    std::cout << "row skipped: " << row.name << ": LeakSanitizer needs /proc\n";
    return;
  }
#endif
  if (row.launch.needs_root != nullptr && ::geteuid() != 0) {
    std::cout << "row skipped: " << row.name << ": " << row.launch.needs_root << "\n";
    return;
  }
  if (row.launch.without_proc && !can_hide_proc()) {
    std::cout << "row skipped: " << row.name << ": a mount namespace without /proc is refused here\n";
    return;
  }
  const fs::path row_dir = dir / ("row-" + std::to_string(index));
  const fs::path tmp = row_dir / "tmp";
  fs::create_directories(tmp);
  const fs::path baker = row_dir / "baker";
  std::ofstream(baker) << PROLOGUE << row.baker;
  fs::permissions(baker, fs::perms::owner_all);
  if (row.fresh_volume) fs::remove_all(fs::path(SCRATCH_VOLUME_PATH) / "kestrel-scratch");
  if (row.prepare) row.prepare(row_dir);

  const std::string marker =
      "PREFLIGHT_ENVIRONMENT_MARK=" + std::to_string(::getpid()) + "-" + std::to_string(index);
  std::vector<std::string> env_strings = {marker, "RIDGECAST_TEST_BAKER=" + baker.native(),
                                          "TMPDIR=" + tmp.native(), "ROW_DIR=" + row_dir.native(),
                                          "PATH=/usr/bin:/bin"};
  std::vector<std::string> arg_strings = {SUITE_PATH};
  if (!row.launch.shell_first.empty()) {
    arg_strings = {"/bin/bash", "-c", row.launch.shell_first + "; exec \"$0\" \"$@\"", SUITE_PATH};
  }
  if (!row.launch.mount_setup.empty()) {
    if (::geteuid() != 0) {
      std::cout << "[ SKIPPED  ] " << row.name << ": a mount namespace needs root\n";
      return;
    }
    arg_strings = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                   row.launch.mount_setup + " || exit 125\n\"$@\"; status=$?\n" +
                       row.launch.mount_check + "\nexit $status",
                   "sh", SUITE_PATH};
  }
  for (const auto& a : row.args) arg_strings.push_back(replace_dir(a, row_dir));
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  const Console console = row.launch.console;
  if (console == Console::Pipe || console == Console::PipeClosedEarly) {
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  }
  const std::string out_path = (row_dir / "stdout").native();
  const std::string err_path = (row_dir / "stderr").native();

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    if (row.launch.sigchld_ignored) ::signal(SIGCHLD, SIG_IGN);
    if (row.launch.umask) ::umask(*row.launch.umask);
    if (row.launch.without_permission_bypass && !preflight::drop_permission_bypass()) ::_exit(126);
    if (row.launch.sighup_ignored) ::signal(SIGHUP, SIG_IGN);
    if (row.launch.sigtstp_ignored) ::signal(SIGTSTP, SIG_IGN);
    // O_CLOEXEC: the suite is to get only the copies dup2 puts on 1 and 2.
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(err, 2);
    switch (console) {
      case Console::File:
        ::dup2(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), 1);
        break;
      case Console::DevFull:
        ::dup2(::open("/dev/full", O_WRONLY | O_CLOEXEC), 1);
        break;
      case Console::Closed:
        ::close(1);
        break;
      case Console::Pipe:
      case Console::PipeClosedEarly:
        ::dup2(pipe_fds[1], 1);
        break;
    }
    // Last, so no descriptor opened above takes the number.
    if (row.launch.stderr_closed) ::close(2);
    if (row.launch.without_proc && !hide_proc()) ::_exit(125);
    if (row.launch.open_files) {
      ::closefrom(3);
      const rlimit open_files = {*row.launch.open_files, *row.launch.open_files};
      if (::setrlimit(RLIMIT_NOFILE, &open_files) != 0) ::_exit(125);
    }
    // After the files above are opened as root; groups first, while that is allowed.
    if (row.launch.as_nobody &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
         ::setresuid(NOBODY, NOBODY, NOBODY) != 0)) {
      ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }

  Running running{pid, row_dir, pipe_fds[0], "", marker};
  if (console == Console::PipeClosedEarly) {
    ::close(pipe_fds[1]);
    char byte;
    EXPECT_EQ(::read(pipe_fds[0], &byte, 1), 1);
    ::close(pipe_fds[0]);
  }
  if (row.drive) row.drive(running);
  if (console == Console::Pipe) {
    // Kept open while the driver runs, so it can open a write end of its own.
    ::close(pipe_fds[1]);
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
      running.report.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
  }

  int status = 0;
  const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "the suite did not end";

  Finished finished{row_dir,
                    console == Console::Pipe ? running.report : read_text(row_dir / "stdout"),
                    read_text(row_dir / "stderr")};
  if (row.killed_by != 0) {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == row.killed_by) << "wait status " << status;
  } else {
    EXPECT_TRUE(WIFEXITED(status)) << "wait status " << status << "\n" << finished.errors;
    EXPECT_EQ(WEXITSTATUS(status), row.exit_status) << finished.report << finished.errors;
  }
  for (const auto& part : row.report) {
    EXPECT_NE(finished.report.find(part), std::string::npos)
        << "missing: " << part << "\nin:\n" << finished.report;
  }
  for (const auto& part : row.errors) {
    EXPECT_NE(finished.errors.find(part), std::string::npos)
        << "missing: " << part << "\nin:\n" << finished.errors;
  }
  if (row.check) row.check(finished);

  // A baker killed late may take a moment to go.
  const bool none_left = wait_until([&] { return marked_processes(marker).empty(); }, 3s);
  EXPECT_TRUE(none_left) << "baker processes left: " << marked_processes(marker).size();
  for (int left : marked_processes(marker)) ::kill(left, SIGKILL);
  const fs::path base = fs::path(SCRATCH_VOLUME_PATH) / "kestrel-scratch" / "ridgecast-test";
  if (fs::exists(base)) {
    EXPECT_TRUE(fs::is_empty(base)) << "workspace left in " << base;
  }
  EXPECT_TRUE(fs::is_empty(tmp)) << "workspace left in " << tmp;
}

// An empty file at `path`; the bakers wait for one before they go on.
void touch(const fs::path& path) {
  const std::ofstream file(path);
  ASSERT_TRUE(file.good()) << path;
}

// Both bakers have started.
void await_both_started(const Running& r) {
  ASSERT_TRUE(wait_until([&] {
    return fs::exists(r.dir / "started-accepts") && fs::exists(r.dir / "started-rejects");
  }));
}

// Fills the console pipe to the last byte through a description of our own, so the
// suite's next write to it blocks, and it stays blocking until the row reads.
void fill_console(const Running& r) {
  const int fill = ::open(("/proc/self/fd/" + std::to_string(r.console)).c_str(),
                          O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fill, 0);
  const std::string chunk(4096, '#');
  while (::write(fill, chunk.data(), chunk.size()) > 0) {
  }
  while (::write(fill, "#", 1) > 0) {
  }
  ::close(fill);
}

// The signal comes after both cases' outcomes are recorded but before the runner has
// seen the second: the runner is held in a write to a full console pipe meanwhile.
void interrupt_as_the_cases_finish(Running& r) {
  await_both_started(r);
  fill_console(r);
  // Counted against this, not as absolutes: a sanitizer's runtime may add threads of
  // its own. Both case threads are alive now, their bakers waiting.
  const std::size_t with_both = threads_of(r.pid);
  // The rejection case ends first; the runner reports it and is held in that write,
  // having looked at the acceptance case, still running, before.
  touch(r.dir / "go-rejects");
  ASSERT_TRUE(wait_until(
      [&] { return threads_of(r.pid) == with_both - 1 && blocked_in_write(r.pid); }));
  // The acceptance case ends, and its thread with it: its outcome is recorded.
  touch(r.dir / "go-accepts");
  ASSERT_TRUE(wait_until([&] { return threads_of(r.pid) == with_both - 2; }));
  ::kill(r.pid, SIGINT);
}

// Whether the process `pid` has ended: gone, or a zombie its new parent has yet to reap.
bool ended(const std::string& pid) {
  const std::string stat = read_text("/proc/" + pid + "/stat");
  const auto comm_end = stat.rfind(')');
  return comm_end == std::string::npos || stat.compare(comm_end, 3, ") Z") == 0;
}

// The pid a process wrote into `file`, as text, without its line feed.
std::string pid_in(const fs::path& file) {
  const std::string text = read_text(file);
  return text.substr(0, text.find('\n'));
}

// Every entry in `dir`, removed.
void empty_dir(const fs::path& dir) {
  if (!fs::exists(dir)) return;
  for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
}

void check_junit_holds(const Finished& f, const std::string& part) {
  const std::string junit = read_text(f.dir / "junit.xml");
  EXPECT_EQ(junit.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u) << junit;
  EXPECT_EQ(junit.find("running 2 tests"), std::string::npos) << junit;
  EXPECT_NE(junit.find(part), std::string::npos) << junit;
}

// Whether a process the running suite started is still there.
bool bakers_running(const Running& r) {
  auto marked = marked_processes(r.marker);
  std::erase(marked, r.pid);  // the suite has the marker too
  return !marked.empty();
}

// No baker of the run is left and no workspace: neither on the scratch volume nor in
// the row's temporary directory.
bool nothing_left(const Running& r) {
  const fs::path base = fs::path(SCRATCH_VOLUME_PATH) / "kestrel-scratch" / "ridgecast-test";
  return !bakers_running(r) && (!fs::exists(base) || fs::is_empty(base)) &&
         fs::is_empty(r.dir / "tmp");
}

// A console that does not drain holds the runner in a write (it reports the rejection
// case, which ended) while the acceptance case's baker runs; SIGTERM must stop that
// baker and delete the workspaces at once, not when the console takes the report.
void terminate_while_the_console_holds_the_runner(Running& r) {
  await_both_started(r);
  fill_console(r);
  touch(r.dir / "go-rejects");
  ASSERT_TRUE(wait_until([&] { return blocked_in_write(r.pid); }));
  ::kill(r.pid, SIGTERM);
  EXPECT_TRUE(wait_until([&] { return nothing_left(r); }, 1s)) << "not stopped within a second";
  EXPECT_TRUE(blocked_in_write(r.pid)) << "the console was to hold the runner throughout";
}

// The runner is held in its write of the failures (the rejection case failed with
// 300 KB of output: far more than a pipe holds) when SIGTERM comes: every case has
// ended and been reported, so the signal interrupts nothing and must not end the
// process once the run unblocks signals.
void terminate_while_the_failures_are_written(Running& r) {
  ASSERT_TRUE(wait_until([&] { return !bakers_running(r) && blocked_in_write(r.pid); }));
  ::kill(r.pid, SIGTERM);
  std::this_thread::sleep_for(100ms);
}

// The state letter of process `pid` (/proc/PID/stat), or 0 once it is gone.
char state_of(const std::string& pid) {
  const std::string stat = read_text("/proc/" + pid + "/stat");
  const auto comm_end = stat.rfind(')');
  return comm_end == std::string::npos || comm_end + 2 >= stat.size() ? '\0' : stat[comm_end + 2];
}

// Ctrl-Z while both bakers sleep: the suite and both bakers (and the sleep each runs)
// stop, and stay stopped longer than the time limit; `fg` continues them, and the cases
// pass: the time stopped does not count.
void stop_and_continue(Running& r) {
  await_both_started(r);
  const std::string suite = std::to_string(r.pid);
  const std::string bakers[] = {pid_in(r.dir / "pid-accepts"), pid_in(r.dir / "pid-rejects"),
                                pid_in(r.dir / "helper-accepts"), pid_in(r.dir / "helper-rejects")};
  ::kill(r.pid, SIGTSTP);
  const auto all_stopped = [&] {
    return state_of(suite) == 'T' && std::all_of(std::begin(bakers), std::end(bakers), [](const std::string& pid) {
             return state_of(pid) == 'T';
           });
  };
  EXPECT_TRUE(wait_until(all_stopped, 2s))
      << state_of(suite) << state_of(bakers[0]) << state_of(bakers[1]) << state_of(bakers[2]) << state_of(bakers[3]);
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(all_stopped()) << "not stopped throughout";
  ::kill(r.pid, SIGCONT);
  EXPECT_TRUE(wait_until([&] { return state_of(bakers[0]) != 'T' && state_of(bakers[1]) != 'T'; }, 2s))
      << "the bakers were not continued";
  EXPECT_TRUE(wait_until([&] { return state_of(bakers[2]) != 'T' && state_of(bakers[3]) != 'T'; }, 2s))
      << "the helpers were not continued";
}

// The suite is killed outright while something holds each case's keeper stopped (the
// suite itself is stopped first, so it cannot continue them): each keeper is continued
// as the suite goes, and stops its baker.
void kill_the_suite_while_its_keepers_are_stopped(Running& r) {
  await_both_started(r);
  const std::string suite = std::to_string(r.pid);
  ::kill(r.pid, SIGSTOP);
  ASSERT_TRUE(wait_until([&] { return state_of(suite) == 'T'; }, 2s));
  for (const char* which : {"accepts", "rejects"}) {
    const std::string keeper = pid_in(r.dir / ("keeper-"s + which));
    ASSERT_FALSE(keeper.empty()) << which;
    ::kill(std::stoi(keeper), SIGSTOP);
    EXPECT_TRUE(wait_until([&] { return state_of(keeper) == 'T'; }, 2s)) << which;
  }
  ::kill(r.pid, SIGKILL);
  for (const char* which : {"accepts", "rejects"}) {
    const std::string keeper = pid_in(r.dir / ("keeper-"s + which));
    const std::string baker = pid_in(r.dir / ("pid-"s + which));
    EXPECT_TRUE(wait_until([&] { return ended(keeper); }, 1s))
        << "the keeper of the " << which << " case is still there a second later: " << state_of(keeper);
    EXPECT_TRUE(wait_until([&] { return ended(baker); }, 1s))
        << "the baker of the " << which << " case still runs a second later";
  }
}

// The background job each case's baker left (its pid in job-CASE): stopped with its
// case, or, where the suite could not reach it, still running, then stopped here.
void check_jobs(const Finished& f, bool stopped) {
  for (const char* which : {"accepts", "rejects"}) {
    const std::string job = pid_in(f.dir / ("job-"s + which));
    ASSERT_FALSE(job.empty()) << which;
    EXPECT_EQ(ended(job), stopped) << "the job of the " << which << " case";
    // It leads a group of its own then (setsid): its sleep goes with it.
    if (!ended(job)) ::kill(-std::stoi(job), SIGKILL);
    EXPECT_FALSE(fs::exists(f.dir / ("marker-"s + which))) << which;
  }
}

// A report of an earlier run at the --junit path the rows use.
void stale_junit_report(const fs::path& row_dir) {
  fs::create_directories(row_dir / "reports");
  std::ofstream(row_dir / "reports" / "junit.xml") << "<stale report of an earlier run/>";
}

TEST_F(Environment, EachStartUpEnvironment) {
  const std::string accepts_ok = "test "s + ACCEPTS + " ... ok\n";
  const std::string rejects_ok = "test "s + REJECTS + " ... ok\n";
  // stdout "abc NUL def", stderr with UTF-16 text after ASCII.
  const std::string helpers_stopped(preflight::HELPERS_STOPPED_NOTICE);
  // On the console each NUL is shown as its control picture, U+2400.
  const std::string binary_stderr = "ERR-DETAIL u\xE2\x90\x80t\xE2\x90\x80" "f\xE2\x90\x80";
  const std::string keeper_continued(preflight::KEEPER_CONTINUED_NOTICE);
  const std::string keeper_killed(preflight::KEEPER_KILLED_NOTICE);
  const std::string unlisted_left(preflight::UNLISTED_LEFT_NOTICE);
  std::chrono::steady_clock::time_point escaped_helper_run_began;
  const Row rows[] = {
      {"SIGCHLD ignored", "correct", {.sigchld_ignored = true}, {}, 0,
       {accepts_ok, rejects_ok, "test result: ok. 2 passed; 0 failed;"}, {}},
      {"console a pipe closed early while a case still runs",
       "[ $case = accepts ] && sleep 1; correct", {.console = Console::PipeClosedEarly}, {},
       101, {}, {"error: console report: write stdout: Broken pipe (os error 32, EPIPE)\n"}},
      {"console on /dev/full", "correct", {.console = Console::DevFull}, {}, 101, {},
       {"error: console report: write stdout: No space left on device (os error 28, "
        "ENOSPC)\n"}},
      {"descriptor 1 closed with --junit", "correct", {.console = Console::Closed},
       {"--junit", "{DIR}/junit.xml"}, 0, {}, {},
       nullptr,
       [](const Finished& f) { check_junit_holds(f, "tests=\"2\" failures=\"0\""); }},
      {"NUL bytes and UTF-16 in the baker's output",
       R"(printf 'abc\0def'; printf 'ERR-DETAIL u\0t\0f\0' >&2; exit 1)", {},
       {"--junit", "{DIR}/junit.xml"}, 101,
       {"expected exit 0; status=ExitStatus(unix_wait_status(256)) stdout=abc\xE2\x90\x80" "def stderr="s +
            binary_stderr + "\nnote: baker end: exit 1\n\n",
        "stderr missing `modder-allocated`; got: abc\xE2\x90\x80" "def\n"s + binary_stderr + "\n\n"},
       {},
       nullptr,
       [](const Finished& f) {
         // NUL as its control picture, U+2400.
         check_junit_holds(f, "stdout=abc\xE2\x90\x80" "def stderr=ERR-DETAIL u\xE2\x90\x80t");
       }},
      {"NUL bytes and UTF-16 in the baker's output, as JSON",
       R"(printf 'abc\0def'; printf 'ERR-DETAIL u\0t\0f\0' >&2; exit 1)", {},
       {"--format", "json"}, 101,
       {R"(stdout=abc\u0000def stderr=ERR-DETAIL u\u0000t\u0000f\u0000")"}, {}},
      {"SIGHUP while both bakers run", "started; exec sleep 30", {}, {}, 129,
       {"test "s + ACCEPTS + " ... FAILED\n", "test "s + REJECTS + " ... FAILED\n",
        "interrupted by SIGHUP (signal 1) before it finished"},
       {"run interrupted by SIGHUP; 0 cases not run\n"},
       [](Running& r) {
         await_both_started(r);
         ::kill(r.pid, SIGHUP);
       }},
      // Repeated runs stop as a single run does: the third run of each case holds its
      // thread when the signal comes; each case's tally so far is reported.
      {"SIGINT during --repeat", TICKET + "[ $n -ge 3 ] && { started; exec sleep 30; }; correct", {},
       {"--repeat", "50", "--test-threads", "2", "--format", "json"}, 130,
       {R"("event": "tally", "verdict": "failed", "tally_text": "passed 2 of 3 runs, 47 of 50 not run", "runs": 50, "ran": 3, "passed": 2, "failed": 0, "not_judged": 1, "flaky": false, "first_failed_run": 3,)",
        R"("reason": "interrupted", "judged": false)", R"(, "repeat": 50, "flaky": 0 })"},
       {"run interrupted by SIGINT; 94 runs not run\n"},
       [](Running& r) {
         await_both_started(r);
         ::kill(r.pid, SIGINT);
       }},
      {"--timeout during --repeat", TICKET + "[ $n = 2 ] && exec sleep 30; correct", {},
       {"--repeat", "3", "--test-threads", "2", "--timeout", "1"}, 101,
       {"test "s + ACCEPTS + " (run 2 of 3) ... FAILED (time limit exceeded)\n",
        "test "s + REJECTS + " (run 2 of 3) ... FAILED (time limit exceeded)\n",
        "    "s + ACCEPTS + ": flaky, passed 2 of 3 runs\n", "    "s + REJECTS + ": flaky, passed 2 of 3 runs\n",
        "test result: FAILED. 4 passed; 2 failed;"},
       {}},
      {"a baker that leaves a helper running with its outputs elsewhere",
       "sleep 30 > /dev/null 2>&1 & correct", {}, {}, 0,
       {accepts_ok, rejects_ok, "note: "s + ACCEPTS + ": " + helpers_stopped,
        "note: "s + REJECTS + ": " + helpers_stopped, "test result: ok. 2 passed; 0 failed;"},
       {}},
      {"a baker whose helper holds the output pipes",
       "sleep 30 & echo from-the-helper-era; correct", {}, {"--format", "json"}, 0,
       {R"("event": "ok")", R"("notices": [")" + helpers_stopped + R"("])"},
       {}},
      {"umask 002 on a fresh volume", "echo \"$dat\" >> \"$ROW_DIR/dat-dirs\"; correct",
       {.umask = 002}, {}, 0, {accepts_ok, rejects_ok}, {}, nullptr,
       [](const Finished& f) {
         // Both cases worked on the scratch volume, whose levels the suite made
         // closed to group and others whatever the mask.
         const fs::path top = fs::path(SCRATCH_VOLUME_PATH) / "kestrel-scratch";
         const std::string run_dirs = (top / "ridgecast-test" / "run-").native();
         std::istringstream dat_dirs(read_text(f.dir / "dat-dirs"));
         int count = 0;
         for (std::string line; std::getline(dat_dirs, line); ++count) {
           EXPECT_EQ(line.rfind(run_dirs, 0), 0u) << line;
         }
         EXPECT_EQ(count, 2);
         for (const fs::path& level : {top, top / "ridgecast-test"}) {
           EXPECT_EQ(fs::status(level).permissions() & fs::perms::all, fs::perms(0755)) << level;
         }
       },
       true},
      // A run as root made the base (root's, 0755); an ordinary user's run cannot make
      // a directory in it, so both cases work in the temporary directory instead.
      {"the scratch base left by a run as root, the suite run as another user",
       "echo \"$dat\" >> \"$ROW_DIR/notes/dat-dirs\"; correct", {.as_nobody = true}, {}, 0,
       {accepts_ok, rejects_ok}, {}, nullptr,
       [](const Finished& f) {
         const std::string fallback = (f.dir / "tmp" / "ridgecast-preflight-").native();
         std::istringstream dat_dirs(read_text(f.dir / "notes" / "dat-dirs"));
         int count = 0;
         for (std::string line; std::getline(dat_dirs, line); ++count) {
           EXPECT_EQ(line.rfind(fallback, 0), 0u) << line;
         }
         EXPECT_EQ(count, 2);
       },
       false, 0,
       [](const fs::path& row_dir) {
         const fs::path base = fs::path(SCRATCH_VOLUME_PATH) / "kestrel-scratch" / "ridgecast-test";
         fs::create_directories(base);
         fs::permissions(base, fs::perms(0755));
         fs::permissions(row_dir / "baker", fs::perms(0755));
         fs::permissions(row_dir / "tmp", fs::perms(01777));
         fs::create_directory(row_dir / "notes");
         fs::permissions(row_dir / "notes", fs::perms(0777));
       }},
      {"a baker leaving unwritable directories, the suite run as an ordinary user",
       "mkdir -p \"$out/ro\" && touch \"$out/ro/f\" && chmod 0555 \"$out/ro\" && "
       "mkdir -p \"$out/locked\" && touch \"$out/locked/f\" && chmod 0000 \"$out/locked\" && correct",
       {.without_permission_bypass = true}, {}, 0, {accepts_ok, rejects_ok}, {}},
      // The same closed directory where a bare sandbox has no /proc: it is still opened
      // up, so the workspace goes.
      {"no /proc, and a baker leaving a closed directory, the suite run as an ordinary user",
       "mkdir -p \"$out/locked\" && touch \"$out/locked/f\" && chmod 0000 \"$out/locked\" && correct",
       {.without_permission_bypass = true, .without_proc = true}, {}, 0, {accepts_ok, rejects_ok}, {}},
      {"an interrupt that arrives as the cases finish", "started; await; correct",
       {.console = Console::Pipe, .needs_root = WATCHES_THE_SUITE}, {"--test-threads", "2"}, 130,
       {accepts_ok, rejects_ok, "test result: FAILED. 2 passed; 0 failed;"},
       {"run interrupted by SIGINT; 0 cases not run\n"}, interrupt_as_the_cases_finish},
      // Out of the group's reach; were it not stopped, each case would last its sleep.
      {"a helper in a session of its own holding both pipes", "setsid sleep 30 & correct", {}, {}, 0,
       {accepts_ok, rejects_ok, "note: "s + ACCEPTS + ": " + helpers_stopped,
        "note: "s + REJECTS + ": " + helpers_stopped, "test result: ok. 2 passed; 0 failed;"},
       {},
       [&](Running&) { escaped_helper_run_began = std::chrono::steady_clock::now(); },
       [&](const Finished&) {
         EXPECT_LT(std::chrono::steady_clock::now() - escaped_helper_run_began, 10s);
       }},
      // Each baker dies with the suite; the workspaces cannot. The JUnit path holds
      // neither the earlier run's report nor an empty or partial one, nothing beside it.
      // So does what they started, a helper in a session of its own, its output closed.
      {"the suite killed with SIGKILL mid-run",
       "setsid sh -c 'echo $$ > \"$ROW_DIR/helper-$0\"; exec sleep 30' $case < /dev/null > /dev/null 2>&1 &"
       " until [ -s \"$ROW_DIR/helper-$case\" ]; do sleep 0.01; done;"
       " echo $$ > \"$ROW_DIR/pid-$case\"; started; exec sleep 30",
       {}, {"--junit", "{DIR}/reports/junit.xml"}, 0, {}, {},
       [](Running& r) {
         await_both_started(r);
         ::kill(r.pid, SIGKILL);
         for (const char* which : {"accepts", "rejects"}) {
           const std::string pid = pid_in(r.dir / ("pid-"s + which));
           const std::string helper = pid_in(r.dir / ("helper-"s + which));
           EXPECT_TRUE(wait_until([&] { return ended(pid); }, 1s))
               << "the baker of the " << which << " case still runs a second later";
           EXPECT_TRUE(wait_until([&] { return ended(helper); }, 1s))
               << "the helper of the " << which << " case still runs a second later";
         }
       },
       [](const Finished& f) {
         empty_dir(fs::path(SCRATCH_VOLUME_PATH) / "kestrel-scratch" / "ridgecast-test");
         empty_dir(f.dir / "tmp");
         EXPECT_TRUE(fs::is_empty(f.dir / "reports")) << "left at the --junit path or beside it";
       },
       false, SIGKILL, stale_junit_report},
      // Holds nothing of the case and is out of its baker's group and session: stopped
      // all the same, before its workspace goes, and counted.
      {"a helper in a session of its own with its output closed",
       "setsid sh -c 'echo $$ > \"$ROW_DIR/helper-$0\"; exec sleep 30' $case < /dev/null > /dev/null 2>&1 &"
       " until [ -s \"$ROW_DIR/helper-$case\" ]; do sleep 0.01; done; correct",
       {}, {}, 0,
       {accepts_ok, rejects_ok, "note: "s + ACCEPTS + ": " + helpers_stopped,
        "note: the bakers left 2 processes running; they were stopped\n"},
       {}, nullptr,
       [](const Finished& f) {
         for (const char* which : {"helper-accepts", "helper-rejects"}) {
           const std::string pid = pid_in(f.dir / which);
           EXPECT_FALSE(pid.empty()) << which;
           EXPECT_TRUE(ended(pid)) << which << " " << pid << " still runs";
         }
       }},
      // The suite stops only what its bakers started: a process its shell left it, and a
      // `tee` of the console, are its children but are never signalled nor counted.
      {"a sleep and a tee the shell left the suite", "correct",
       {.console = Console::File,
        .shell_first = "sleep 30 & echo $! > \"$ROW_DIR/sleep-pid\"; exec > >(tee \"$ROW_DIR/log\")"},
       {}, 0, {}, {}, nullptr,
       [](const Finished& f) {
         std::string log;
         EXPECT_TRUE(wait_until([&] {
           log = read_text(f.dir / "log");
           return log.find("test result: ok. 2 passed; 0 failed;") != std::string::npos;
         }, 5s)) << log;
         EXPECT_EQ(log.find("processes running"), std::string::npos) << log;
         const std::string sleep = pid_in(f.dir / "sleep-pid");
         EXPECT_FALSE(ended(sleep)) << "the shell's sleep " << sleep << " was stopped";
         if (!sleep.empty() && !ended(sleep)) ::kill(std::stoi(sleep), SIGKILL);
       }},
      // Each baker has a helper in a session of its own (its tree, beyond its session).
      {"Ctrl-Z and fg while both bakers run",
       "setsid sh -c 'echo $$ > \"$ROW_DIR/helper-$0\"; exec sleep 30' $case < /dev/null > /dev/null 2>&1 &"
       " until [ -s \"$ROW_DIR/helper-$case\" ]; do sleep 0.01; done;"
       " echo $$ > \"$ROW_DIR/pid-$case.tmp\"; mv \"$ROW_DIR/pid-$case.tmp\" \"$ROW_DIR/pid-$case\";"
       " started; sleep 0.5; correct",
       {}, {"--timeout", "1.5"}, 0, {accepts_ok, rejects_ok, "test result: ok. 2 passed; 0 failed;"}, {},
       stop_and_continue},
      // Ignored by the parent, SIGTSTP stays ignored: the run goes on.
      {"SIGTSTP ignored at start, and a SIGTSTP", "started; await; correct", {.sigtstp_ignored = true},
       {}, 0, {accepts_ok, rejects_ok}, {},
       [](Running& r) {
         await_both_started(r);
         ::kill(r.pid, SIGTSTP);
         std::this_thread::sleep_for(100ms);
         EXPECT_NE(state_of(std::to_string(r.pid)), 'T');
         touch(r.dir / "go-accepts");
         touch(r.dir / "go-rejects");
       }},
      {"a console that does not drain, and SIGTERM",
       "started; [ $case = rejects ] && { await; refuse; }; exec sleep 30",
       {.console = Console::Pipe, .needs_root = WATCHES_THE_SUITE}, {"--test-threads", "2"}, 143,
       {rejects_ok, "test "s + ACCEPTS + " ... FAILED\n",
        "interrupted by SIGTERM (signal 15) before it finished"},
       {"run interrupted by SIGTERM; 0 cases not run\n"},
       terminate_while_the_console_holds_the_runner},
      // The acceptance case ends well within its limit while the runner is held in
      // writing the rejection case's 300 KB failure; the limit passes before the
      // console is read.
      {"a slow console and a case that ends within its time limit",
       "[ $case = rejects ] && { head -c 300000 /dev/zero | tr '\\0' x; exit 0; }; sleep 0.3; correct",
       {.console = Console::Pipe, .needs_root = WATCHES_THE_SUITE},
       {"--format", "json", "--timeout", "1.5", "--test-threads", "2"}, 101,
       {R"({ "type": "test", "name": ")"s + ACCEPTS + R"(", "event": "ok")"}, {},
       [](Running& r) {
         std::this_thread::sleep_for(2500ms);
         EXPECT_TRUE(blocked_in_write(r.pid)) << "the console was to hold the runner";
       },
       [](const Finished& f) {
         EXPECT_EQ(f.report.find("time limit exceeded"), std::string::npos) << f.report.substr(0, 600);
       }},
      // SIGHUP ignored by the parent stays ignored; the bakers get it at its default.
      {"started by nohup, and a hangup",
       "sed -n 's/^SigIgn:\t//p' /proc/$$/status > \"$ROW_DIR/sigign-$case\"; started; await; correct",
       {.sighup_ignored = true}, {}, 0,
       {accepts_ok, rejects_ok, "test result: ok. 2 passed; 0 failed;"}, {},
       [](Running& r) {
         await_both_started(r);
         ::kill(r.pid, SIGHUP);
         std::this_thread::sleep_for(100ms);
         touch(r.dir / "go-accepts");
         touch(r.dir / "go-rejects");
       },
       [](const Finished& f) {
         for (const char* which : {"sigign-accepts", "sigign-rejects"}) {
           const std::string mask = read_text(f.dir / which);
           ASSERT_FALSE(mask.empty()) << which;
           EXPECT_EQ(std::stoul(mask, nullptr, 16) & (1UL << (SIGHUP - 1)), 0u) << which;
         }
       }},
      {"SIGTERM while the failures are written, with --junit",
       "[ $case = rejects ] && { head -c 300000 /dev/zero | tr '\\0' x; exit 0; }; correct",
       {.console = Console::Pipe, .needs_root = WATCHES_THE_SUITE}, {"--junit", "{DIR}/junit.xml"}, 101,
       {accepts_ok, "test "s + REJECTS + " ... FAILED\n",
        "test result: FAILED. 1 passed; 1 failed;"},
       {}, terminate_while_the_failures_are_written,
       [](const Finished& f) {
         check_junit_holds(f, "tests=\"2\" failures=\"1\"");
         EXPECT_NE(read_text(f.dir / "junit.xml").find("</testsuites>\n"), std::string::npos);
         EXPECT_EQ(f.errors, "");
       }},
      // No diagnostic may land in a file the suite opens (here the --junit file).
      {"descriptor 2 closed with --junit", "started; await; correct",
       {.stderr_closed = true, .needs_root = WATCHES_THE_SUITE}, {"--junit", "{DIR}/junit.xml"}, 0,
       {accepts_ok, rejects_ok}, {},
       [](Running& r) {
         await_both_started(r);
         EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(r.pid) + "/fd/2"), "/dev/null");
         touch(r.dir / "go-accepts");
         touch(r.dir / "go-rejects");
       },
       [](const Finished& f) { check_junit_holds(f, "tests=\"2\" failures=\"0\""); }},
      // A report of an earlier run is gone once the run starts; the new one is written
      // where nothing can see it until it is whole, and nothing is left beside it.
      {"a stale --junit file", "started; await; correct", {},
       {"--junit", "{DIR}/reports/junit.xml"}, 0, {accepts_ok, rejects_ok}, {},
       [](Running& r) {
         await_both_started(r);
         EXPECT_TRUE(fs::is_empty(r.dir / "reports")) << "stale report kept while the run runs";
         touch(r.dir / "go-accepts");
         touch(r.dir / "go-rejects");
       },
       [](const Finished& f) {
         EXPECT_EQ(preflight::names_in(f.dir / "reports"), std::set<std::string>{"junit.xml"});
         const std::string junit = read_text(f.dir / "reports" / "junit.xml");
         EXPECT_EQ(junit.rfind("<?xml", 0), 0u) << junit;
         EXPECT_NE(junit.find("tests=\"2\" failures=\"0\""), std::string::npos) << junit;
       },
       false, 0, stale_junit_report},
      // The README's own idiom with the console on a file, in a /dev of the row's own:
      // the link stays a link, and both documents follow the console in the file.
      {"--junit and --summary on /dev/stdout, the console a file", "correct",
       {.mount_setup = "mount -t tmpfs tmpfs /dev && mknod -m 666 /dev/null c 1 3 && "
                       "ln -s /proc/self/fd/1 /dev/stdout && ln -s /proc/self/fd/2 /dev/stderr",
        .mount_check = "[ -L /dev/stdout ] || echo 'FAULT: /dev/stdout is not a link' >&2\n"
                       "[ \"$(ls -A /dev | tr '\\n' ' ')\" = 'null stderr stdout ' ] || "
                       "echo \"FAULT: /dev holds $(ls -A /dev)\" >&2"},
       {"--junit", "/dev/stdout", "--summary", "/dev/stdout"}, 0,
       {accepts_ok, rejects_ok}, {}, nullptr,
       [](const Finished& f) {
         EXPECT_EQ(f.errors.find("FAULT"), std::string::npos) << f.errors;
         const auto result = f.report.find("\ntest result: ok. 2 passed; 0 failed;");
         const auto junit = f.report.find("<?xml version=\"1.0\"");
         const auto summary = f.report.find("\n## preflight\\_under\\_test: ok\n");
         EXPECT_TRUE(result != std::string::npos && junit > result && summary > junit) << f.report;
         EXPECT_NE(f.report.find("tests=\"2\" failures=\"0\""), std::string::npos) << f.report;
       }},
      // No /proc: the report of an earlier run goes only once the new one can be
      // written, and the new one is put in place whole, nothing left beside it.
      {"--junit without /proc, over a stale report", "correct",
       {.without_proc = true}, {"--junit", "{DIR}/reports/junit.xml"},
       0, {accepts_ok, rejects_ok, "test result: ok. 2 passed; 0 failed;"}, {}, nullptr,
       [](const Finished& f) {
         // Nothing of the suite's own; ThreadSanitizer's runtime warns here that it cannot
         // name the executable without /proc.
         EXPECT_EQ(f.errors.find("error:"), std::string::npos) << f.errors;
         EXPECT_EQ(preflight::names_in(f.dir / "reports"), std::set<std::string>{"junit.xml"});
         const std::string junit = read_text(f.dir / "reports" / "junit.xml");
         EXPECT_NE(junit.find("tests=\"2\" failures=\"0\""), std::string::npos) << junit;
       },
       false, 0, stale_junit_report},
      // A baker that stops its keeper (SIGSTOP; it blocks every other stop signal) and
      // hangs: the suite continues the keeper, which stops the baker at the time limit,
      // or at the interrupt; the case says what happened to the keeper.
      {"a baker that stops its keeper, and a time limit", "kill -STOP $PPID; started; exec sleep 30", {},
       {"--timeout", "1"}, 101,
       {"test "s + ACCEPTS + " ... FAILED (time limit exceeded)\n",
        "test "s + REJECTS + " ... FAILED (time limit exceeded)\n",
        "note: "s + REJECTS + ": " + keeper_continued + "\n"},
       {}},
      {"a baker that stops its keeper, and SIGINT", "kill -STOP $PPID; started; exec sleep 30", {}, {}, 130,
       {"interrupted by SIGINT (signal 2) before it finished", "note: "s + ACCEPTS + ": " + keeper_continued + "\n"},
       {"run interrupted by SIGINT; 0 cases not run\n"},
       [](Running& r) {
         await_both_started(r);
         ::kill(r.pid, SIGINT);
       }},
      {"the suite killed with SIGKILL while its keepers are stopped",
       "echo $PPID > \"$ROW_DIR/keeper-$case\"; echo $$ > \"$ROW_DIR/pid-$case\"; started; exec sleep 30", {}, {}, 0,
       {}, {}, kill_the_suite_while_its_keepers_are_stopped,
       [](const Finished& f) {
         empty_dir(fs::path(SCRATCH_VOLUME_PATH) / "kestrel-scratch" / "ridgecast-test");
         empty_dir(f.dir / "tmp");
       },
       false, SIGKILL},
      // A helper that holds the keeper as a tracer does (no SIGCONT undoes that) and
      // the baker's output open, then the baker exits: the keeper, asked every check
      // whether it still answers, is killed once it has not for KEEPER_ANSWER_LIMIT,
      // and the helper ends with it. Without the questions the run never ends.
      {"a helper that traces the keeper and holds the output",
       "\"" TRACE_STOP_PATH "\" $PPID \"$ROW_DIR/frozen-$case\" &"
       " until [ -s \"$ROW_DIR/frozen-$case\" ]; do sleep 0.01; done; correct",
       {.needs_root = "only a root baker may trace its keeper, which is not dumpable"}, {}, 101,
       {"note: "s + ACCEPTS + ": " + keeper_killed + "\n", "note: "s + REJECTS + ": " + keeper_killed + "\n",
        "the baker's keeper stopped answering; how the baker ended is unknown"},
       {}},
      // Without /proc the keeper cannot list the baker's tree: it still stops the
      // baker's process group, and names what may have left it.
      {"no /proc, and a background job the baker leaves",
       "( echo $BASHPID > \"$ROW_DIR/job-$case\"; sleep 3; touch \"$ROW_DIR/marker-$case\" ) </dev/null >/dev/null 2>&1 &"
       " until [ -s \"$ROW_DIR/job-$case\" ]; do sleep 0.01; done; correct",
       {.without_proc = true}, {}, 0,
       {accepts_ok, rejects_ok, "note: "s + ACCEPTS + ": " + helpers_stopped}, {}, nullptr,
       [&](const Finished& f) {
         EXPECT_EQ(f.report.find(unlisted_left), std::string::npos) << f.report;
         check_jobs(f, true);
       }},
      {"no /proc, and a background job in a session of its own",
       "setsid sh -c 'echo $$ > \"$ROW_DIR/job-$0\"; sleep 3; touch \"$ROW_DIR/marker-$0\"' $case"
       " </dev/null >/dev/null 2>&1 & until [ -s \"$ROW_DIR/job-$case\" ]; do sleep 0.01; done; correct",
       {.without_proc = true}, {}, 0,
       {accepts_ok, rejects_ok, "note: "s + ACCEPTS + ": " + unlisted_left + "\n",
        "note: "s + REJECTS + ": " + unlisted_left + "\n"},
       {}, nullptr, [](const Finished& f) { check_jobs(f, false); }},
      // Near its descriptor limit the suite can still start its keeper: all it needs
      // beside the case's own pipes are three free numbers.
      {"at most 15 open descriptors", "correct", {.open_files = 15}, {"--test-threads", "1"}, 0,
       {accepts_ok, rejects_ok}, {}},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    run_row(row, index++);
  }
}

}  // namespace
