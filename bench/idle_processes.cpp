// Load for time_suite.sh: N idle processes on the machine, as a busy CI runner or
// build machine has, for as long as standard input stays open.
//
//   idle_processes N
//
// Prints "ready" once all N exist; when its standard input ends (the script exits),
// kills and reaps them and exits. Each child only waits in pause() until then.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const long n = std::strtol(argv[1], nullptr, 10);
  std::vector<pid_t> children;
  children.reserve(static_cast<std::size_t>(n));
  int status = 0;
  for (long i = 0; i < n; ++i) {
    const pid_t pid = fork();
    if (pid < 0) {
      std::perror("idle_processes: fork");
      status = 1;
      break;
    }
    if (pid == 0) {
      for (;;) pause();
    }
    children.push_back(pid);
  }
  if (status == 0) {
    std::puts("ready");
    std::fflush(stdout);
    char byte;
    for (ssize_t got = 1; got > 0 || (got < 0 && errno == EINTR);) got = read(0, &byte, 1);
  }
  for (pid_t pid : children) kill(pid, SIGKILL);
  for (pid_t pid : children) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return status;
}
