/*
 * Holds the result of parse_dat against rules that apply to any input, well formed or not.
 * parse_dat_violation runs check on the bytes as given and, when that finds nothing, on a copy
 * patched by with_valid_header; the first broken rule comes back as text that begins with which of
 * the two passes found it. The chunks are expected to be views into the input, so check turns
 * their addresses back into offsets and compares them with the block links in the raw bytes.
 */
#include "parse_dat_oracle.h"

#include <set>

#include "dat_reader.h"

namespace preflight {

namespace {

// Little-endian, with no bounds check of its own: check calls it only for the four bytes before a
// chunk already found to start inside the input.
std::uint32_t get_u32(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(bytes[offset + i]) << (8 * i);
  return value;
}

// Leaves the bytes alone when the four do not all fit, so short inputs keep their length and are
// only partly patched.
void put_u32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
  if (offset + 4 > bytes.size()) return;
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::optional<std::string> check(std::span<const std::uint8_t> bytes, const std::string& which) {
  const DatParse parsed = parse_dat(bytes);
  if (const auto* error = std::get_if<std::string>(&parsed)) {
    if (error->empty()) return which + ": empty error";
    if (error->find('\n') != std::string::npos) return which + ": error of several lines: " + *error;
    return std::nullopt;
  }
  const auto& records = std::get<std::vector<DatRecord>>(parsed);
  if (records.size() > DAT_MAX_ENTRIES) return which + ": " + std::to_string(records.size()) + " records";
  // As plain numbers: a chunk that points elsewhere is no part of the input's array.
  const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
  const auto end = begin + bytes.size();
  for (std::size_t k = 0; k < records.size(); ++k) {
    const DatRecord& record = records[k];
    const std::string where = which + ": record " + std::to_string(k) + ": ";
    // An empty record still owns one block. Otherwise the division rounds up: DAT_BLOCK_DATA bytes
    // need one block, one byte more needs two. The sum is made in 64 bits because a data_size near
    // the 32-bit limit would wrap.
    const std::uint64_t blocks =
        record.data_size == 0 ? 1 : (std::uint64_t{record.data_size} + DAT_BLOCK_DATA - 1) / DAT_BLOCK_DATA;
    if (record.chunks.size() != blocks) {
      return where + std::to_string(record.chunks.size()) + " chunks for data_size " +
             std::to_string(record.data_size);
    }
    std::uint64_t total = 0;
    std::set<std::uint64_t> taken;
    for (const auto chunk : record.chunks) {
      const auto at = reinterpret_cast<std::uintptr_t>(chunk.data());
      // The order matters: end - at cannot wrap once at is known not to exceed end, whereas at +
      // size could.
      if (at < begin || at > end || chunk.size() > end - at) return where + "a chunk lies outside the input";
      const std::uint64_t offset = at - begin;
      // Content starts four bytes into a block, after its next_block link, hence the remainder of
      // 4.
      if (offset < DAT_DATA_START + 4 || offset % DAT_BLOCK_SIZE != 4 || chunk.size() > DAT_BLOCK_DATA) {
        return where + "a chunk at " + std::to_string(offset) + " is not a data block's content";
      }
      if (!taken.insert(offset).second) return where + "block at " + std::to_string(offset - 4) + " used twice";
      total += chunk.size();
    }
    // The chain the chunks came from: each block's next_block names the following
    // chunk's block, and the last one's ends the chain.
    for (std::size_t i = 0; i < record.chunks.size(); ++i) {
      const std::uint64_t block = reinterpret_cast<std::uintptr_t>(record.chunks[i].data()) - begin - 4;
      // An expected link of 0 marks the end of the chain.
      const std::uint64_t expected =
          i + 1 < record.chunks.size() ? reinterpret_cast<std::uintptr_t>(record.chunks[i + 1].data()) - begin - 4 : 0;
      if (get_u32(bytes, block) != expected) {
        return where + "block at " + std::to_string(block) + " goes on to " + std::to_string(get_u32(bytes, block)) +
               ", not to " + std::to_string(expected);
      }
    }
    if (total != record.data_size) {
      return where + std::to_string(total) + " bytes for data_size " + std::to_string(record.data_size);
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::uint8_t> with_valid_header(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> fixed(bytes.begin(), bytes.end());
  put_u32(fixed, DAT_HEADER_OFFSET, DAT_MAGIC);
  put_u32(fixed, DAT_HEADER_OFFSET + 4, DAT_BLOCK_SIZE);
  // The copy's real length, so an input that a mutation cut or grew still agrees with its header.
  put_u32(fixed, DAT_HEADER_OFFSET + 8, static_cast<std::uint32_t>(fixed.size()));
  put_u32(fixed, DAT_HEADER_OFFSET + 32, DAT_DIRECTORY_FIRST);
  // A directory of two blocks: the first links to the second, whose 0 ends the chain.
  put_u32(fixed, DAT_DIRECTORY_FIRST, DAT_DIRECTORY_SECOND);
  put_u32(fixed, DAT_DIRECTORY_SECOND, 0);
  return fixed;
}

std::optional<std::string> parse_dat_violation(std::span<const std::uint8_t> bytes) {
  if (auto broken = check(bytes, "as given")) return broken;
  // A named copy, since the parsed chunks point into it until check returns.
  const std::vector<std::uint8_t> fixed = with_valid_header(bytes);
  return check(fixed, "with a valid header");
}

}  // namespace preflight
