// The bytes interleaved_writer prints, so a test can check a capture byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace preflight {

// Byte `i` of stream `stream` (1 or 2). The top byte of a multiplicative hash: no short
// period, so a chunk that is dropped, repeated or swapped shows at its first byte.
inline std::uint8_t pattern_byte(int stream, std::uint64_t i) {
  return static_cast<std::uint8_t>((i * 0x9E3779B97F4A7C15u + static_cast<std::uint64_t>(stream)) >> 56);
}

// The index of the first byte of `bytes` that is not the pattern of `stream`, or
// bytes.size() when all of them are.
inline std::size_t pattern_mismatch(int stream, std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (static_cast<std::uint8_t>(bytes[i]) != pattern_byte(stream, i)) return i;
  }
  return bytes.size();
}

}  // namespace preflight
