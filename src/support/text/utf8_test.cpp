/*
 * Runs one table of byte strings, including both sides of the UTF-8 range limits, through
 * decode_lossy and checks is_valid_utf8 against the same rows.
 */
#include "utf8.h"

#include <gtest/gtest.h>

namespace preflight {
namespace {

const std::string FFFD = "\xEF\xBF\xBD";
// U+0080 U+07FF, U+0800 U+FFFF, U+D7FF U+E000 (around the surrogates), U+10000 U+10FFFF.
const std::string VALID_LIMITS =
    "\xC2\x80\xDF\xBF \xE0\xA0\x80\xEF\xBF\xBF \xED\x9F\xBF\xEE\x80\x80 \xF0\x90\x80\x80\xF4\x8F\xBF\xBF";

// The number of replacements shows where decoding resumes. E2 82 before z is a good prefix and
// gives one. E0 80 80 gives three: 80 is below the A0 that E0 needs next, so E0 falls alone and
// each 80 is then a bad byte of its own.
TEST(Utf8, DecodeLossyReplacesEachMaximalInvalidSubpart) {
  // The NUL row passes its length, since a string built from the bare literal would stop at "a".
  const struct {
    const char* name;
    std::string bytes;
    std::string text;
  } rows[] = {
      {"ascii and valid multibyte kept", "ok \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "ok \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"lone continuation byte", "a\x80z", "a" + FFFD + "z"},
      {"bytes that never start a sequence", "\xC0\xC1\xF5\xFF", FFFD + FFFD + FFFD + FFFD},
      {"truncated three-byte sequence is one subpart", "\xE2\x82z", FFFD + "z"},
      {"truncated at the end", "a\xF0\x9F\x98", "a" + FFFD},
      // Each limit of the lead bytes and second bytes, from both sides.
      {"smallest and largest of each length kept", VALID_LIMITS, VALID_LIMITS},
      {"overlong two-byte NUL", "\xC0\x80", FFFD + FFFD},
      {"overlong two-byte, largest", "\xC1\xBF", FFFD + FFFD},
      {"overlong lead then its tail", "\xE0\x80\x80", FFFD + FFFD + FFFD},
      {"overlong three-byte, largest", "\xE0\x9F\xBF", FFFD + FFFD + FFFD},
      {"overlong four-byte", "\xF0\x80\x80\x80", FFFD + FFFD + FFFD + FFFD},
      {"overlong four-byte, largest", "\xF0\x8F\xBF\xBF", FFFD + FFFD + FFFD + FFFD},
      {"surrogate", "\xED\xA0\x80", FFFD + FFFD + FFFD},
      {"last surrogate", "\xED\xBF\xBF", FFFD + FFFD + FFFD},
      {"above U+10FFFF", "\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},
      {"lead byte past F4", "\xF5\x80\x80\x80", FFFD + FFFD + FFFD + FFFD},
      {"bad continuation after a good one", "\xF0\x9F\x41", FFFD + "A"},
      {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(decode_lossy(row.bytes), row.text) << row.name;
    // No separate column is needed: a replacement never equals the invalid bytes it stands for, so
    // text and input match exactly when the input is valid.
    EXPECT_EQ(is_valid_utf8(row.bytes), row.bytes == row.text) << row.name;
  }
}

}  // namespace
}  // namespace preflight
