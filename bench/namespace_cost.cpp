// What each namespace of a hermetic run costs to make, alone: a child that enters new user
// namespace and the one measured, and ends; mean wall time per child over N rounds,
// the sets taking turns round by round. For finding where a hermetic run's time goes.
//
//   namespace_cost [ROUNDS]
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

struct Set {
  const char* name;
  int flags;
};

// Wall time of one child that unshares `flags` (and, for a PID namespace, forks its
// process 1, as only a child enters it) and ends. Negative when the kernel refused.
double child_seconds(int flags) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (flags != 0 && unshare(flags) != 0) _exit(1);
    if ((flags & CLONE_NEWPID) != 0) {
      const pid_t init = fork();
      if (init == 0) _exit(0);
      if (init < 0 || waitpid(init, nullptr, 0) != init) _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const long asked = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 200;
  const int rounds = asked > 0 && asked < 100000 ? static_cast<int>(asked) : 200;
  const Set sets[] = {
      {"fork alone", 0},
      {"user", CLONE_NEWUSER},
      {"user + PID (and its process 1)", CLONE_NEWUSER | CLONE_NEWPID},
      {"user + mount", CLONE_NEWUSER | CLONE_NEWNS},
      {"user + network", CLONE_NEWUSER | CLONE_NEWNET},
      {"user + IPC", CLONE_NEWUSER | CLONE_NEWIPC},
      {"user + UTS", CLONE_NEWUSER | CLONE_NEWUTS},
      {"all six", CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWUTS},
  };
  constexpr int SETS = sizeof sets / sizeof sets[0];
  double total[SETS] = {};
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < SETS; ++i) {
      const double seconds = child_seconds(sets[i].flags);
      if (seconds < 0) {
        std::fprintf(stderr, "namespace_cost: %s: refused here\n", sets[i].name);
        return 1;
      }
      total[i] += seconds;
    }
  }
  for (int i = 0; i < SETS; ++i) {
    std::printf("  %-34s %8.1f us per child (%d rounds)\n", sets[i].name, total[i] / rounds * 1e6, rounds);
  }
  return 0;
}
