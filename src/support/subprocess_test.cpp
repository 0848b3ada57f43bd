#include "subprocess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "adopted.h"
#include "cancel.h"
#include "case_report.h"
#include "check.h"
#include "test_support.h"

namespace preflight {
namespace {

namespace fs = std::filesystem;

const std::string SH = "/bin/sh";

fs::path make_fifo(const TestDir& t, const std::string& name) {
  fs::path p = t.path / name;
  if (mkfifo(p.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + p.native());
  return p;
}

std::string spawn_failure(const std::string& program, const std::vector<std::string>& args) {
  return failure_of([&] { run_captured(program, args, "ctx"); });
}

std::string repeated(const std::string& unit, size_t times) {
  std::string s;
  s.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) s += unit;
  return s;
}

TEST(RunCaptured, CapturesBothStreamsByteExactWithTheRawStatus) {
  // 8 MiB is far beyond a pipe's buffer: reading one stream to its end before the other
  // would hang. `yes` also dies of SIGPIPE quietly only if the child has it at default.
  const std::string big = repeated("abcdefg\n", 1 << 20);
  struct Row {
    const char* name;
    std::string script;
    int status;
    std::string out;
    std::string err;
  };
  const Row rows[] = {
      {"8 MiB on stderr before any stdout", "yes abcdefg | head -c 8388608 >&2; printf out", 0, "out", big},
      {"8 MiB on stdout before any stderr", "yes abcdefg | head -c 8388608; printf err >&2", 0, big, "err"},
      {"exit code 3 is 3 * 256, NUL and 0xFF kept", "printf 'a\\000\\377'; printf e >&2; exit 3", 768,
       std::string("a\0\xff", 3), "e"},
      {"killed by SIGKILL is the bare signal number", "printf o; kill -9 $$", 9, "o", ""},
      {"nothing printed", "exit 0", 0, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CapturedRun run = run_captured(SH, {"-c", row.script}, "ctx");
    EXPECT_EQ(run.status, row.status);
    EXPECT_TRUE(run.stdout_bytes == row.out) << "stdout size " << run.stdout_bytes.size();
    EXPECT_TRUE(run.stderr_bytes == row.err) << "stderr size " << run.stderr_bytes.size();
  }
}

TEST(RunCaptured, ExecErrorsFailWithTheCallTheProgramAndTheError) {
  TestDir t;
  const fs::path not_executable = t.write("data.txt", "#!/bin/sh\necho hi\n", 0644);
  const fs::path not_a_program = t.write("garbage", "\x01\x02\x03\x04 not an executable", 0755);
  const fs::path lost_interpreter = t.write("script", "#!/nonexistent/interpreter\n", 0755);
  struct Row {
    const char* name;
    fs::path program;
    const char* description;
  };
  const Row rows[] = {
      {"missing file", t.path / "missing", "No such file or directory (os error 2, ENOENT)"},
      {"file without execute permission", not_executable, "Permission denied (os error 13, EACCES)"},
      {"directory", t.path, "Permission denied (os error 13, EACCES)"},
      {"file that is not a program", not_a_program, "Exec format error (os error 8, ENOEXEC)"},
      {"script whose interpreter is missing", lost_interpreter, "No such file or directory (os error 2, ENOENT)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(spawn_failure(row.program, {}), "ctx: execve " + row.program.native() + ": " + row.description);
  }
}

std::set<int> parse_fds(const std::string& lines) {
  std::set<int> fds;
  std::istringstream in(lines);
  for (int fd; in >> fd;) fds.insert(fd);
  return fds;
}

TEST(RunCaptured, ChildInheritsNoDescriptorOfAnotherRunningCase) {
  TestDir t;
  const fs::path ready = make_fifo(t, "ready");
  const fs::path go = make_fifo(t, "go");
  // Opened without close-on-exec, as a library may (std::ifstream does); the test's own
  // invoker may have left such descriptors open too.
  const int leaky = open("/dev/null", O_RDONLY);  // NOLINT(android-cloexec-open): the leak under test
  ASSERT_GE(leaky, 0);

  // O_RDWR: opening does not wait for a writer, so a failed spawn cannot hang the test.
  int ready_fd = open(ready.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(ready_fd, 0);
  std::string other_error;
  std::thread other([&] {
    try {
      // Holds its pipes until told to go.
      run_captured(SH, {"-c", "echo > \"$1\"; read x < \"$2\"", "sh", ready, go}, "other");
    } catch (const CheckFailure& e) {
      other_error = e.what();
      (void)!write(ready_fd, "\n", 1);
    }
  });
  pollfd p = {ready_fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 30000), 1);

  // A glob lists the directory handle the shell holds while expanding it; a second
  // look drops that one, leaving exactly what the child holds.
  CapturedRun run = run_captured(
      SH, {"-c", "for f in /proc/self/fd/*; do [ -e \"$f\" ] && echo \"${f##*/}\"; done; true"}, "ctx");

  if (other_error.empty()) {
    int go_fd = open(go.c_str(), O_WRONLY | O_CLOEXEC);
    (void)!write(go_fd, "\n", 1);
    close(go_fd);
  }
  other.join();
  close(ready_fd);
  close(leaky);
  EXPECT_EQ(other_error, "");
  EXPECT_EQ(run.status, 0) << run.stderr_bytes;
  EXPECT_EQ(parse_fds(run.stdout_bytes), (std::set<int>{0, 1, 2})) << run.stdout_bytes;
}

TEST(RunCaptured, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe = {};
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  // Read by the shell itself: /proc/self is the process that exec'd from our spawn.
  CapturedRun run = run_captured(
      SH,
      {"-c", "while read -r k v; do case $k in SigIgn:|SigBlk:) echo \"$k $v\";; esac; done < /proc/self/status"},
      "ctx");

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  std::istringstream lines(run.stdout_bytes);
  std::string blk_key, ign_key;
  unsigned long long blk = ~0ULL, ign = ~0ULL;
  lines >> blk_key >> std::hex >> blk >> ign_key >> ign;
  ASSERT_EQ(blk_key + " " + ign_key, "SigBlk: SigIgn:") << run.stdout_bytes << run.stderr_bytes;
  EXPECT_EQ(blk, 0u) << run.stdout_bytes;
  EXPECT_EQ(ign, 0u) << run.stdout_bytes;
}

// Orphaned grandchildren are re-parented to this process while it lives, so the test
// can wait for them and see how they ended.
struct Subreaper {
  Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

TEST(RunCaptured, CancelKillsTheChildsWholeGroupAndFails) {
  // Each child writes the pids of its processes to the fifo that serves as the cancel
  // descriptor, in one write, so the run is cancelled exactly once they exist. The
  // sleeps are an upper bound only: a process that was not killed would hold the
  // cancel up, or be found afterwards.
  struct Row {
    const char* name;
    const char* script;
  };
  const Row rows[] = {
      {"child sleeping with its pipes open", "echo $$ > \"$1\"; exec sleep 30"},
      {"background grandchild holding the pipes after the child ended", "sleep 30 & echo $! > \"$1\""},
      // Joins the group of the test process (same session), leaving a helper in the
      // group it led: only a kill by pid reaches it, only the group's kill the helper.
      {"child that moved itself into another group, its helper left in its own",
       "sleep 30 & exec /usr/bin/python3 -c '\n"
       "import os, sys, time\n"
       "os.setpgid(0, os.getpgid(os.getppid()))\n"
       "os.write(os.open(sys.argv[1], os.O_WRONLY), (\"%d %s\\n\" % (os.getpid(), sys.argv[2])).encode())\n"
       "time.sleep(30)\n"
       "' \"$1\" $!"},
  };
  Subreaper subreaper;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestDir t;
    const fs::path fifo = make_fifo(t, "pid");
    int cancel_fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(cancel_fd, 0);
    const auto began = std::chrono::steady_clock::now();
    {
      CaseCancelScope scope(cancel_fd);
      EXPECT_EQ(spawn_failure(SH, {"-c", row.script, "sh", fifo}), "ctx: cancelled");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    char buf[64] = {};
    ASSERT_GT(read(cancel_fd, buf, sizeof buf - 1), 0) << "the runner must not drain the cancel descriptor";
    close(cancel_fd);
    std::istringstream pids(buf);
    int count = 0;
    for (pid_t pid = 0; pids >> pid; ++count) {
      ASSERT_GT(pid, 0);
      // Killed and reaped by the runner: no longer a child of ours, nor anyone's.
      EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "process " << pid << " was left to the test";
      EXPECT_NE(kill(pid, 0), 0) << "process " << pid << " is still there";
    }
    EXPECT_GT(count, 0) << buf;
  }
}

// Makes pidfd_open fail with EPERM in this process and its children, as some seccomp
// profiles do, so the runner has to take its fallback.
std::string deny_pidfd_open() {
  // Only this architecture's own call numbers matter: the runner makes the native call.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
  // Without privileges a filter may only be installed once no exec can gain any.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    return std::string("seccomp filter not installed: ") + std::strerror(errno);
  }
  if (syscall(SYS_pidfd_open, getpid(), 0) >= 0 || errno != EPERM) return "pidfd_open still works";
  return "";
}

// Runs `body` in a forked copy of this test process (single-threaded here), so it may
// change process-wide state, and returns what it returned: "" when all was well. With
// `no_pidfd`, pidfd_open is refused there.
std::string in_fork(bool no_pidfd, const std::function<std::string()>& body) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return "pipe2 failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(ends[0]);
    std::string result;
    try {
      result = no_pidfd ? deny_pidfd_open() : "";
      if (result.empty()) result = body();
    } catch (const std::exception& e) {
      result = std::string("exception: ") + e.what();
    }
    (void)!write(ends[1], result.data(), result.size());
    _exit(0);
  }
  close(ends[1]);
  std::string result;
  char buf[4096];
  for (ssize_t n; (n = read(ends[0], buf, sizeof buf)) > 0;) {
    result.append(buf, static_cast<size_t>(n));
  }
  close(ends[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (status != 0) result += "(the forked test ended with status " + std::to_string(status) + ")";
  return result;
}

// Both ways the runner watches for the child's exit: a pidfd, and the poll tick where
// pidfd_open is refused.
constexpr bool NO_PIDFD[] = {false, true};

pid_t pid_in(const fs::path& file) {
  return static_cast<pid_t>(std::strtol(read_text(file).c_str(), nullptr, 10));
}

struct LeftRunning {
  const char* name;
  const char* script;  // "$1": where a helper writes its pid
  int status;
  std::string out;
  std::string err;
  bool stopped;  // a process the child left was still running after it had exited
  bool helper;   // a helper writes its pid
};

// Whether `pid` is neither a child of this process nor any process at all.
bool gone(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD && kill(pid, 0) != 0; }

// What differs from `row` in a run of it; it runs in a forked test process.
std::string left_running_mismatch(const LeftRunning& row) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);  // the helpers come to this process
  TestDir t;
  const fs::path helper = t.path / "helper";
  CaseReport report;
  CaseReportScope scope(report);
  const std::vector<std::string>& notices = report.notices;
  const auto began = std::chrono::steady_clock::now();
  const CapturedRun run = run_captured(SH, {"-c", row.script, "sh", helper}, "ctx");
  const auto took = std::chrono::steady_clock::now() - began;

  std::ostringstream wrong;
  if (took > std::chrono::seconds(3)) wrong << "took " << took.count() << " ns; ";
  if (run.status != row.status) wrong << "status " << run.status << "; ";
  if (run.stdout_bytes != row.out) wrong << "stdout " << run.stdout_bytes << "; ";
  if (run.stderr_bytes != row.err) wrong << "stderr " << run.stderr_bytes << "; ";
  if (run.stopped_helpers != row.stopped) wrong << "stopped_helpers " << !row.stopped << "; ";
  const std::vector<std::string> notice = {std::string(HELPERS_STOPPED_NOTICE)};
  if (notices != (row.stopped ? notice : std::vector<std::string>{})) {
    wrong << notices.size() << " notices; ";
  }
  // Killed or not, the runner has reaped it: nothing of the child's is left, not even a zombie.
  if (fs::exists(helper)) {
    const pid_t pid = pid_in(helper);
    if (pid <= 0 || !gone(pid)) wrong << "helper " << pid << " is still there; ";
  } else if (row.helper) {
    wrong << "no helper started; ";
  }
  return wrong.str();
}

TEST(RunCaptured, StopsWhatTheChildLeftRunningOnceItHasExited) {
  // A helper writes its pid after its output and the child waits for the pid, so all of
  // it is in the pipes before the child exits. The sleeps are only an upper bound.
  const LeftRunning rows[] = {
      {"helper holding the pipes",
       "sh -c 'echo helper >&2; echo $$ > \"$0\"; exec sleep 30' \"$1\" &"
       " until [ -s \"$1\" ]; do sleep 0.01; done; echo child",
       0, "child\n", "helper\n", true, true},
      {"helper with its output elsewhere",
       "sh -c 'echo $$ > \"$0\"; exec sleep 30' \"$1\" > /dev/null 2>&1 &"
       " until [ -s \"$1\" ]; do sleep 0.01; done; echo child; exit 5",
       5 * 256, "child\n", "", true, true},
      // Out of the group's reach: found by the pipes it holds, among the processes
      // that came to this process.
      {"helper in a session of its own holding the pipes",
       "setsid sh -c 'echo helper >&2; echo $$ > \"$0\"; exec sleep 30' \"$1\" &"
       " until [ -s \"$1\" ]; do sleep 0.01; done; echo child",
       0, "child\n", "helper\n", true, true},
      // Its child comes to this process only once it has been stopped.
      {"helper in a session of its own whose child holds the pipes too",
       "setsid sh -c 'sleep 30 & echo $! > \"$0\"; wait' \"$1\" &"
       " until [ -s \"$1\" ]; do sleep 0.01; done; echo child",
       0, "child\n", "", true, true},
      // Prints 20 ms after the child has become a zombie, well within the grace: lost,
      // with a false notice, were the output given none. The child's pid is passed: a
      // helper that started after the child had exited would find this process its parent.
      {"helper that prints just after the child exited and then ends",
       "sh -c 'until read -r s < /proc/$0/stat && case $s in *\") Z \"*) true;; *) false;; esac;"
       " do :; done; sleep 0.02; echo late' $$ &",
       0, "late\n", "", false, false},
      // Its parent, exec'd into Python (the system's, not a wrapper script that would
      // reap), waits until it is a zombie and never reaps it: a zombie in the group at
      // the end is no helper to stop.
      {"helper that ended before the child",
       "sh -c 'echo $$ > \"$0\"' \"$1\" > /dev/null & exec /usr/bin/python3 -c '\n"
       "import os, sys, time\n"
       "while not os.path.exists(sys.argv[1]) or not open(sys.argv[1]).read().endswith(\"\\n\"):\n"
       "    time.sleep(0.01)\n"
       "path = \"/proc/%s/stat\" % open(sys.argv[1]).read().strip()\n"
       "while True:\n"
       "    stat = open(path).read()\n"
       "    if stat[stat.rindex(\")\") + 2] == \"Z\":\n"
       "        break\n"
       "    time.sleep(0.01)\n"
       "' \"$1\"",
       0, "", "", false, true},
      {"well-behaved child", "printf out; printf err >&2; exit 4", 4 * 256, "out", "err", false, false},
      // Nothing but the exit itself can end this run.
      {"child that closed its output and exits later", "printf out; exec >&- 2>&-; sleep 0.3; exit 6",
       6 * 256, "out", "", false, false},
  };
  for (bool no_pidfd : NO_PIDFD) {
    for (const LeftRunning& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (no_pidfd ? ", without pidfd" : ""));
      EXPECT_EQ(in_fork(no_pidfd, [&] { return left_running_mismatch(row); }), "");
    }
  }
}

// The pipes this process holds, by descriptor number.
std::set<std::string> pipes_held() {
  std::set<std::string> pipes;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec).native().starts_with("pipe:")) {
      pipes.insert(entry.path().filename());
    }
  }
  return pipes;
}

