// Digests: SHA-256 over memory, and sha256_hex_of_file, which reads the whole file
// first (from the page cache here: the case digests archives it has just written).
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "digest.h"
#include "test_support.h"

namespace preflight {
namespace {

void BM_sha256_hex(benchmark::State& state) {
  const std::string bytes(static_cast<std::size_t>(state.range(0)), '\xA5');
  for (auto _ : state) benchmark::DoNotOptimize(sha256_hex(bytes));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_sha256_hex_of_file(benchmark::State& state) {
  const TestDir dir;
  const auto file = dir.path / "archive.dat";
  std::ofstream(file, std::ios::binary) << std::string(static_cast<std::size_t>(state.range(0)), '\xA5');
  for (auto _ : state) benchmark::DoNotOptimize(sha256_hex_of_file(file));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_sha256_hex)->RangeMultiplier(8)->Range(4 << 10, 256 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sha256_hex_of_file)
    ->RangeMultiplier(8)
    ->Range(4 << 10, 256 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace preflight
