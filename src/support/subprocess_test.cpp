#include "subprocess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "cancel.h"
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
    EXPECT_EQ(spawn_failure(row.program, {}), "ctx: posix_spawn " + row.program.native() + ": " + row.description);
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
  const int leaky = open("/dev/null", O_RDONLY);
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
  // glibc's spawn sets its own two internal signals (32, 33) to ignored in the child
  // and no attribute can reset them; glibc in the baker installs their handlers
  // itself when it needs them. Every other signal must be at its default.
  const unsigned long long glibc_internal = (1ULL << (32 - 1)) | (1ULL << (33 - 1));
  EXPECT_EQ(ign & ~glibc_internal, 0u) << run.stdout_bytes;
}

// Orphaned grandchildren are re-parented to this process while it lives, so the test
// can wait for them and see how they ended.
struct Subreaper {
  Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

TEST(RunCaptured, CancelKillsTheChildsWholeGroupAndFails) {
  // Each child writes a pid to the fifo that serves as the cancel descriptor, so the
  // run is cancelled exactly once that process exists. The sleeps are an upper bound
  // only: a process that was not killed ends normally and the test sees it.
  struct Row {
    const char* name;
    const char* script;
  };
  const Row rows[] = {
      {"child sleeping with its pipes open", "echo $$ > \"$1\"; exec sleep 30"},
      {"background grandchild holding the pipes after the child ended", "sleep 30 & echo $! > \"$1\""},
      {"child that closed its output and keeps running", "exec >&- 2>&-; echo $$ > \"$1\"; exec sleep 30"},
  };
  Subreaper subreaper;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestDir t;
    const fs::path fifo = make_fifo(t, "pid");
    int cancel_fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(cancel_fd, 0);
    {
      CaseCancelScope scope(cancel_fd);
      EXPECT_EQ(spawn_failure(SH, {"-c", row.script, "sh", fifo}), "ctx: cancelled");
    }
    char buf[32] = {};
    ASSERT_GT(read(cancel_fd, buf, sizeof buf - 1), 0) << "the runner must not drain the cancel descriptor";
    close(cancel_fd);
    const pid_t pid = static_cast<pid_t>(std::strtol(buf, nullptr, 10));
    ASSERT_GT(pid, 0);

    int status = 0;
    if (waitpid(pid, &status, 0) == pid) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    } else {
      EXPECT_EQ(errno, ECHILD);
      EXPECT_NE(kill(pid, 0), 0) << "process " << pid << " is still there";
    }
  }
}

TEST(RunCaptured, WithoutCancelTheRunLastsUntilAGrandchildReleasesTheOutput) {
  // Reading to the end means waiting for every holder of the pipe: "late" is written
  // after the child itself has exited.
  CapturedRun run = run_captured(SH, {"-c", "(sleep 0.2; echo late) & echo early"}, "ctx");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.stdout_bytes, "early\nlate\n");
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

}  // namespace
}  // namespace preflight
