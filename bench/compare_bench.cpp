// The reproducibility check's comparison of a wide and deep out/: L levels of 100,000
// names each (a directory of 100,000 entries at every level, its first name the next
// level down), compared with itself at the default entry bound. The walk reaches the
// bound at the deepest level, so each level's names are listed while the ones above are
// still held: peak_MiB says whether what it holds grows with the depth. peak_MiB is the
// growth of the process's peak resident memory over the comparison (VmHWM, reset before
// it through /proc/self/clear_refs); the tree is made once per row, on the disk.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "test_support.h"
#include "tree_compare.h"

namespace preflight {
namespace {

namespace fs = std::filesystem;

constexpr int NAMES_PER_LEVEL = 100'000;
constexpr std::size_t NAME_BYTES = 100;

// The process's resident memory in KiB as /proc/self/status gives it ("VmHWM", "VmRSS").
long status_kib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

bool make_levels(const fs::path& top, long levels) {
  std::string at = top.native();
  if (mkdir(at.c_str(), 0755) != 0) return false;
  for (long level = 0; level < levels; ++level) {
    for (int i = 1; i < NAMES_PER_LEVEL; ++i) {
      std::string name = "f" + std::to_string(i);
      name.resize(NAME_BYTES, 'x');
      const int fd = open((at + "/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) return false;
      close(fd);
    }
    std::string below = "d" + std::to_string(level);
    below.resize(NAME_BYTES, 'x');
    at += "/" + below;
    if (mkdir(at.c_str(), 0755) != 0) return false;
  }
  return true;
}

void BM_compare_wide_levels(benchmark::State& state) {
  const TestDir t;
  const fs::path tree = t.path / "out";
  if (!make_levels(tree, state.range(0))) {
    state.SkipWithError("could not make the tree");
    return;
  }
  long peak_kib = 0;
  TreeComparison found;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kib("VmRSS");
    state.ResumeTiming();
    found = compare_trees(tree, tree, {});
    state.PauseTiming();
    peak_kib = std::max(peak_kib, status_kib("VmHWM") - before);
    state.ResumeTiming();
  }
  if (!found.same()) {
    state.SkipWithError("the comparison found a difference in a tree compared with itself");
    return;
  }
  state.counters["peak_MiB"] = static_cast<double>(peak_kib) / 1024;
  state.counters["entries"] = static_cast<double>(found.entries);
  state.SetItemsProcessed(state.iterations() * static_cast<long>(found.entries));
}
BENCHMARK(BM_compare_wide_levels)->Arg(1)->Arg(2)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace preflight
