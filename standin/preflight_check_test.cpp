#include "preflight_check.h"

#include <gtest/gtest.h>

namespace preflight {
namespace {

Archive with_ids(std::string_view name, const std::vector<std::uint32_t>& ids) {
  std::vector<DatRecord> records;
  for (const std::uint32_t id : ids) records.push_back({id, 0, {}});
  return Archive(std::string(name), {}, std::move(records));
}

TEST(PreflightCheck, RefusesModderIdsExceptInTheCellArchive) {
  EXPECT_TRUE(refuses(PORTAL_ARCHIVE, 0x01FF0001));
  EXPECT_TRUE(refuses(LOCAL_ARCHIVE, 0x01FF0001));
  EXPECT_FALSE(refuses(CELL_ARCHIVE, 0x01FF0001));
  EXPECT_FALSE(refuses(PORTAL_ARCHIVE, 0x13000000));
}

TEST(PreflightCheck, ReportsEveryRefusedRecordInOrder) {
  std::vector<Archive> archives;
  archives.push_back(with_ids(PORTAL_ARCHIVE, {0x13000000, 0x01FF0001, 0x0AFF0B0C}));
  archives.push_back(with_ids(CELL_ARCHIVE, {0xA9B4FFFF, 0x00FF0000}));
  archives.push_back(with_ids(LOCAL_ARCHIVE, {0x00FF0000}));

  std::vector<std::string> lines;
  for (const Refusal& refusal : preflight_refusals(archives))
    lines.push_back(refusal_line(refusal));
  const std::vector<std::string> expected = {
      "client_portal.dat: record 0x01FF0001 is modder-allocated (bits 16 to 23 all set)",
      "client_portal.dat: record 0x0AFF0B0C is modder-allocated (bits 16 to 23 all set)",
      "client_local_English.dat: record 0x00FF0000 is modder-allocated (bits 16 to 23 all set)",
  };
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace preflight
