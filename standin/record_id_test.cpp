#include "record_id.h"

#include <gtest/gtest.h>

namespace preflight {
namespace {

TEST(RecordId, WritesEightUpperCaseDigitsWithLeadingZeros) {
  EXPECT_EQ(id_text(0x01FF0001), "0x01FF0001");
  EXPECT_EQ(id_text(0xA9B4FFFF), "0xA9B4FFFF");
  EXPECT_EQ(id_text(0), "0x00000000");
  EXPECT_EQ(landblock_text(0xA9B4), "0xA9B4");
  EXPECT_EQ(landblock_text(0x000F), "0x000F");
  EXPECT_EQ(landblock_record_id(0xA9B4), 0xA9B4FFFFu);
}

TEST(RecordId, ModderAllocatedMeansBitsSixteenToTwentyThreeAllSet) {
  const struct {
    std::uint32_t id;
    bool modder;
  } rows[] = {
      {0x01FF0001, true},   // the planted record
      {0x00FF0000, true},   // nothing but those eight bits
      {0xFFFFFFFF, true},   // every bit
      {0x13000000, false},  // the region record
      {0xA9B4FFFF, false},  // a landblock record: the ones are in bits 0 to 15
      {0x01FE0001, false},  // bit 16 clear
      {0x017F0001, false},  // bit 23 clear
      {0xFF00FFFF, false},  // ones everywhere else
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_modder_allocated(row.id), row.modder) << id_text(row.id);
  }
}

}  // namespace
}  // namespace preflight
