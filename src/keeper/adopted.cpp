#include "adopted.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace preflight {

namespace {

// The most processes of a tree that job control stops or continues one by one; beyond
// that, only the program's process group and the keeper's own children are reached.
constexpr std::size_t JOB_TREE_LIMIT = 4096;

// Calls `each` with every child of `pid`'s main thread as /proc lists it
// (/proc/PID/task/PID/children), or of the calling (single-threaded) process when `pid`
// is 0; how many it listed, or -1 when the list cannot be read. Read in pieces into a
// fixed buffer: a number may span two reads. The path is built by hand: nothing here
// allocates.
template <typename Each>
long for_each_child(pid_t pid, Each each) {
  char path[64] = "/proc/thread-self/children";
  if (pid > 0) {
    char digits[16];
    int n = 0;
    for (pid_t rest = pid; rest > 0; rest /= 10) digits[n++] = static_cast<char>('0' + rest % 10);
    char* at = path + 6;  // after "/proc/"
    for (const char* part : {"/task/", "/children"}) {
      for (int i = n - 1; i >= 0; --i) *at++ = digits[i];
      while (*part != '\0') *at++ = *part++;
    }
    *at = '\0';
  }
  int fd = -1;
  while ((fd = open(path, O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (fd < 0) return -1;
  long listed = 0;
  pid_t child = 0;
  char buf[512];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        child = child * 10 + (buf[i] - '0');
      } else if (child > 0) {
        each(child);
        ++listed;
        child = 0;
      }
    }
  }
  if (child > 0) {
    each(child);
    ++listed;
  }
  close(fd);
  return listed;
}

long long monotonic_ns() {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Sends `sig` to each child of the calling process; see for_each_child.
long signal_children(int sig) {
  return for_each_child(0, [sig](pid_t child) { kill(child, sig); });
}

}  // namespace

void signal_descendants(pid_t program, int sig) {
  if (program > 0) kill(-program, sig);
  // Top down, each process stopped before its children are listed: a stopped process
  // reaps none of them, so no pid listed can have gone to another process. To continue,
  // the tree (all stopped, so standing still) is listed first, then continued.
  pid_t tree[JOB_TREE_LIMIT];
  std::size_t count = 0;
  const auto add = [&](pid_t pid) {
    if (sig == SIGSTOP) kill(pid, sig);
    if (count < JOB_TREE_LIMIT) tree[count++] = pid;
  };
  for_each_child(0, add);
  for (std::size_t next = 0; next < count; ++next) for_each_child(tree[next], add);
  if (sig != SIGSTOP) {
    for (std::size_t i = 0; i < count; ++i) kill(tree[i], sig);
  }
}

void kill_below(pid_t top) {
  // Top down, each process stopped as it is listed, so none forks or reaps meanwhile;
  // then every one listed, stopped as it stands, killed.
  pid_t tree[JOB_TREE_LIMIT];
  std::size_t count = 0;
  const auto add = [&](pid_t pid) {
    kill(pid, SIGSTOP);
    if (count < JOB_TREE_LIMIT) tree[count++] = pid;
  };
  for_each_child(top, add);
  for (std::size_t next = 0; next < count; ++next) for_each_child(tree[next], add);
  for (std::size_t i = 0; i < count; ++i) {
    kill(-tree[i], SIGKILL);  // its group too, when it leads one (the program does)
    kill(tree[i], SIGKILL);
  }
}

StoppedTree stop_descendants(pid_t program, int* program_status, struct rusage* program_usage) {
  // The program's group first, while its id cannot name a stranger: what is still in
  // it dies at once, wherever its parents are.
  if (program > 0) kill(-program, SIGKILL);
  StoppedTree stopped;
  long long unlisted_until = -1;  // CLOCK_MONOTONIC, in ns; -1: not waiting yet
  for (;;) {
    const long listed = signal_children(SIGKILL);
    int status = 0;
    struct rusage usage = {};
    // Blocks only while a child is known to be dying; without the list, takes only
    // what has ended.
    const pid_t pid = wait4(-1, &status, listed > 0 ? 0 : WNOHANG, &usage);
    if (pid < 0 && errno == EINTR) continue;
    if (pid < 0) break;  // ECHILD: none left
    if (pid == 0) {
      if (listed == 0) break;  // none listed and none ended: none left to kill
      // No list (no /proc): children still run. Those of the killed group end in a
      // moment; wait for each SIGCHLD (blocked here, so it stays pending for this
      // wait) until the bound, then leave what is left.
      const long long now = monotonic_ns();
      if (unlisted_until < 0) unlisted_until = now + UNLISTED_EXIT_WAIT_MS * 1'000'000;
      if (now >= unlisted_until) {
        stopped.unlisted_left = true;
        break;
      }
      const long long left = unlisted_until - now;
      const timespec wait = {static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
      sigset_t child;
      sigemptyset(&child);
      sigaddset(&child, SIGCHLD);
      (void)sigtimedwait(&child, nullptr, &wait);
      continue;
    }
    if (pid == program) {
      *program_status = status;
      *program_usage = usage;
      stopped.program_reaped = true;
    } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
      ++stopped.killed;
    }
  }
  return stopped;
}

}  // namespace preflight
