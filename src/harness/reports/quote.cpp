#include "quote.h"

#include "utf8.h"

namespace preflight {

std::string quoted(std::string_view raw) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "\"";
  const std::string text = decode_lossy(raw);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '#':
        // The first '#' of "##[", which a GitHub Actions log that is shown the line
        // reads as a command anywhere in it: a reader decodes the same text.
        out += std::string_view(text).substr(i + 1, 2) == "#[" ? "\\u0023" : "#";
        break;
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
