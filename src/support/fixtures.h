// The three records the cases plant, byte for byte.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace preflight {

// Bits 16 to 23 all ones: an id from the modders' range, which the baker must refuse.
inline constexpr std::uint32_t MODDER_ID = 0x01FF0001;
inline constexpr std::uint32_t REGION_ID = 0x13000000;
// Landblock 0xA9B4 in the upper half, 0xFFFF in the lower.
inline constexpr std::uint32_t LANDBLOCK_ID = 0xA9B4FFFF;

// Exactly these 20 bytes, no terminating zero.
inline constexpr std::string_view MODDER_PAYLOAD = "unused-payload-bytes";

std::vector<std::uint8_t> modder_payload();
// 1140 bytes.
std::vector<std::uint8_t> region_payload();
// 252 bytes; fails the case if the built length is not that.
std::vector<std::uint8_t> landblock_payload();

}  // namespace preflight
