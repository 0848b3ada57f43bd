// Digests: SHA-256 over memory, and sha256_hex_of_file, which reads the whole file
// first (from the page cache here: the case digests archives it has just written);
// identify_baker, the baker's digest a run takes once as it starts, a chunk at a time.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "build_facts.h"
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

void BM_identify_baker(benchmark::State& state) {
  const TestDir dir;
  const auto file = dir.path / "baker";
  std::ofstream(file, std::ios::binary) << std::string(static_cast<std::size_t>(state.range(0)), '\xA5');
  const BuildConfig config{"0.1.0", file.native(), false, "/var/tmp", ""};
  const ProgramFile opened = open_program_file(file.native());
  for (auto _ : state) benchmark::DoNotOptimize(identify_baker(config, opened));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_sha256_hex)->RangeMultiplier(8)->Range(4 << 10, 256 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sha256_hex_of_file)
    ->RangeMultiplier(8)
    ->Range(4 << 10, 256 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// From a small baker to the 200 MiB of a large one with its debug information.
BENCHMARK(BM_identify_baker)
    ->Arg(256 << 10)
    ->Arg(3 << 20)
    ->Arg(32 << 20)
    ->Arg(200 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace preflight