// A child that closes its output and keeps running, cancelled once the runner has read
// both streams to their end: it is the wait for the child's exit that has to see it.
std::string cancel_after_streams_ended() {
  TestDir t;
  const fs::path child_pid = t.path / "pid";
  const fs::path written = t.path / "pid.tmp";
  int cancel[2];
  if (pipe2(cancel, O_CLOEXEC) != 0) return "pipe2 failed";
  const std::set<std::string> before = pipes_held();
  std::string failure;
  std::thread runner([&] {
    CaseCancelScope scope(cancel[0]);
    failure = failure_of([&] {
      // Renamed into place once written: a pid file that exists is whole.
      run_captured(SH,
                   {"-c", "exec >&- 2>&-; echo $$ > \"$1\" && mv \"$1\" \"$2\"; exec sleep 30", "sh",
                    written, child_pid},
                   "ctx");
    });
  });
  // Bounded, so that a runner that failed at once leaves the test to report it.
  for (int i = 0; i < 1000 && (!fs::exists(child_pid) || pipes_held() != before); ++i) {
    usleep(10000);
  }
  const bool streams_ended = pipes_held() == before;
  const auto began = std::chrono::steady_clock::now();
  (void)!write(cancel[1], "x", 1);
  runner.join();
  const auto took = std::chrono::steady_clock::now() - began;
  close(cancel[0]);
  close(cancel[1]);

  std::ostringstream wrong;
  if (!streams_ended) wrong << "the runner never saw the streams end; ";
  if (failure != "ctx: cancelled") wrong << failure << "; ";
  if (took > std::chrono::seconds(1)) wrong << "the cancel took " << took.count() << " ns; ";
  // Killed and reaped by the runner: no process has that pid any more. (kill(0, 0)
  // would succeed: it names this process's own group.)
  if (fs::exists(child_pid)) {
    const pid_t pid = pid_in(child_pid);
    if (pid <= 0) wrong << "pid file holds " << read_text(child_pid) << "; ";
    if (pid > 0 && kill(pid, 0) == 0) wrong << "the child is still there";
  }
  return wrong.str();
}

