/*
 * Feeds a short table of valid and broken byte strings to decode_lossy, and expects is_valid_utf8
 * to accept just the rows that come back unchanged.
 */
#include "utf8.h"

#include <gtest/gtest.h>

namespace preflight {
namespace {

const std::string FFFD = "\xEF\xBF\xBD";

// After F0 9F the byte 41 cannot continue the sequence, so the two bytes become one U+FFFD and 41
// is read afresh as A.
TEST(Utf8, DecodeLossyReplacesEachMaximalInvalidSubpart) {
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
      {"overlong lead then its tail", "\xE0\x80\x80", FFFD + FFFD + FFFD},
      {"surrogate", "\xED\xA0\x80", FFFD + FFFD + FFFD},
      {"above U+10FFFF", "\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},
      {"bad continuation after a good one", "\xF0\x9F\x41", FFFD + "A"},
      {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& row : rows) {
    // The name tells which row failed, as every row reports the same source line.
    EXPECT_EQ(decode_lossy(row.bytes), row.text) << row.name;
    EXPECT_EQ(is_valid_utf8(row.bytes), row.bytes == row.text) << row.name;
  }
}

}  // namespace
}  // namespace preflight
