// A baker's helper for the keeper's tests: holds the process PID stopped as a tracer
// does (PTRACE_SEIZE, then PTRACE_INTERRUPT), which no SIGCONT undoes, writes "frozen"
// to FILE once it is, and keeps it so until it dies, then ends itself. It keeps the
// standard streams it was started with, so a baker's output stays open while it runs.
//
//   trace_stop PID FILE
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  char* end = nullptr;
  const long number = std::strtol(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || number <= 0) return 2;
  const auto pid = static_cast<pid_t>(number);
  if (ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0) return 1;
  if (ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0) return 1;
  int status = 0;
  if (waitpid(pid, &status, __WALL) != pid || !WIFSTOPPED(status)) return 1;
  const int file = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (file < 0 || write(file, "frozen", 6) != 6) return 1;
  close(file);
  // Never restarted: each later stop or the end is all the wait sees.
  while (waitpid(pid, &status, __WALL) == pid || errno == EINTR) {
    if (WIFEXITED(status) || WIFSIGNALED(status)) return 0;
  }
  return 0;
}
