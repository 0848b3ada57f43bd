#include "quote.h"

#include "utf8.h"

namespace preflight {

std::string quoted(std::string_view raw) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : decode_lossy(raw)) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\u00";
          out += HEX[byte >> 4];
          out += HEX[byte & 0xf];
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace preflight
