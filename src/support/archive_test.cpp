/*
 * Checks the archive writer at three levels: the in-memory image, the length arithmetic and the
 * file on disk. The image tests compare against literal offsets and little-endian bytes rather
 * than the writer's constants, so a changed layout cannot pass by changing both sides. The file
 * tests then take dat_image as the reference and look at what write_dat adds: replacing old
 * content, refusing links, and the step named in each failure message.
 */
#include "archive.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "check.h"
#include "fixtures.h"
#include "test_support.h"

namespace preflight {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bytes the image must hold at `offset`; every byte outside the runs is zero.
struct Span {
  std::size_t offset;
  Bytes bytes;
};

// Parentheses matter here: braces would build a two-byte list out of count and value.
Bytes filled(std::size_t count, std::uint8_t value) { return Bytes(count, value); }

// The runs every archive has, given its file_size bytes.
std::vector<Span> header_spans(Bytes file_size) {
  return {
      {320, {0x42, 0x54, 0x00, 0x00}},  // magic
      {324, {0x00, 0x04, 0x00, 0x00}},  // block_size 1024
      {328, std::move(file_size)},      // file_size
      {332, {0x01, 0x00, 0x00, 0x00}},  // fixed word 1
      {352, {0x00, 0x04, 0x00, 0x00}},  // directory_offset 1024
      {1024, {0x00, 0x08, 0x00, 0x00}}, // next_block of the first directory block: 2048
  };
}

// Takes `runs` by value, so the shared header runs can be extended per case. Runs are later copied
// in order, so an added run would win where it overlapped an earlier one.
std::vector<Span> with(std::vector<Span> runs, const std::vector<Span>& more) {
  runs.insert(runs.end(), more.begin(), more.end());
  return runs;
}

// The first directory block's content starts at 1028 and 62 zero words (248 bytes) precede
// entry_count, giving 1028 + 248 = 1276. Slot 0 follows at 1280; its first word is zero, so the id
// is at 1284.
const Span ONE_ENTRY = {1276, {0x01, 0x00, 0x00, 0x00}};  // entry_count 1
const Span DATA_AT_3072 = {1288, {0x00, 0x0C, 0x00, 0x00}};  // data_offset 3072

struct LayoutCase {
  const char* name;
  std::vector<ArchiveRecord> records;
  // Every run must end within this length, since the copy into the expected image is unchecked.
  std::size_t length;
  std::vector<Span> runs;
};

// Payload sizes sit on both sides of a 1020-byte boundary: 1020 and 2040 must not gain an empty
// trailing block, while 1021 and 2041 must gain one and a link to it. For 2041 that is three
// blocks, 3072 + 3 * 1024 = 6144.
std::vector<LayoutCase> layout_cases() {
  return {
      {"empty list", {}, 3072, header_spans({0x00, 0x0C, 0x00, 0x00})},
      {"empty payload", {{0x12345678, {}}}, 4096,
       with(header_spans({0x00, 0x10, 0x00, 0x00}),
            {ONE_ENTRY, {1284, {0x78, 0x56, 0x34, 0x12}}, DATA_AT_3072})},  // data_size 0
      {"modder record", {{MODDER_ID, modder_payload()}}, 4096,
       with(header_spans({0x00, 0x10, 0x00, 0x00}),
            {ONE_ENTRY,
             {1284, {0x01, 0x00, 0xFF, 0x01}},  // id
             DATA_AT_3072,
             {1292, {0x14, 0x00, 0x00, 0x00}},  // data_size 20
             {3076, modder_payload()}})},       // next_block 0 at 3072, zero after 3096
      {"one full block", {{7, filled(1020, 0xAB)}}, 4096,
       with(header_spans({0x00, 0x10, 0x00, 0x00}),
            {ONE_ENTRY, {1284, {0x07, 0, 0, 0}}, DATA_AT_3072,
             {1292, {0xFC, 0x03, 0x00, 0x00}},  // data_size 1020
             {3076, filled(1020, 0xAB)}})},
      {"one byte into a second block", {{7, filled(1021, 0xAB)}}, 5120,
       with(header_spans({0x00, 0x14, 0x00, 0x00}),
            {ONE_ENTRY, {1284, {0x07, 0, 0, 0}}, DATA_AT_3072,
             {1292, {0xFD, 0x03, 0x00, 0x00}},  // data_size 1021
             {3072, {0x00, 0x10, 0x00, 0x00}},  // next_block 4096
             {3076, filled(1020, 0xAB)},
             {4100, {0xAB}}})},                 // next_block 0 at 4096
      {"two full blocks", {{7, filled(2040, 0xAB)}}, 5120,
       with(header_spans({0x00, 0x14, 0x00, 0x00}),
            {ONE_ENTRY, {1284, {0x07, 0, 0, 0}}, DATA_AT_3072,
             {1292, {0xF8, 0x07, 0x00, 0x00}},  // data_size 2040
             {3072, {0x00, 0x10, 0x00, 0x00}},  // next_block 4096
             {3076, filled(1020, 0xAB)},
             {4100, filled(1020, 0xAB)}})},
      {"one byte into a third block", {{7, filled(2041, 0xAB)}}, 6144,
       with(header_spans({0x00, 0x18, 0x00, 0x00}),
            {ONE_ENTRY, {1284, {0x07, 0, 0, 0}}, DATA_AT_3072,
             {1292, {0xF9, 0x07, 0x00, 0x00}},  // data_size 2041
             {3072, {0x00, 0x10, 0x00, 0x00}},  // next_block 4096
             {3076, filled(1020, 0xAB)},
             {4096, {0x00, 0x14, 0x00, 0x00}},  // next_block 5120
             {4100, filled(1020, 0xAB)},
             {5124, {0xAB}}})},
      {"landblock id stored unchanged", {{LANDBLOCK_ID, {}}}, 4096,
       with(header_spans({0x00, 0x10, 0x00, 0x00}),
            {ONE_ENTRY, {1284, {0xFF, 0xFF, 0xB4, 0xA9}}, DATA_AT_3072})},
      {"only the first of two records", {{MODDER_ID, modder_payload()}, {0xDEADBEEF, filled(3000, 0xCD)}},
       4096,
       with(header_spans({0x00, 0x10, 0x00, 0x00}),
            {ONE_ENTRY, {1284, {0x01, 0x00, 0xFF, 0x01}}, DATA_AT_3072,
             {1292, {0x14, 0x00, 0x00, 0x00}}, {3076, modder_payload()}})},
  };
}

TEST(DatImage, MatchesTheLayoutByteForByte) {
  for (const LayoutCase& c : layout_cases()) {
    SCOPED_TRACE(c.name);
    const Bytes image = dat_image(c.records);
    // Must stop the test on a mismatch, because the loop below indexes both buffers up to
    // c.length.
    ASSERT_EQ(image.size(), c.length);
    // Starting from zeros makes each byte outside the runs an expectation too, so a stray write or
    // unfilled padding is caught.
    Bytes expected(c.length, 0);
    for (const Span& run : c.runs) std::copy(run.bytes.begin(), run.bytes.end(), expected.begin() + static_cast<std::ptrdiff_t>(run.offset));
    for (std::size_t i = 0; i < c.length; ++i) {
      ASSERT_EQ(image[i], expected[i]) << "at offset " << i;
    }
  }
}

// Works on sizes alone, so the limit is tested without allocating gigabytes. MAX_PAYLOAD fills
// 4194300 blocks exactly; one more byte needs another 1024, which would bring the length to 2^32.
TEST(DatLength, FollowsTheBlockCountUpToTheLargestPayload) {
  const struct {
    std::uint64_t payload;
    std::optional<std::uint32_t> length;
  } rows[] = {
      {0, 4096},
      {1020, 4096},
      {1021, 5120},
      {3060, 6144},
      {3061, 7168},
      {MAX_PAYLOAD, 0xFFFFFC00},  // the last length a 32-bit file_size holds
      {MAX_PAYLOAD + 1, std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(dat_length(row.payload), row.length) << row.payload;
}

Bytes read(const std::filesystem::path& p) {
  const std::string text = read_text(p);
  return {text.begin(), text.end()};
}

TEST(WriteDat, WritesTheImageAndReplacesALongerFile) {
  const TestDir dir;
  const auto path = dir.path / "client_portal.dat";
  // The temporary stream closes at the end of this statement, so the 10000 bytes are on file
  // before write_dat runs. The new image is 4096 bytes; without truncation the old tail would
  // remain and the comparison would fail.
  std::ofstream(path) << std::string(10000, 'x');
  const std::vector<ArchiveRecord> records = {{MODDER_ID, modder_payload()}};
  write_dat(path, records);
  EXPECT_EQ(read(path), dat_image(records));
}

TEST(WriteDat, MissingParentFailsWithCreateDat) {
  const TestDir dir;
  const auto path = dir.path / "no-such-dir" / "client_portal.dat";
  const std::string message = failure_of([&] { write_dat(path, {}); });
  EXPECT_EQ(message, "create dat: open " + path.string() +
                         ": No such file or directory (os error 2, ENOENT)");
  // The failed write must not have created the missing directory either.
  EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
}

// The link is the last path component, so O_NOFOLLOW makes open fail with ELOOP.
TEST(WriteDat, RefusesToWriteThroughAPlantedLink) {
  const TestDir dir;
  const auto victim = dir.write("victim", "keep me");
  std::filesystem::create_symlink(victim, dir.path / "client_portal.dat");
  const std::string message = failure_of([&] { write_dat(dir.path / "client_portal.dat", {}); });
  EXPECT_EQ(message.rfind("create dat: open ", 0), 0u) << message;
  EXPECT_NE(message.find("ELOOP"), std::string::npos) << message;
  // Checked besides the error, since opening through the link with O_TRUNC would already have
  // emptied the target.
  EXPECT_EQ(read(victim), Bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
}

TEST(WriteDat, AFailedWriteNamesWriteDat) {
  // Every write to /dev/full fails with ENOSPC.
  const std::string message = failure_of([&] { write_dat("/dev/full", {}); });
  // The open succeeds on this device, so the message must name the write step and not "create
  // dat".
  EXPECT_EQ(message, "write dat: write /dev/full: No space left on device (os error 28, ENOSPC)");
}

}  // namespace
}  // namespace preflight
