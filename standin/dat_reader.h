// Reads a game-client archive from its bytes, trusting none of them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace preflight {

// The layout as the reader checks it; every offset is from the start of the file.
inline constexpr std::uint32_t DAT_MAGIC = 0x00005442;  // bytes 42 54 00 00
inline constexpr std::uint32_t DAT_BLOCK_SIZE = 1024;
// Content bytes after the 4-byte next_block word that opens every chained block.
inline constexpr std::uint32_t DAT_BLOCK_DATA = 1020;
inline constexpr std::uint32_t DAT_HEADER_OFFSET = 320;
inline constexpr std::uint32_t DAT_HEADER_SIZE = 80;
// The directory chain is always these two blocks, then the end (0).
inline constexpr std::uint32_t DAT_DIRECTORY_FIRST = 1024;
inline constexpr std::uint32_t DAT_DIRECTORY_SECOND = 2048;
// Payload blocks live from here on; below it are the header and the directory.
inline constexpr std::uint32_t DAT_DATA_START = 3072;
// The directory node has room for this many 24-byte entries after its count.
inline constexpr std::uint32_t DAT_MAX_ENTRIES = 61;

// One directory entry with its payload, as chunks of the bytes handed to
// parse_dat (which must outlive it): the content of each chained block in order,
// the last one cut to what data_size still needs.
struct DatRecord {
  std::uint32_t id = 0;
  std::uint32_t data_size = 0;
  std::vector<std::span<const std::uint8_t>> chunks;
};

// The records in directory order, or one line saying what is wrong with the file.
using DatParse = std::variant<std::vector<DatRecord>, std::string>;

// Checks the header, the directory chain and every entry's payload chain, and
// reads nothing outside `bytes`. Pure: no I/O, no state.
DatParse parse_dat(std::span<const std::uint8_t> bytes);

// The payload of `record` as one contiguous copy.
std::vector<std::uint8_t> payload_of(const DatRecord& record);

}  // namespace preflight
