// How the stand-in writes record and landblock ids, and which ids it refuses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace preflight {

// "0x" and eight upper-case hexadecimal digits, leading zeros kept: 0x01FF0001.
std::string id_text(std::uint32_t id);

// "0x" and four upper-case hexadecimal digits: 0xA9B4.
std::string landblock_text(std::uint16_t landblock);

// A landblock's record in the cell archive: the landblock in the upper half,
// 0xFFFF in the lower.
constexpr std::uint32_t landblock_record_id(std::uint16_t landblock) {
  return std::uint32_t{landblock} << 16 | 0xFFFF;
}

// Bits 16 to 23 all ones (0x..FF....): the range handed out to modders.
constexpr bool is_modder_allocated(std::uint32_t id) { return (id >> 16 & 0xFF) == 0xFF; }

}  // namespace preflight