TEST(RunCaptured, CancelStopsAChildThatClosedItsOutputAndKeepsRunning) {
  for (bool no_pidfd : NO_PIDFD) {
    SCOPED_TRACE(no_pidfd ? "without pidfd" : "with pidfd");
    EXPECT_EQ(in_fork(no_pidfd, cancel_after_streams_ended), "");
  }
}

// With SIGCHLD ignored the kernel reaps the child as it exits, and its pid may go to
// another process at once. Its helper, still in the group, stands for such a stranger:
// killing the group then would kill it.
std::string reaped_by_the_kernel() {
  signal(SIGCHLD, SIG_IGN);
  TestDir t;
  const fs::path helper = t.path / "helper";
  const std::string failure = failure_of([&] {
    run_captured(SH,
                 {"-c",
                  "sh -c 'echo $$ > \"$0\"; exec sleep 30' \"$1\" > /dev/null 2>&1 &"
                  " until [ -s \"$1\" ]; do sleep 0.01; done",
                  "sh", helper},
                 "ctx");
  });
  std::ostringstream wrong;
  if (failure != "ctx: waitid: No child processes (os error 10, ECHILD)") wrong << failure << "; ";
  if (!fs::exists(helper)) return wrong.str() + "no helper started";
  // The helper may still be on its way into sleep; once killed it would never get there.
  const pid_t pid = pid_in(helper);
  const fs::path stat_path = "/proc/" + std::to_string(pid) + "/stat";
  std::string stat;
  for (int i = 0; i < 200 && (stat = read_text(stat_path)).find("(sleep) S ") == std::string::npos;
       ++i) {
    usleep(10000);
  }
  if (stat.find("(sleep) S ") == std::string::npos) wrong << "the helper was signalled: " << stat << "; ";
  kill(pid, SIGKILL);

  // Nor may a child start with SIGCHLD ignored: it could not wait for its own children.
  // dd copies its own status (a shell would install its own handler first).
  const fs::path status = t.path / "status";
  failure_of([&] {
    run_captured("/bin/dd", {"if=/proc/self/status", "of=" + status.native(), "status=none"},
                 "ctx");
  });
  const std::string text = read_text(status);
  const size_t at = text.find("\nSigIgn:\t");
  const unsigned long long ignored =
      at == std::string::npos ? ~0ULL : std::stoull(text.substr(at + 9), nullptr, 16);
  if ((ignored & (1ULL << (SIGCHLD - 1))) != 0) {
    wrong << "the child ignores SIGCHLD: SigIgn " << std::hex << ignored;
  }
  return wrong.str();
}

