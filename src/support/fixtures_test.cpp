#include "fixtures.h"

#include <gtest/gtest.h>

#include "archive.h"

namespace preflight {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Fixtures, PayloadsAreExact) {
  Bytes region = {
      0x00, 0x00, 0x00, 0x13,  // id 0x13000000
      0x01, 0x00, 0x00, 0x00,  // 1
      0x00, 0x00, 0x00, 0x00,  // 0
      0x01, 0x00,              // 16-bit 1
      0x58,                    // 'X'
      0x00,                    // 0
  };
  region.resize(1140, 0);  // offsets 16..1139 all zero
  EXPECT_EQ(region_payload(), region);

  Bytes landblock = {0xFF, 0xFF, 0xB4, 0xA9};  // id 0xA9B4FFFF
  landblock.resize(252, 0);                    // flags, terrain, heights, padding
  EXPECT_EQ(landblock_payload(), landblock);

  const std::string modder = "unused-payload-bytes";  // no terminating zero
  EXPECT_EQ(modder_payload(), Bytes(modder.begin(), modder.end()));
}

TEST(Fixtures, ArchivesHaveTheExpectedSizes) {
  // Only the region payload needs a second data block.
  EXPECT_EQ(dat_image({{REGION_ID, region_payload()}}).size(), 5120u);
  EXPECT_EQ(dat_image({{LANDBLOCK_ID, landblock_payload()}}).size(), 4096u);
  EXPECT_EQ(dat_image({{MODDER_ID, modder_payload()}}).size(), 4096u);
  EXPECT_EQ(dat_image({}).size(), 3072u);
}

}  // namespace
}  // namespace preflight
