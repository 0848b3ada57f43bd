#include "subprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <fstream>
#include <functional>
#include <iostream>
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

#include "cancel.h"
#include "case_report.h"
#include "check.h"
#include "sandbox.h"
#include "spawn_child.h"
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

TEST(RunCaptured, ChildStartsWithDefaultSignalsAnEmptyMaskAndNoTerminal) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  // As `trap "" USR1 ALRM QUIT TSTP TTOU` leaves them, and a realtime one.
  const int ignored[] = {SIGPIPE, SIGUSR1, SIGALRM, SIGQUIT, SIGTSTP, SIGTTOU, SIGRTMIN + 3};
  struct sigaction old[std::size(ignored)] = {};
  for (std::size_t i = 0; i < std::size(ignored); ++i) sigaction(ignored[i], &ignore, &old[i]);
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
  for (std::size_t i = 0; i < std::size(ignored); ++i) sigaction(ignored[i], &old[i], nullptr);
  std::istringstream lines(run.stdout_bytes);
  std::string blk_key, ign_key;
  unsigned long long blk = ~0ULL, ign = ~0ULL;
  lines >> blk_key >> std::hex >> blk >> ign_key >> ign;
  ASSERT_EQ(blk_key + " " + ign_key, "SigBlk: SigIgn:") << run.stdout_bytes << run.stderr_bytes;
  EXPECT_EQ(blk, 0u) << run.stdout_bytes;
  EXPECT_EQ(ign, 0u) << run.stdout_bytes;

  // A session of its own without a terminal: the prompt fails at once, whatever
  // terminal the suite has.
  const CapturedRun tty = run_captured(
      SH, {"-c", "ps -o sid= -o tty= -p $$; cat /dev/tty < /dev/null || echo no-tty >&2"}, "ctx");
  std::istringstream ps(tty.stdout_bytes);
  pid_t sid = 0;
  std::string terminal;
  ps >> sid >> terminal;
  EXPECT_NE(sid, getsid(0)) << tty.stdout_bytes;
  EXPECT_EQ(terminal, "?") << tty.stdout_bytes;
  EXPECT_NE(tty.stderr_bytes.find("No such device or address"), std::string::npos) << tty.stderr_bytes;
  EXPECT_NE(tty.stderr_bytes.find("no-tty"), std::string::npos) << tty.stderr_bytes;
}

TEST(RunCaptured, CancelKillsTheChildsWholeTreeAndFails) {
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
      // Out of the child's session, its output elsewhere: only the keeper's walk of its
      // whole tree reaches it.
      {"helper in a session of its own, its output elsewhere",
       "setsid sleep 30 > /dev/null 2>&1 & echo $$ $! > \"$1\"; exec sleep 30"},
  };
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
      // Killed and reaped by its keeper: no longer anyone's.
      EXPECT_NE(kill(pid, 0), 0) << "process " << pid << " is still there";
    }
    EXPECT_GT(count, 0) << buf;
  }
}

