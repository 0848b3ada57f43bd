/*
 * Spells arguments for bash by trying three forms from the least quoting to the most, and builds a
 * command line from words spelled that way.
 */
#include "shell_word.h"

#include <algorithm>

namespace preflight {

namespace {

bool plain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_@%+=:,./-").find(static_cast<char>(c)) != std::string_view::npos;
}

bool printable_ascii(unsigned char c) { return c >= 0x20 && c < 0x7F; }

}  // namespace

std::string shell_word(std::string_view arg) {
  const auto bytes = [&](auto test) {
    return std::all_of(arg.begin(), arg.end(),
                       [&](char c) { return test(static_cast<unsigned char>(c)); });
  };
  // all_of is true for an empty range, so without the emptiness test "" would return nothing and
  // vanish from a command line; instead it falls through and becomes ''.
  if (!arg.empty() && bytes(plain)) return std::string(arg);
  if (bytes(printable_ascii)) {
    std::string word = "'";
    // Nothing can be escaped inside single quotes, so each ' closes the string, adds \' outside it
    // and reopens it.
    for (const char c : arg) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string word = "$'";
  for (const char c : arg) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '\'') {
      word += '\\';
      word += c;
    } else if (printable_ascii(byte)) {
      word += c;
    } else {
      // Always two digits: \xHH reads at most two, so a following digit stays itself.
      word += "\\x";
      word += HEX[byte >> 4];
      word += HEX[byte & 0x0F];
    }
  }
  return word + "'";
}

std::string shell_command(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) {
    // An empty `line` means no word was added yet, because shell_word gives at least two quotes
    // even for "".
    if (!line.empty()) line += ' ';
    line += shell_word(word);
  }
  return line;
}

}  // namespace preflight