TEST(RunCaptured, AChildThatCannotBeWaitedForIsNeverSignalledAgain) {
  for (bool no_pidfd : NO_PIDFD) {
    SCOPED_TRACE(no_pidfd ? "without pidfd" : "with pidfd");
    EXPECT_EQ(in_fork(no_pidfd, reaped_by_the_kernel), "");
  }
}

TEST(RunCaptured, WorksWhenStartedWithStandardDescriptorsClosed) {
  // A new pipe then takes the lowest free numbers, 0 to 2. Runs in a forked copy of
  // this (single-threaded) test process with those descriptors closed.
  const std::vector<std::vector<int>> closed_sets = {{0}, {1, 2}, {0, 1, 2}};
  for (const auto& closed : closed_sets) {
    SCOPED_TRACE(testing::PrintToString(closed));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int fd : closed) close(fd);
      int code = 0;
      try {
        CapturedRun run = run_captured(SH, {"-c", "cat; printf out; printf err >&2"}, "ctx");
        code = run.status != 0 ? 2 : run.stdout_bytes != "out" ? 3 : run.stderr_bytes != "err" ? 4 : 0;
      } catch (...) {
        code = 1;
      }
      _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // 1: it failed; 2: the child failed; 3/4: stdout/stderr lost or mixed up.
    EXPECT_EQ(status, 0);
  }
}

