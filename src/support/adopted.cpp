#include "adopted.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace preflight {

namespace {

// Sends `sig` to each child of the calling (single-threaded) process, as
// /proc/thread-self/children lists them; how many it listed, or -1 when the list
// cannot be read. Read in pieces into a fixed buffer: a number may span two reads.
long signal_children(int sig) {
  int fd = -1;
  while ((fd = open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (fd < 0) return -1;
  long listed = 0;
  pid_t pid = 0;
  char buf[512];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        pid = pid * 10 + (buf[i] - '0');
      } else if (pid > 0) {
        kill(pid, sig);
        ++listed;
        pid = 0;
      }
    }
  }
  if (pid > 0) {
    kill(pid, sig);
    ++listed;
  }
  close(fd);
  return listed;
}

}  // namespace

void signal_descendants(pid_t program, int sig) {
  if (program > 0) kill(-program, sig);
  signal_children(sig);
}

std::size_t stop_descendants(pid_t program) {
  // The program's session first, while its id cannot name a stranger: what is still in
  // it dies at once, wherever its parents are.
  if (program > 0) kill(-program, SIGKILL);
  std::size_t killed = 0;
  for (;;) {
    const long listed = signal_children(SIGKILL);
    int status = 0;
    // Blocks only while a child is known to be dying; without the list, takes only
    // what has ended.
    const pid_t pid = wait4(-1, &status, listed > 0 ? 0 : WNOHANG, nullptr);
    if (pid < 0 && errno == EINTR) continue;
    if (pid <= 0) break;  // ECHILD: none left; 0: none ended, none listed
    if (pid != program && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ++killed;
  }
  return killed;
}

}  // namespace preflight
