#include "dat_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive.h"

namespace preflight {
namespace {

struct Word {
  std::uint32_t offset;
  std::uint32_t value;
};

// A 4096-byte archive holding one record with a 20-byte payload, field by field;
// every byte not named here is zero.
const std::vector<Word> ONE_RECORD = {
    {320, 0x00005442},   // header: magic, bytes 42 54 00 00
    {324, 1024},         // header: block_size
    {328, 4096},         // header: file_size, header + two directory blocks + one data block
    {332, 1},            // header: fixed word
    {352, 1024},         // header: directory_offset
    {1024, 2048},        // first directory block: next_block
    {1276, 1},           // directory node offset 248: entry_count
    {1284, 0x01FF0001},  // entry 0: id
    {1288, 3072},        // entry 0: data_offset
    {1292, 20},          // entry 0: data_size
    {2048, 0},           // second directory block: next_block, end of the chain
    {3072, 0},           // data block: next_block, end of the chain
};
constexpr std::string_view ONE_RECORD_PAYLOAD = "unused-payload-bytes";  // at 3076

void put(std::vector<std::uint8_t>& image, Word word) {
  for (int i = 0; i < 4; ++i)
    image.at(word.offset + i) = static_cast<std::uint8_t>(word.value >> 8 * i);
}

// ONE_RECORD with `patches` laid over it, cut or padded with zeros to `length`.
std::vector<std::uint8_t> one_record(const std::vector<Word>& patches = {},
                                     std::size_t length = 4096) {
  std::vector<std::uint8_t> image(std::max<std::size_t>(length, 4096));
  for (const Word word : ONE_RECORD) put(image, word);
  for (std::size_t i = 0; i < ONE_RECORD_PAYLOAD.size(); ++i)
    image[3076 + i] = ONE_RECORD_PAYLOAD[i];
  for (const Word word : patches) put(image, word);
  image.resize(length);
  return image;
}

std::vector<DatRecord> records_of(const std::vector<std::uint8_t>& bytes) {
  DatParse parsed = parse_dat(bytes);
  if (const auto* error = std::get_if<std::string>(&parsed)) {
    ADD_FAILURE() << "refused: " << *error;
    return {};
  }
  return std::get<std::vector<DatRecord>>(parsed);
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(DatReader, ReadsTheRecordOfAHandBuiltArchive) {
  const auto bytes = one_record();
  const auto records = records_of(bytes);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, 0x01FF0001u);
  EXPECT_EQ(records[0].data_size, 20u);
  EXPECT_EQ(payload_of(records[0]), bytes_of(ONE_RECORD_PAYLOAD));
}

TEST(DatReader, ReadsAnArchiveWithoutRecords) {
  const auto bytes = one_record({{328, 3072}, {1276, 0}}, 3072);
  EXPECT_TRUE(records_of(bytes).empty());
}

TEST(DatReader, ReadsEntriesFromBothDirectoryBlocks) {
  // Slots 0 to 31 lie in the first directory block (slot 31 at file offset 2024),
  // slot 32 opens the second one at 2052; 61 fills every slot, the last at 2724.
  // Each entry has an empty payload.
  for (const std::uint32_t count : {33u, DAT_MAX_ENTRIES}) {
    SCOPED_TRACE(count);
    auto bytes = one_record({{1276, count}});
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint32_t slot = k < 32 ? 1280 + 24 * k : 2052 + 24 * (k - 32);
      put(bytes, {slot + 4, 0x0A000000 + k});  // id
      put(bytes, {slot + 8, 3072});            // data_offset
      put(bytes, {slot + 12, 0});              // data_size
    }
    const auto records = records_of(bytes);
    ASSERT_EQ(records.size(), count);
    for (std::uint32_t k = 0; k < count; ++k) {
      EXPECT_EQ(records[k].id, 0x0A000000 + k) << "entry " << k;
      EXPECT_TRUE(payload_of(records[k]).empty()) << "entry " << k;
    }
  }
}

TEST(DatReader, FollowsTheChainRatherThanTheFileOrder) {
  // 2500 bytes over three blocks chained 3072 -> 5120 -> 4096.
  auto bytes = one_record({{328, 6144}, {1292, 2500}, {3072, 5120}, {5120, 4096}, {4096, 0}}, 6144);
  std::vector<std::uint8_t> expected;
  for (const std::uint32_t block : {3072u, 5120u, 4096u}) {
    const std::size_t take = std::min<std::size_t>(1020, 2500 - expected.size());
    for (std::size_t i = 0; i < take; ++i) {
      const auto value = static_cast<std::uint8_t>(block / 1024 + i);
      bytes[block + 4 + i] = value;
      expected.push_back(value);
    }
  }
  const auto records = records_of(bytes);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(payload_of(records[0]), expected);
}

struct Malformed {
  std::vector<Word> patches;
  std::size_t length;
  std::string message;
};

// Each row breaks one check of the reader; the message must name what is wrong.
const Malformed MALFORMED[] = {
    // Cut inside the header.
    {{}, 399, "too short to hold the header: the file has 399 bytes, the header ends at byte 400"},
    // Empty file.
    {{}, 0, "too short to hold the header: the file has 0 bytes"},
    {{{320, 0x00005443}}, 4096, "bad magic 0x00005443, expected 0x00005442"},
    {{{324, 512}}, 4096, "block_size is 512, expected 1024"},
    // Truncated at a block boundary: the header still says 4096.
    {{}, 3072, "file_size says 4096 bytes but the file has 3072 bytes"},
    // One byte appended.
    {{}, 4097, "file_size says 4096 bytes but the file has 4097 bytes"},
    {{{352, 2048}}, 4096, "directory_offset is 2048, expected 1024"},
    // file_size agrees, but there is no room for the first directory block.
    {{{328, 1024}}, 1024, "directory block at 1024 lies past the end: the file has 1024 bytes"},
    // ... nor for the second.
    {{{328, 2048}}, 2048, "directory block at 2048 lies past the end: the file has 2048 bytes"},
    {{{1024, 0}}, 4096, "directory chain goes 1024 -> 0, expected 1024 -> 2048"},
    // The second directory block points back at the first.
    {{{2048, 1024}}, 4096, "directory chain goes 2048 -> 1024, expected 2048 -> 0"},
    {{{1276, 62}}, 4096, "entry_count is 62, at most 61 entries fit the directory"},
    {{{1276, 0xFFFFFFFF}}, 4096, "entry_count is 4294967295, at most 61"},
    // Past the last block.
    {{{1288, 4096}},
     4096,
     "entry 0 (id 0x01FF0001): data_offset 4096 is not the start of a data block inside the "
     "file (the file has 4096 bytes)"},
    // Inside a block, not at its start.
    {{{1288, 3073}}, 4096, "entry 0 (id 0x01FF0001): data_offset 3073 is not the start"},
    // ... in a file long enough that the block it would start still fits.
    {{{328, 5120}, {1288, 3073}}, 5120, "entry 0 (id 0x01FF0001): data_offset 3073 is not the start"},
    // The first directory block is no data block.
    {{{1288, 1024}}, 4096, "entry 0 (id 0x01FF0001): data_offset 1024 is not the start"},
    {{{1288, 0}}, 4096, "entry 0 (id 0x01FF0001): data_offset 0 is not the start"},
    // Plus one block this wraps to 0 in 32 bits.
    {{{1288, 0xFFFFFC00}}, 4096, "entry 0 (id 0x01FF0001): data_offset 4294966272 is not"},
    // 4 GiB of payload in a 4 KiB file.
    {{{1292, 0xFFFFFFFF}},
     4096,
     "entry 0 (id 0x01FF0001): data_size 4294967295 needs 4210753 blocks, the file has 1 data "
     "blocks"},
    {{{1292, 1021}},
     4096,
     "entry 0 (id 0x01FF0001): data_size 1021 needs 2 blocks, the file has 1"},
    // Room for two blocks, but the chain stops after one.
    {{{328, 5120}, {1292, 1021}},
     5120,
     "entry 0 (id 0x01FF0001): payload chain ends after 1 blocks, data_size 1021 needs 2"},
    // Next block past the end.
    {{{328, 5120}, {1292, 1021}, {3072, 8192}},
     5120,
     "entry 0 (id 0x01FF0001): payload chain goes 3072 -> 8192, which is not the start of a "
     "data block inside the file (the file has 5120 bytes)"},
    // Next block not on a block boundary.
    {{{328, 5120}, {1292, 1021}, {3072, 4100}}, 5120, "payload chain goes 3072 -> 4100, which"},
    // ... though the block it would start lies inside the file.
    {{{328, 6144}, {1292, 1021}, {3072, 4100}}, 6144, "payload chain goes 3072 -> 4100, which"},
    // Next block is a directory block.
    {{{328, 5120}, {1292, 1021}, {3072, 2048}}, 5120, "payload chain goes 3072 -> 2048, which"},
    // The one block data_size needs points on to another instead of ending the chain.
    {{{328, 5120}, {3072, 4096}},
     5120,
     "entry 0 (id 0x01FF0001): payload chain goes on 3072 -> 4096 after 1 blocks, data_size 20 "
     "needs 1"},
    // ... even to itself, and for an empty payload.
    {{{1292, 0}, {3072, 3072}}, 4096, "payload chain goes on 3072 -> 3072 after 1 blocks, data_size 0"},
    // The last of two needed blocks points on to a third.
    {{{328, 6144}, {1292, 1021}, {3072, 4096}, {4096, 5120}},
     6144,
     "entry 0 (id 0x01FF0001): payload chain goes on 4096 -> 5120 after 2 blocks"},
    // A block that points at itself.
    {{{328, 5120}, {1292, 1021}, {3072, 3072}},
     5120,
     "entry 0 (id 0x01FF0001): payload chain comes back to block 3072"},
    // A two-block loop, 3072 -> 4096 -> 3072, under a payload that needs three.
    {{{328, 6144}, {1292, 3000}, {3072, 4096}, {4096, 3072}},
     6144,
     "entry 0 (id 0x01FF0001): payload chain comes back to block 3072"},
    // A good entry 0 does not excuse a bad entry 1 (all zero: data_offset 0).
    {{{1276, 2}}, 4096, "entry 1 (id 0x00000000): data_offset 0 is not the start"},
};

TEST(DatReader, RefusesEveryMalformedArchiveWithWhatIsWrong) {
  for (const Malformed& row : MALFORMED) {
    const auto bytes = one_record(row.patches, row.length);
    const DatParse parsed = parse_dat(bytes);
    const auto* error = std::get_if<std::string>(&parsed);
    if (error == nullptr) {
      ADD_FAILURE() << "accepted; expected: " << row.message;
      continue;
    }
    EXPECT_NE(error->find(row.message), std::string::npos)
        << "expected: " << row.message << "\n     got: " << *error;
  }
}

TEST(DatReader, ReadsBackWhatTheSuitesWriterWrote) {
  // Around the block boundaries: one block holds 1020 payload bytes.
  for (const std::size_t length : {0, 1, 1019, 1020, 1021, 2040, 2041, 3060, 3061}) {
    ArchiveRecord record{0xA9B4FFFF, std::vector<std::uint8_t>(length)};
    for (std::size_t i = 0; i < length; ++i)
      record.payload[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    // The writer keeps only the first record; the second must not show up.
    const auto image = dat_image({record, ArchiveRecord{0x01FF0001, {1, 2, 3}}});
    const auto records = records_of(image);
    ASSERT_EQ(records.size(), 1u) << "payload length " << length;
    EXPECT_EQ(records[0].id, record.id) << "payload length " << length;
    EXPECT_EQ(payload_of(records[0]), record.payload) << "payload length " << length;
  }
  EXPECT_TRUE(records_of(dat_image({})).empty());
}

}  // namespace
}  // namespace preflight
