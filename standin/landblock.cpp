#include "landblock.h"

#include "check.h"
#include "record_id.h"

namespace preflight {

namespace {
constexpr std::size_t TERRAIN_OFFSET = 8;
constexpr std::size_t HEIGHT_OFFSET = TERRAIN_OFFSET + 2 * LANDBLOCK_VERTICES;

std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) |
         static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}
}  // namespace

Landblock decode_landblock(std::uint16_t landblock, std::span<const std::uint8_t> payload) {
  const std::uint32_t id = landblock_record_id(landblock);
  if (payload.size() != LANDBLOCK_PAYLOAD_SIZE) {
    fail("record " + id_text(id) + ": payload is " + std::to_string(payload.size()) +
         " bytes, a landblock payload is " + std::to_string(LANDBLOCK_PAYLOAD_SIZE));
  }
  // A payload that names another record is not this landblock's, whatever the
  // directory says.
  if (const std::uint32_t own = u32_at(payload, 0); own != id) {
    fail("record " + id_text(id) + ": payload opens with id " + id_text(own));
  }
  Landblock block;
  block.landblock = landblock;
  for (std::size_t i = 0; i < LANDBLOCK_VERTICES; ++i) {
    block.terrain[i] = static_cast<std::uint16_t>(payload[TERRAIN_OFFSET + 2 * i] |
                                                  payload[TERRAIN_OFFSET + 2 * i + 1] << 8);
    block.height[i] = payload[HEIGHT_OFFSET + i];
  }
  return block;
}

std::string scenery_jsonl(const Landblock& block) {
  const std::string prefix = "{\"landblock\":\"" + landblock_text(block.landblock) + "\",\"x\":";
  std::string text;
  for (std::size_t i = 0; i < LANDBLOCK_VERTICES; ++i) {
    text += prefix;
    text += std::to_string(i / LANDBLOCK_SIDE);
    text += ",\"y\":";
    text += std::to_string(i % LANDBLOCK_SIDE);
    text += ",\"terrain\":";
    text += std::to_string(block.terrain[i]);
    text += ",\"height\":";
    text += std::to_string(block.height[i]);
    text += "}\n";
  }
  return text;
}

std::string scenery_file_name(std::uint16_t landblock) {
  return landblock_text(landblock) + ".scenery.jsonl";
}

}  // namespace preflight
