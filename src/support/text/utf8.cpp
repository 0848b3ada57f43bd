#include "utf8.h"

namespace preflight {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

struct Scan {
  bool valid;
  // Bytes taken: the whole sequence when valid, else the maximal invalid subpart.
  std::size_t length;
};

// Decodes the sequence starting at bytes[at] by the table of well-formed UTF-8
// sequences (no overlongs, no surrogates, nothing above U+10FFFF).
Scan scan(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {true, 1};

  std::size_t length;
  unsigned char low = 0x80;   // allowed range of the second byte
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong below U+10000
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return {false, 1};
  }

  for (std::size_t k = 1; k < length; ++k) {
    if (at + k >= bytes.size()) return {false, k};
    const unsigned char b = byte(at + k);
    const bool ok = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return {false, k};
  }
  return {true, length};
}

}  // namespace

std::string decode_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const Scan s = scan(bytes, at);
    if (s.valid) {
      text.append(bytes.substr(at, s.length));
    } else {
      text.append(REPLACEMENT);
    }
    at += s.length;
  }
  return text;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const Scan s = scan(bytes, at);
    if (!s.valid) return false;
    at += s.length;
  }
  return true;
}

}  // namespace preflight
