// A landblock record's payload and the scenery file baked from it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace preflight {

// Vertices per side of a landblock's grid.
inline constexpr std::size_t LANDBLOCK_SIDE = 9;
inline constexpr std::size_t LANDBLOCK_VERTICES = LANDBLOCK_SIDE * LANDBLOCK_SIDE;
// Record id (32), one 32-bit word, 81 16-bit terrain words, 81 height bytes, one pad byte.
inline constexpr std::size_t LANDBLOCK_PAYLOAD_SIZE =
    4 + 4 + 2 * LANDBLOCK_VERTICES + LANDBLOCK_VERTICES + 1;
static_assert(LANDBLOCK_PAYLOAD_SIZE == 252);

// Vertex i stands at x = i / 9, y = i % 9.
struct Landblock {
  std::uint16_t landblock = 0;
  std::array<std::uint16_t, LANDBLOCK_VERTICES> terrain{};
  std::array<std::uint8_t, LANDBLOCK_VERTICES> height{};
};

// Decodes the payload of landblock_record_id(landblock). Throws CheckFailure
// "record 0xLLLLFFFF: ..." when the payload is not 252 bytes or does not open
// with its own record's id.
Landblock decode_landblock(std::uint16_t landblock, std::span<const std::uint8_t> payload);

// One JSON object per line, vertex 0 first:
// {"landblock":"0xA9B4","x":0,"y":0,"terrain":0,"height":0}
std::string scenery_jsonl(const Landblock& block);

// "0xA9B4.scenery.jsonl".
std::string scenery_file_name(std::uint16_t landblock);

}  // namespace preflight