// What a process is doing: its state letter from /proc/PID/stat, or 0 once it is gone.
char state_of(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const size_t comm_end = stat.rfind(')');
  return comm_end == std::string::npos || comm_end + 2 >= stat.size() ? '\0' : stat[comm_end + 2];
}

// Without the subreaper a helper that left the group is not the runner's to find: the
// run gives up on the output it holds instead of waiting for it.
std::string held_by_a_stranger() {
  TestDir t;
  const fs::path helper = t.path / "helper";
  CaseReport report;
  CaseReportScope scope(report);
  const std::vector<std::string>& notices = report.notices;
  const auto began = std::chrono::steady_clock::now();
  const CapturedRun run = run_captured(
      SH,
      {"-c",
       "setsid sh -c 'echo helper; echo $$ > \"$0\"; exec sleep 30' \"$1\" &"
       " until [ -s \"$1\" ]; do sleep 0.01; done",
       "sh", helper},
      "ctx");
  const auto took = std::chrono::steady_clock::now() - began;
  const pid_t pid = pid_in(helper);
  std::ostringstream wrong;
  if (took > std::chrono::seconds(3)) wrong << "took " << took.count() << " ns; ";
  if (run.stdout_bytes != "helper\n") wrong << "stdout " << run.stdout_bytes << "; ";
  if (notices != std::vector<std::string>{std::string(OUTPUT_HELD_NOTICE)}) {
    wrong << notices.size() << " notices; ";
  }
  // Init's now; still the sleep this test started.
  if (pid > 0 && read_text("/proc/" + std::to_string(pid) + "/cmdline").starts_with("sleep")) {
    kill(pid, SIGKILL);
  } else {
    wrong << "the helper " << pid << " was not left running; ";
  }
  return wrong.str();
}

