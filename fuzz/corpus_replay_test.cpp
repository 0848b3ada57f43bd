// Every input the fuzzer was seeded with or ever found, run again on every build:
// a crash or broken promise found once stays fixed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "parse_dat_oracle.h"

namespace preflight {
namespace {

TEST(ParseDatCorpus, EveryInputKeepsEveryPromise) {
  int inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(FUZZ_CORPUS_DIR)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(parse_dat_violation(bytes), std::nullopt) << entry.path();
    ++inputs;
  }
  // A moved or emptied corpus must not pass as "nothing broke".
  EXPECT_GE(inputs, 5);
}

}  // namespace
}  // namespace preflight