// Runs `body` in a forked copy of this test process (single-threaded here), so it may
// change process-wide state, and returns what it returned: "" when all was well.
std::string in_fork(const std::function<std::string()>& body) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return "pipe2 failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(ends[0]);
    std::string result;
    try {
      result = body();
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
  // Killed or not, the keeper has reaped it: nothing of the child's is left, not even a zombie.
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
      // Out of the group's reach: found in the keeper's tree.
      {"helper in a session of its own holding the pipes",
       "setsid sh -c 'echo helper >&2; echo $$ > \"$0\"; exec sleep 30' \"$1\" &"
       " until [ -s \"$1\" ]; do sleep 0.01; done; echo child",
       0, "child\n", "helper\n", true, true},
      // Its child comes to the keeper only once it has been stopped.
      {"helper in a session of its own whose child holds the pipes too",
       "setsid sh -c 'sleep 30 & echo $! > \"$0\"; wait' \"$1\" &"
       " until [ -s \"$1\" ]; do sleep 0.01; done; echo child",
       0, "child\n", "", true, true},
      // Prints 20 ms after the child has ended, well within the grace: lost, with a
      // false notice, were the output given none. It wakes at the child's end, however
      // loaded the machine, as the FIFO it reads ends: only the child held it open.
      {"helper that prints just after the child exited and then ends",
       "mkfifo \"$1.end\"; sh -c 'read x < \"$0\"; sleep 0.02; echo late' \"$1.end\" &"
       " exec 3> \"$1.end\"",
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
      // Holds nothing of the case: stopped all the same, before the workspace goes.
      {"helper in a session of its own with its output closed",
       "setsid sh -c 'echo $$ > \"$0\"; exec sleep 30' \"$1\" < /dev/null > /dev/null 2>&1 &"
       " until [ -s \"$1\" ]; do sleep 0.01; done; echo child",
       0, "child\n", "", true, true},
      {"well-behaved child", "printf out; printf err >&2; exit 4", 4 * 256, "out", "err", false, false},
      // Nothing but the exit itself can end this run.
      {"child that closed its output and exits later", "printf out; exec >&- 2>&-; sleep 0.3; exit 6",
       6 * 256, "out", "", false, false},
  };
  for (const LeftRunning& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(in_fork([&] { return left_running_mismatch(row); }), "");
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
  EXPECT_EQ(in_fork(cancel_after_streams_ended), "");
}

// With SIGCHLD ignored the kernel reaps the keeper as it exits; the child's status
// comes from the keeper, which has SIGCHLD at its default, and so does the child.
std::string run_with_sigchld_ignored() {
  signal(SIGCHLD, SIG_IGN);
  TestDir t;
  const fs::path helper = t.path / "helper";
  const fs::path status = t.path / "status";
  // dd copies its own status (a shell would install its own handler first).
  const std::string script =
      "sh -c 'echo $$ > \"$0\"; exec sleep 30' \"$1\" > /dev/null 2>&1 &"
      " until [ -s \"$1\" ]; do sleep 0.01; done;"
      " dd if=/proc/self/status of=\"$2\" status=none; exit 3";
  const CapturedRun run = run_captured(SH, {"-c", script, "sh", helper, status}, "ctx");
  std::ostringstream wrong;
  if (run.status != 3 * 256 || !run.stopped_helpers) {
    wrong << "status " << run.status << ", stopped " << run.stopped_helpers << "; ";
  }
  if (!fs::exists(helper) || kill(pid_in(helper), 0) == 0) wrong << "the helper is still there; ";
  const std::string text = read_text(status);
  const size_t at = text.find("\nSigIgn:\t");
  const unsigned long long ignored =
      at == std::string::npos ? ~0ULL : std::stoull(text.substr(at + 9), nullptr, 16);
  if ((ignored & (1ULL << (SIGCHLD - 1))) != 0) {
    wrong << "the child ignores SIGCHLD: SigIgn " << std::hex << ignored;
  }
  return wrong.str();
}

TEST(RunCaptured, WorksWithSigchldIgnored) { EXPECT_EQ(in_fork(run_with_sigchld_ignored), ""); }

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

// A process that does not descend from the child (here this test, through
// /proc/PID/fd/1 of the child) holds its output: the run gives up on the output
// instead of waiting for it.
TEST(RunCaptured, OutputHeldByAProcessItCannotStopIsGivenUpWithANotice) {
  TestDir t;
  const fs::path child_pid = t.path / "pid";
  const fs::path go = t.path / "go";
  CaseReport report;
  CapturedRun run;
  std::chrono::steady_clock::duration took{};
  std::thread runner([&] {
    CaseReportScope scope(report);
    const auto began = std::chrono::steady_clock::now();
    const std::string script =
        "echo held; echo $$ > \"$1.tmp\" && mv \"$1.tmp\" \"$1\";"
        " until [ -e \"$2\" ]; do sleep 0.01; done";
    run = run_captured(SH, {"-c", script, "sh", child_pid, go}, "ctx");
    took = std::chrono::steady_clock::now() - began;
  });
  for (int i = 0; i < 1000 && !fs::exists(child_pid); ++i) usleep(10000);
  const std::string out = "/proc/" + std::to_string(pid_in(child_pid)) + "/fd/1";
  const int held = open(out.c_str(), O_WRONLY | O_CLOEXEC);
  EXPECT_GE(held, 0) << out;
  std::ofstream(go.native()).flush();
  runner.join();
  if (held >= 0) close(held);
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(run.stdout_bytes, "held\n");
  EXPECT_EQ(report.notices, std::vector<std::string>{std::string(OUTPUT_HELD_NOTICE)});
}

// A forked test process runs a child that left a detached helper, its output closed;
// the test kills that process outright. Nothing of the child's is left a second later.
std::string orphaned_by_a_killed_suite() {
  prctl(PR_SET_CHILD_SUBREAPER, 1);  // the orphaned keeper comes here, to be reaped
  TestDir t;
  const fs::path pids = t.path / "pids";
  const pid_t suite = fork();
  if (suite < 0) return "fork failed";
  if (suite == 0) {
    try {
      run_captured(SH,
                   {"-c",
                    "setsid sleep 30 < /dev/null > /dev/null 2>&1 & "
                    "echo $$ $! > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"; exec sleep 30",
                    "sh", pids},
                   "ctx");
    } catch (...) {
    }
    _exit(0);
  }
  for (int i = 0; i < 1000 && !fs::exists(pids); ++i) usleep(10000);
  std::istringstream listed(read_text(pids));
  pid_t child = 0;
  pid_t helper = 0;
  listed >> child >> helper;
  kill(suite, SIGKILL);
  waitpid(suite, nullptr, 0);
  if (child <= 0 || helper <= 0) return "no child started";
  const auto killed = std::chrono::steady_clock::now();
  const auto alive = [](pid_t pid) { return state_of(pid) != '\0' && state_of(pid) != 'Z'; };
  while ((alive(child) || alive(helper)) &&
         std::chrono::steady_clock::now() - killed < std::chrono::seconds(1)) {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    usleep(10000);
  }
  std::string wrong;
  for (pid_t pid : {child, helper}) {
    if (!alive(pid)) continue;
    kill(pid, SIGKILL);
    wrong += "process " + std::to_string(pid) + " outlived the killed process by a second; ";
  }
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  return wrong;
}

TEST(RunCaptured, NothingTheChildStartedOutlivesTheProcessThatStartedIt) {
  EXPECT_EQ(in_fork(orphaned_by_a_killed_suite), "");
}

// The keeper killed outright (SIGKILL: the OOM killer, a `kill -9`) while the child
// sleeps: the child dies with it (its parent-death signal), and the run fails at once.
TEST(RunCaptured, AChildDiesWithItsKeeper) {
  TestDir t;
  const fs::path pids = t.path / "pids";
  std::string failure;
  std::thread runner([&] {
    failure = failure_of([&] {
      run_captured(SH, {"-c", "echo $$ $PPID > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"; exec sleep 30", "sh", pids},
                   "ctx");
    });
  });
  for (int i = 0; i < 1000 && !fs::exists(pids); ++i) usleep(10000);
  std::istringstream listed(read_text(pids));
  pid_t child = 0;
  pid_t keeper = 0;
  listed >> child >> keeper;
  // The keeper is this process's child, unreaped until the run ends: the pid is its.
  if (keeper > 0) kill(keeper, SIGKILL);
  runner.join();
  ASSERT_GT(child, 0);
  EXPECT_EQ(failure, "ctx: the baker's keeper ended before the baker");
  const auto killed = std::chrono::steady_clock::now();
  while (state_of(child) != '\0' && state_of(child) != 'Z' &&
         std::chrono::steady_clock::now() - killed < std::chrono::seconds(1)) {
    usleep(10000);
  }
  const bool gone = state_of(child) == '\0' || state_of(child) == 'Z';
  EXPECT_TRUE(gone) << "the child outlived its keeper by a second";
  if (!gone) kill(child, SIGKILL);
}

// The keeper's environment, argv and descriptors are its own; the child's environment
// comes whole over its channel, however large (exec takes megabytes), never in a
// datagram that would have to hold it.
TEST(RunCaptured, ChildGetsAnEnvironmentOfAnySizeExecTakes) {
  // 1 MiB in all, as 16 variables: exec takes no single one past 128 KiB.
  std::vector<std::string> environment;
  for (char name = 'A'; name < 'A' + 16; ++name) {
    environment.push_back(std::string(1, name) + "=" + std::string(std::size_t{64} << 10, name));
  }
  environment.emplace_back("SMALL=1");
  StartOptions options;
  options.conditions.environment = environment;
  const StreamedRun run = run_streamed(SH, {"-c", "printf '%s %s %s' \"${#A}\" \"${#P}\" \"$SMALL\""}, "ctx",
                                       in_memory(""), in_memory(""), options);
  EXPECT_EQ(run.status, 0) << run.stderr_capture.memory;
  EXPECT_EQ(run.stdout_capture.memory, "65536 65536 1");
}

// A program that may be run but not read (mode 0111) cannot be opened, so it is started
// by its path, and kept as any other: as an ordinary user, since root reads any file.
TEST(RunCaptured, AProgramThatCannotBeReadIsStartedByItsPath) {
  const TestDir dir;
  fs::permissions(dir.path, fs::perms(0755));
  const fs::path program = dir.path / "sh";
  fs::copy_file(SH, program);
  fs::permissions(program, fs::perms(0111));
  EXPECT_EQ(in_fork([&program]() -> std::string {
              if (getuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                                    setresuid(65534, 65534, 65534) != 0)) {
                return "could not become nobody";
              }
              const CapturedRun run = run_captured(program, {"-c", "echo ran; exit 3"}, "ctx");
              if (run.status == 3 * 256 && run.stdout_bytes == "ran\n") return "";
              return "status " + std::to_string(run.status) + ", stdout " + run.stdout_bytes;
            }),
            "");
}

// A correct child that runs for longer than the keeper may take to answer a question
// passes: each answer is taken, so a new question goes out, and no question waits past
// the limit. In a sandbox the init answers. The limit is shortened here to a fifth of
// the child's run.
TEST(RunCaptured, AChildThatRunsPastTheKeepersAnswerLimitPasses) {
  const TestDir dir;
  for (const bool hermetic : {false, true}) {
    SCOPED_TRACE(hermetic ? "hermetic" : "plain");
    std::optional<Sandbox> sandbox;
    if (hermetic) {
      if (const auto refusal = probe_sandbox()) {
        // Skipped only where the kernel, asked by another program, makes no namespaces either.
        const std::string kernel = namespaces_refused(getuid(), getgid());
        EXPECT_FALSE(kernel.empty()) << "no sandbox, though unshare makes the namespaces: " << refusal->failure;
        std::cout << "hermetic row skipped: " << kernel << "\n";
        continue;
      }
      sandbox = make_sandbox({}, SH, dir.path.native(), dir.path.native());
    }
    StartOptions options;
    options.sandbox = sandbox ? &*sandbox : nullptr;
    options.keeper.check_interval = std::chrono::milliseconds(20);
    options.keeper.answer_limit = std::chrono::milliseconds(200);
    CaseReport report;
    const CaseReportScope scope(report);
    const StreamedRun run = run_streamed(SH, {"-c", "sleep 1; echo done"}, "ctx", in_memory(""), in_memory(""), options);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.stdout_capture.memory, "done\n");
    EXPECT_EQ(report.notices, std::vector<std::string>{});
  }
}

