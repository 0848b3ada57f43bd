/* Times whole commands taking turns: each round runs every command once, in the order
 * given, so a machine whose speed drifts slows all of them alike. Each run is started
 * with posix_spawn (no shell, no fork of a large process), its standard streams on
 * /dev/null, and timed from just before the start to the reap. Prints, for each
 * command, the minimum, median and mean wall time, the median CPU time (user + system,
 * the command and the children it waited for), and the median of its ratio to the
 * first command, round by round.
 *
 *   take_turns ROUNDS LABEL -- COMMAND [ARG...] -- LABEL -- COMMAND [ARG...] ...
 *
 * Each command is one LABEL, then "--", then the command's words up to the next "--"
 * and its LABEL. A command that exits non-zero stops the whole call (exit 1): its time
 * would mean nothing. One warm-up round goes first, not counted. */
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum { MAX_COMMANDS = 16 };

struct command {
  const char* label;
  char** argv;
  double* wall; /* ms, one a round */
  double* cpu;
};

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static double tv_ms(struct timeval t) { return (double)t.tv_sec * 1e3 + (double)t.tv_usec / 1e3; }

static int run(const struct command* c, double* wall, double* cpu) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid;
  const double start = now_ms();
  const int err = posix_spawn(&pid, c->argv[0], &actions, NULL, c->argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    fprintf(stderr, "take_turns: %s: %s\n", c->argv[0], strerror(err));
    return 1;
  }
  int status = 0;
  struct rusage usage;
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      perror("take_turns: wait4");
      return 1;
    }
  }
  *wall = now_ms() - start;
  *cpu = tv_ms(usage.ru_utime) + tv_ms(usage.ru_stime);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "take_turns: %s (%s) ended with status %d\n", c->label, c->argv[0], status);
    return 1;
  }
  return 0;
}

static int by_value(const void* a, const void* b) {
  const double x = *(const double*)a;
  const double y = *(const double*)b;
  return (x > y) - (x < y);
}

static double median(double* values, int n) {
  qsort(values, (size_t)n, sizeof *values, by_value);
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fputs("usage: take_turns ROUNDS LABEL -- COMMAND [ARG...] [-- LABEL -- COMMAND...]\n", stderr);
    return 2;
  }
  char* end = NULL;
  const long rounds_asked = strtol(argv[1], &end, 10);
  if (*end != '\0' || rounds_asked < 1 || rounds_asked > 100000) {
    fputs("take_turns: ROUNDS must be a count from 1 to 100000\n", stderr);
    return 2;
  }
  const int rounds = (int)rounds_asked;
  struct command commands[MAX_COMMANDS];
  int count = 0;
  for (int i = 2; i < argc;) {
    if (count == MAX_COMMANDS || i + 2 >= argc || strcmp(argv[i + 1], "--") != 0) {
      fputs("take_turns: expected LABEL -- COMMAND [ARG...]\n", stderr);
      return 2;
    }
    struct command* c = &commands[count++];
    c->label = argv[i];
    c->argv = &argv[i + 2];
    int end = i + 2;
    while (end < argc && strcmp(argv[end], "--") != 0) ++end;
    argv[end < argc ? end : argc] = NULL; /* argv[argc] is NULL already */
    i = end + 1;
    c->wall = calloc((size_t)rounds, sizeof(double));
    c->cpu = calloc((size_t)rounds, sizeof(double));
    if (c->wall == NULL || c->cpu == NULL) return 1;
  }
  for (int round = -1; round < rounds; ++round) {
    for (int k = 0; k < count; ++k) {
      double wall;
      double cpu;
      if (run(&commands[k], &wall, &cpu) != 0) return 1;
      if (round >= 0) {
        commands[k].wall[round] = wall;
        commands[k].cpu[round] = cpu;
      }
    }
  }
  /* The ratios first: the medians below sort each command's figures in place. */
  double ratio_medians[MAX_COMMANDS];
  double* ratio = calloc((size_t)rounds, sizeof(double));
  if (ratio == NULL) return 1;
  for (int k = 0; k < count; ++k) {
    for (int r = 0; r < rounds; ++r) ratio[r] = commands[k].wall[r] / commands[0].wall[r];
    ratio_medians[k] = median(ratio, rounds);
  }
  for (int k = 0; k < count; ++k) {
    struct command* c = &commands[k];
    double sum = 0;
    for (int r = 0; r < rounds; ++r) sum += c->wall[r];
    const double cpu_median = median(c->cpu, rounds);
    const double wall_median = median(c->wall, rounds);
    printf("  %-40s min %7.2f ms  median %7.2f ms  mean %7.2f ms  CPU %6.2f ms  / first %5.3f\n",
           c->label, c->wall[0], wall_median, sum / rounds, cpu_median, ratio_medians[k]);
  }
  return 0;
}
