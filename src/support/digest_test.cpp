#include "digest.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace preflight {
namespace {

// Reference digests of 'a' repeated N times, on both sides of the point where the
// 64-bit length no longer fits the last block (55/56) and of the block size (63..65).
TEST(Digest, MatchesStandardDigests) {
  const TestDir dir;
  const struct {
    std::size_t length;
    const char* digest;
  } rows[] = {
      {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {63, "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {65, "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
  };
  for (const auto& row : rows) {
    const auto path = dir.write("a" + std::to_string(row.length), std::string(row.length, 'a'));
    EXPECT_EQ(sha256_hex_of_file(path), row.digest) << row.length;
  }
}

TEST(Digest, UnreadablePathsFailWithReadForHash) {
  const TestDir dir;
  const struct {
    std::filesystem::path path;
    const char* error;
  } rows[] = {
      {dir.path / "missing", "ENOENT"},
      {dir.path, "EISDIR"},
  };
  for (const auto& row : rows) {
    const std::string message = failure_of([&] { sha256_hex_of_file(row.path); });
    EXPECT_EQ(message.rfind("read for hash: ", 0), 0u) << message;
    EXPECT_NE(message.find(row.path.string()), std::string::npos) << message;
    EXPECT_NE(message.find(row.error), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace preflight