TEST(RunCaptured, OutputHeldByAProcessItCannotStopIsGivenUpWithANotice) {
  EXPECT_EQ(in_fork(false, held_by_a_stranger), "");
}

// A forked test process runs a child; the test kills that process outright.
std::string orphaned_by_a_killed_suite() {
  prctl(PR_SET_CHILD_SUBREAPER, 1);  // the orphaned child comes here, to be waited for
  TestDir t;
  const fs::path child_pid = t.path / "pid";
  const pid_t suite = fork();
  if (suite < 0) return "fork failed";
  if (suite == 0) {
    try {
      run_captured(SH, {"-c", "echo $$ > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"; exec sleep 30", "sh", child_pid},
                   "ctx");
    } catch (...) {
    }
    _exit(0);
  }
  for (int i = 0; i < 1000 && !fs::exists(child_pid); ++i) usleep(10000);
  const pid_t pid = pid_in(child_pid);
  kill(suite, SIGKILL);
  waitpid(suite, nullptr, 0);
  if (pid <= 0) return "no child started";
  const auto killed = std::chrono::steady_clock::now();
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0 &&
         std::chrono::steady_clock::now() - killed < std::chrono::seconds(1)) {
    usleep(10000);
  }
  if (kill(pid, 0) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return "the child outlived the process that started it by a second";
  }
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) return "status " + std::to_string(status);
  return "";
}

