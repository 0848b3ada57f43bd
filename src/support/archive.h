// The synthetic game-client archives the cases hand to the baker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace preflight {

// One record to plant in an archive.
struct ArchiveRecord {
  std::uint32_t id = 0;
  std::vector<std::uint8_t> payload;
};

inline constexpr std::uint32_t BLOCK_SIZE = 1024;
// Content bytes after the 4-byte next_block word of a chained block.
inline constexpr std::uint32_t BLOCK_DATA_SIZE = 1020;
// Serialized size of the directory node: 62 words, entry_count, 61 slots of 24 bytes.
inline constexpr std::uint32_t NODE_SIZE = 1716;
// File offset of the first data block.
inline constexpr std::uint32_t DATA_START = 3072;
// The largest payload whose file length still fits the 32-bit file_size (0xFFFFFC00).
inline constexpr std::uint64_t MAX_PAYLOAD = 4'278'186'000;

// The file length for one record with a payload of `payload_size` bytes, or nothing
// when it does not fit the 32-bit layout.
std::optional<std::uint32_t> dat_length(std::uint64_t payload_size);

// The whole archive image for `records`; only the first record is written.
// Fails the case when the first payload is longer than MAX_PAYLOAD.
std::vector<std::uint8_t> dat_image(const std::vector<ArchiveRecord>& records);

// Writes dat_image(records) to `path` (created or truncated), synced and closed.
void write_dat(const std::filesystem::path& path, const std::vector<ArchiveRecord>& records);

}  // namespace preflight
