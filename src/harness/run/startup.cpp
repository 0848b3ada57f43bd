#include "startup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>

#include "check.h"

namespace preflight {

std::optional<std::string> settle_process_state() {
  // First: no process of the same user (a baker) may read the suite's memory or
  // environment, or open its descriptors (its standard output), through /proc.
  if (::prctl(PR_SET_DUMPABLE, 0) != 0) return system_error_text("start", "prctl", "PR_SET_DUMPABLE", errno);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open() takes the lowest free number: `fd` itself, the ones below being open by
    // now. O_CLOEXEC: a baker gets its standard descriptors from the child runner.
    int null_fd;
    do {
      null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    } while (null_fd < 0 && errno == EINTR);
    if (null_fd < 0) return system_error_text("start", "open", "/dev/null", errno);
  }
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = SIG_DFL;
  if (::sigaction(SIGCHLD, &action, nullptr) != 0) {
    return system_error_text("start", "sigaction", "SIGCHLD", errno);
  }
  action.sa_handler = SIG_IGN;
  if (::sigaction(SIGPIPE, &action, nullptr) != 0) {
    return system_error_text("start", "sigaction", "SIGPIPE", errno);
  }
  return std::nullopt;
}

}  // namespace preflight