// The suite continues a keeper that something stopped with a SIGCONT of its own, which
// the keeper does not pass on: a process of the child's that the child stopped itself
// stays stopped (job control's SIGCONT, from `fg`, continues the whole tree).
TEST(RunCaptured, WhatTheChildStoppedItselfStaysStoppedWhenTheKeeperIsContinued) {
  CaseReport report;
  const CaseReportScope scope(report);
  const CapturedRun run = run_captured(
      SH,
      {"-c", "sleep 30 & helper=$!; kill -STOP $helper; kill -STOP $PPID; sleep 0.5; "
             "sed -n 's/^State:\t\\(.\\).*/\\1/p' /proc/$helper/status"},
      "ctx");
  EXPECT_EQ(run.status, 0) << run.stderr_bytes;
  EXPECT_EQ(run.stdout_bytes, "T\n") << "the helper's state";
  EXPECT_NE(std::find(report.notices.begin(), report.notices.end(), std::string(KEEPER_CONTINUED_NOTICE)),
            report.notices.end());
}

// How the keeper took the stop, once the child has ended: a keeper that something
// ended before the stop is told from one that found nothing to stop, and one that
// something stopped is continued and answers.
TEST(StopKept, TellsHowTheKeeperTookTheStop) {
  struct Row {
    const char* name;
    int signal_to_keeper;  // sent once the child has ended; 0: none
    KeeperStop keeper;
    bool continued;
  };
  const Row rows[] = {
      {"keeper as it was", 0, KeeperStop::Answered, false},
      {"keeper killed", SIGKILL, KeeperStop::Ended, false},
      {"keeper stopped", SIGSTOP, KeeperStop::Answered, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Pipe out = make_pipe("ctx");
    Pipe err = make_pipe("ctx");
    KeptChild child = spawn_child(SH, {"-c", "exit 4"}, out.write_end.fd, err.write_end.fd, "ctx");
    out.write_end.reset();
    err.write_end.reset();
    pollfd exited = {child.channel.fd, POLLIN, 0};
    ASSERT_EQ(poll(&exited, 1, 30000), 1);
    const KeeperReport report = read_report(child);
    EXPECT_EQ(report.kind, KeeperReport::Exited);
    EXPECT_EQ(report.exit.status, 4 * 256);
    if (row.signal_to_keeper != 0) {
      kill(child.keeper, row.signal_to_keeper);
      siginfo_t info = {};
      // Until the signal has taken effect: stopped, or ended.
      EXPECT_EQ(waitid(P_PID, child.keeper, &info, WSTOPPED | WEXITED | WNOWAIT), 0);
    }
    const KeptStop stopped = stop_kept(child);
    EXPECT_EQ(stopped.keeper, row.keeper);
    EXPECT_EQ(stopped.killed, 0u);
    EXPECT_EQ(child.continued, row.continued);
    EXPECT_EQ(child.keeper, -1);
  }
}

}  // namespace
}  // namespace preflight