TEST(RunCaptured, TheChildIsKilledWhenTheProcessThatStartedItDies) {
  EXPECT_EQ(in_fork(false, orphaned_by_a_killed_suite), "");
}

// What the end-of-run sweep finds after a run whose child left a process outside its
// group that holds nothing of the case, and one that had ended there already.
std::string swept_after_the_run() {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  TestDir t;
  const fs::path running = t.path / "running";
  const fs::path ended = t.path / "ended";
  CaseReport report;
  CaseReportScope scope(report);
  const std::vector<std::string>& notices = report.notices;
  const CapturedRun run = run_captured(
      SH,
      {"-c",
       "setsid sh -c 'echo $$ > \"$0\"; exec sleep 30' \"$1\" > /dev/null 2>&1 &"
       " setsid sh -c 'echo $$ > \"$0\"' \"$2\" > /dev/null 2>&1 &"
       // A shell would reap the helper that ended; Python, exec'd in its place, does not.
       " exec /usr/bin/python3 -c '\n"
       "import os, sys, time\n"
       "while not all(os.path.exists(p) and open(p).read().endswith(\"\\n\") for p in sys.argv[1:]):\n"
       "    time.sleep(0.01)\n"
       "' \"$1\" \"$2\"",
       "sh", running, ended},
      "ctx");
  std::ostringstream wrong;
  if (run.status != 0 || run.stopped_helpers || !notices.empty()) {
    wrong << "the run: status " << run.status << ", " << notices.size() << " notices; ";
  }
  const pid_t left = pid_in(running);
  const pid_t zombie = pid_in(ended);
  if (left <= 0 || zombie <= 0) return wrong.str() + "no helpers started";
  for (int i = 0; i < 500 && state_of(zombie) != 'Z'; ++i) usleep(10000);
  if (state_of(zombie) != 'Z') wrong << "the ended helper is in state " << state_of(zombie) << "; ";
  if (state_of(left) != 'S') wrong << "the running helper is in state " << state_of(left) << "; ";

  const std::size_t stopped = stop_adopted_processes();
  if (stopped != 1) wrong << "stopped " << stopped << "; ";
  for (pid_t pid : {left, zombie}) {
    if (!gone(pid)) wrong << "process " << pid << " is still there; ";
  }
  if (stop_adopted_processes() != 0) wrong << "a second sweep found more; ";
  return wrong.str();
}

TEST(StopAdoptedProcesses, StopsWhatAChildLeftOutsideItsGroupAndCountsWhatStillRan) {
  EXPECT_EQ(in_fork(false, swept_after_the_run), "");
}

}  // namespace
}  // namespace preflight
