#include "landblock.h"

#include <gtest/gtest.h>

#include "check.h"

namespace preflight {
namespace {

// Landblock 0x0102 with terrain word i = 0x0100 + i and height i = 200 - i.
std::vector<std::uint8_t> numbered_payload() {
  std::vector<std::uint8_t> payload = {
      0xFF, 0xFF, 0x02, 0x01,  // the record's own id, 0x0102FFFF
      0x78, 0x56, 0x34, 0x12,  // a 32-bit word the scenery does not use
  };
  for (unsigned i = 0; i < 81; ++i) {  // 81 terrain words
    payload.push_back(static_cast<std::uint8_t>(i));
    payload.push_back(0x01);
  }
  for (unsigned i = 0; i < 81; ++i)
    payload.push_back(static_cast<std::uint8_t>(200 - i));  // heights
  payload.push_back(0);                                     // pad
  return payload;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "the last line has no line feed";
  return lines;
}

TEST(Landblock, BakesOneLinePerVertexInGridOrder) {
  const auto payload = numbered_payload();
  ASSERT_EQ(payload.size(), LANDBLOCK_PAYLOAD_SIZE);
  const auto lines = lines_of(scenery_jsonl(decode_landblock(0x0102, payload)));
  ASSERT_EQ(lines.size(), 81u);
  EXPECT_EQ(lines[0], R"({"landblock":"0x0102","x":0,"y":0,"terrain":256,"height":200})");
  EXPECT_EQ(lines[10], R"({"landblock":"0x0102","x":1,"y":1,"terrain":266,"height":190})");
  EXPECT_EQ(lines[80], R"({"landblock":"0x0102","x":8,"y":8,"terrain":336,"height":120})");
  EXPECT_EQ(scenery_file_name(0xA9B4), "0xA9B4.scenery.jsonl");
}

TEST(Landblock, RefusesAPayloadOfTheWrongSizeOrRecord) {
  auto short_payload = numbered_payload();
  short_payload.pop_back();
  auto other_record = numbered_payload();
  other_record[2] = 0x03;
  const struct {
    std::vector<std::uint8_t> payload;
    std::string message;
  } rows[] = {
      {short_payload, "record 0x0102FFFF: payload is 251 bytes, a landblock payload is 252"},
      {{}, "record 0x0102FFFF: payload is 0 bytes, a landblock payload is 252"},
      // Opens with 0x0103FFFF.
      {other_record, "record 0x0102FFFF: payload opens with id 0x0103FFFF"},
  };
  for (const auto& row : rows) {
    try {
      decode_landblock(0x0102, row.payload);
      ADD_FAILURE() << "accepted; expected: " << row.message;
    } catch (const CheckFailure& failure) {
      EXPECT_EQ(failure.what(), row.message);
    }
  }
}

}  // namespace
}  // namespace preflight
