// Archive writing: assembling the image in memory, and the whole write_dat (create,
// write, fsync, close) that a case does three times.
#include <benchmark/benchmark.h>

#include "archive.h"
#include "test_support.h"

namespace preflight {
namespace {

std::vector<ArchiveRecord> one_record(std::int64_t payload_size) {
  return {{0x13000000, std::vector<std::uint8_t>(static_cast<std::size_t>(payload_size), 0xA5)}};
}

void BM_dat_image(benchmark::State& state) {
  const auto records = one_record(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(dat_image(records));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_write_dat(benchmark::State& state) {
  const TestDir dir;
  const auto records = one_record(state.range(0));
  for (auto _ : state) write_dat(dir.path / "client_portal.dat", records);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// 4 KiB to 256 MiB in steps of 8 (and 256 MiB itself).
BENCHMARK(BM_dat_image)->RangeMultiplier(8)->Range(4 << 10, 256 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_write_dat)
    ->RangeMultiplier(8)
    ->Range(4 << 10, 256 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace preflight
