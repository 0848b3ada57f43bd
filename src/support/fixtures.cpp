/*
 * Builds the planted records field by field through two little-endian helpers, so the bytes do not
 * depend on the host's byte order or struct padding.
 */
#include "fixtures.h"

#include <string>

#include "check.h"

namespace preflight {

namespace {

void append_le(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  // Lowest byte first: 0xA9B4FFFF in 4 bytes becomes FF FF B4 A9.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void append_zeros(std::vector<std::uint8_t>& out, int count, int width) {
  for (int i = 0; i < count; ++i) append_le(out, 0, width);
}

}  // namespace

std::vector<std::uint8_t> modder_payload() {
  return {MODDER_PAYLOAD.begin(), MODDER_PAYLOAD.end()};
}

std::vector<std::uint8_t> region_payload() {
  std::vector<std::uint8_t> p;
  append_le(p, REGION_ID, 4);  // the record's own id
  append_le(p, 1, 4);
  append_le(p, 0, 4);
  append_le(p, 1, 2);
  append_le(p, 'X', 1);
  append_le(p, 0, 1);
  // The fields above fill 16 bytes; the zeros add 32 + 1024 + 8 + 12 + 4 + 44, giving 1140.
  append_zeros(p, 8, 4);
  append_zeros(p, 256, 4);
  append_le(p, 0, 8);
  append_zeros(p, 3, 4);
  append_zeros(p, 2, 2);
  append_zeros(p, 11, 4);
  return p;  // 1140 bytes
}

std::vector<std::uint8_t> landblock_payload() {
  // 4 + 4 + 162 + 81 + 1; a changed field fails as NotJudged.
  constexpr std::size_t expected = 252;
  std::vector<std::uint8_t> p;
  p.reserve(expected);
  append_le(p, LANDBLOCK_ID, 4);  // the record's own id
  append_le(p, 0, 4);             // flags
  append_zeros(p, 81, 2);         // 9x9 terrain words
  append_zeros(p, 81, 1);         // 9x9 heights
  append_le(p, 0, 1);             // padding
  if (p.size() != expected) {
    fail("assertion `left == right` failed\n  left: " + std::to_string(p.size()) +
         "\n right: " + std::to_string(expected),
         FailureKind::NotJudged);
  }
  return p;
}

}  // namespace preflight
