// A deep keep on its own: keep_evidence of a workspace whose out/ is a chain N levels
// deep with one file at each level (2N entries), on a tmpfs where the machine allows
// one, so that the figures are the keep's and not the disk's. peak_rss_MiB is the
// process's peak so far (ru_maxrss): the rows run from the smallest N up, so each is
// the most any keep up to its N took.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "case_report.h"
#include "evidence.h"
#include "remove_tree.h"
#include "test_support.h"

namespace preflight {
namespace {

namespace fs = std::filesystem;

bool make_chain(const fs::path& out, long levels) {
  int fd = open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (long i = 0; i < levels && fd >= 0; ++i) {
    if (mkdirat(fd, "d", 0755) != 0) break;
    const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
    if (fd >= 0) close(openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  }
  if (fd < 0) return false;
  close(fd);
  return true;
}

void BM_keep_deep(benchmark::State& state) {
  const TestDir t;
  const Tmpfs memory(t.path / "tmpfs", "size=2g,nr_inodes=1m");
  const fs::path root = memory.mounted ? memory.at : t.path;
  const fs::path ws = root / "ws";
  fs::create_directories(ws / "dat_dir");
  fs::create_directories(ws / "out");
  if (!make_chain(ws / "out", state.range(0))) {
    state.SkipWithError("could not make the chain");
    return;
  }
  std::size_t listed = 0;
  for (auto _ : state) {
    CaseReport report;
    report.keep = KeepRequest{(root / "kept").native(), "c", false};
    {
      CaseReportScope scope(report);
      keep_evidence(ws, true);
    }
    if (!report.kept || !report.notices.empty()) {
      state.SkipWithError("the keep failed");
      return;
    }
    listed = report.kept->files.size();
    state.PauseTiming();
    remove_tree(root / "kept" / "c");
    state.ResumeTiming();
  }
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  state.counters["peak_rss_MiB"] = static_cast<double>(use.ru_maxrss) / 1024;
  state.counters["files_listed"] = static_cast<double>(listed);
  state.counters["tmpfs"] = memory.mounted ? 1 : 0;
  state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_keep_deep)->Arg(5000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace preflight
