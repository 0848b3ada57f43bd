// The baker run's capture: run_captured (two pipes polled together, a process group,
// signal resets, the cancel descriptor) against the plainest capture of the same
// child: one pipe, read to its end, then waitpid.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "subprocess.h"

extern char** environ;

namespace preflight {
namespace {

void BM_run_captured(benchmark::State& state) {
  const std::vector<std::string> args = {std::to_string(state.range(0))};
  for (auto _ : state) {
    const CapturedRun run = run_captured(EMIT_BYTES_PATH, args, "bench");
    if (run.stdout_bytes.size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("short capture");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The floor: what any capture of this child costs.
std::string plain_pipe_read(const std::string& count) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  const char* argv[] = {EMIT_BYTES_PATH, count.c_str(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, EMIT_BYTES_PATH, &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(ends[1]);
  std::string bytes;
  char buf[65536];
  for (ssize_t n; rc == 0 && (n = read(ends[0], buf, sizeof buf)) != 0;) {
    if (n > 0) bytes.append(buf, static_cast<std::size_t>(n));
    else if (errno != EINTR) break;
  }
  close(ends[0]);
  int status = 0;
  if (rc == 0) waitpid(pid, &status, 0);
  return bytes;
}

void BM_plain_pipe_read(benchmark::State& state) {
  const std::string count = std::to_string(state.range(0));
  for (auto _ : state) {
    if (plain_pipe_read(count).size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_run_captured)->RangeMultiplier(8)->Range(4 << 10, 256 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_plain_pipe_read)->RangeMultiplier(8)->Range(4 << 10, 256 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace preflight
