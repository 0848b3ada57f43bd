#include "dat_reader.h"

#include <algorithm>

#include "record_id.h"

namespace preflight {

namespace {

// The directory node's byte NODE_OFFSET as a file offset: its first 1020 bytes
// follow the first directory block's next_block word, the rest the second's.
std::uint64_t node_to_file(std::uint64_t node_offset) {
  if (node_offset < DAT_BLOCK_DATA) return DAT_DIRECTORY_FIRST + 4 + node_offset;
  return DAT_DIRECTORY_SECOND + 4 + (node_offset - DAT_BLOCK_DATA);
}

// Callers have checked that the four bytes lie inside `bytes`.
std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) |
         static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

std::string num(std::uint64_t n) { return std::to_string(n); }

}  // namespace

DatParse parse_dat(std::span<const std::uint8_t> bytes) {
  // All offset arithmetic is 64-bit: a 32-bit field plus 1024 must not wrap.
  const std::uint64_t length = bytes.size();
  const std::string file_has = "the file has " + num(length) + " bytes";

  if (length < DAT_HEADER_OFFSET + DAT_HEADER_SIZE) {
    return "too short to hold the header: " + file_has + ", the header ends at byte " +
           num(DAT_HEADER_OFFSET + DAT_HEADER_SIZE);
  }
  const std::uint32_t magic = u32_at(bytes, DAT_HEADER_OFFSET);
  if (magic != DAT_MAGIC) {
    return "bad magic " + id_text(magic) + ", expected " + id_text(DAT_MAGIC);
  }
  const std::uint32_t block_size = u32_at(bytes, DAT_HEADER_OFFSET + 4);
  if (block_size != DAT_BLOCK_SIZE) {
    return "block_size is " + num(block_size) + ", expected " + num(DAT_BLOCK_SIZE);
  }
  const std::uint32_t file_size = u32_at(bytes, DAT_HEADER_OFFSET + 8);
  if (file_size != length) {
    return "file_size says " + num(file_size) + " bytes but " + file_has;
  }
  const std::uint32_t directory_offset = u32_at(bytes, DAT_HEADER_OFFSET + 32);
  if (directory_offset != DAT_DIRECTORY_FIRST) {
    return "directory_offset is " + num(directory_offset) + ", expected " +
           num(DAT_DIRECTORY_FIRST);
  }

  struct Link {
    std::uint32_t block;
    std::uint32_t next;
  };
  for (const Link link :
       {Link{DAT_DIRECTORY_FIRST, DAT_DIRECTORY_SECOND}, Link{DAT_DIRECTORY_SECOND, 0}}) {
    if (link.block + std::uint64_t{DAT_BLOCK_SIZE} > length) {
      return "directory block at " + num(link.block) + " lies past the end: " + file_has;
    }
    const std::uint32_t next = u32_at(bytes, link.block);
    if (next != link.next) {
      return "directory chain goes " + num(link.block) + " -> " + num(next) + ", expected " +
             num(link.block) + " -> " + num(link.next);
    }
  }

  const std::uint32_t entry_count = u32_at(bytes, node_to_file(248));
  if (entry_count > DAT_MAX_ENTRIES) {
    return "entry_count is " + num(entry_count) + ", at most " + num(DAT_MAX_ENTRIES) +
           " entries fit the directory";
  }

  // Whole blocks from DAT_DATA_START on; the directory check above guarantees
  // length >= DAT_DATA_START.
  const std::uint64_t data_blocks = (length - DAT_DATA_START) / DAT_BLOCK_SIZE;
  const auto is_data_block = [&](std::uint64_t offset) {
    return offset >= DAT_DATA_START && offset % DAT_BLOCK_SIZE == 0 &&
           offset + DAT_BLOCK_SIZE <= length;
  };

  std::vector<DatRecord> records;
  records.reserve(entry_count);
  std::vector<bool> visited(data_blocks);
  for (std::uint32_t k = 0; k < entry_count; ++k) {
    // Slots are 24 bytes after the 62 leading words and the count; none is split
    // between the two directory blocks.
    const std::uint64_t entry = node_to_file(252 + 24 * std::uint64_t{k});
    DatRecord record;
    record.id = u32_at(bytes, entry + 4);
    const std::uint32_t data_offset = u32_at(bytes, entry + 8);
    record.data_size = u32_at(bytes, entry + 12);
    const std::string where = "entry " + num(k) + " (id " + id_text(record.id) + "): ";

    if (!is_data_block(data_offset)) {
      return where + "data_offset " + num(data_offset) +
             " is not the start of a data block inside the file (" + file_has + ")";
    }
    // An empty payload still takes one block.
    const std::uint64_t needed = std::max<std::uint64_t>(
        1, (std::uint64_t{record.data_size} + DAT_BLOCK_DATA - 1) / DAT_BLOCK_DATA);
    if (needed > data_blocks) {
      return where + "data_size " + num(record.data_size) + " needs " + num(needed) +
             " blocks, the file has " + num(data_blocks) + " data blocks";
    }

    // needed <= data_blocks, so the walk ends; a loop shows up as a revisit first.
    std::fill(visited.begin(), visited.end(), false);
    std::uint64_t block = data_offset;
    std::uint64_t remaining = record.data_size;
    record.chunks.reserve(needed);
    for (std::uint64_t taken = 1;; ++taken) {
      const std::uint64_t index = (block - DAT_DATA_START) / DAT_BLOCK_SIZE;
      if (visited[index]) {
        return where + "payload chain comes back to block " + num(block);
      }
      visited[index] = true;
      const std::uint64_t chunk = std::min<std::uint64_t>(remaining, DAT_BLOCK_DATA);
      record.chunks.push_back(bytes.subspan(block + 4, chunk));
      remaining -= chunk;
      const std::uint32_t next = u32_at(bytes, block);
      if (taken == needed) {
        // The block that completes data_size must also end the chain: blocks beyond it
        // would belong to this record and to no byte of it.
        if (next != 0) {
          return where + "payload chain goes on " + num(block) + " -> " + num(next) + " after " +
                 num(taken) + " blocks, data_size " + num(record.data_size) + " needs " +
                 num(needed);
        }
        break;
      }
      if (next == 0) {
        return where + "payload chain ends after " + num(taken) + " blocks, data_size " +
               num(record.data_size) + " needs " + num(needed);
      }
      if (!is_data_block(next)) {
        return where + "payload chain goes " + num(block) + " -> " + num(next) +
               ", which is not the start of a data block inside the file (" + file_has + ")";
      }
      block = next;
    }
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<std::uint8_t> payload_of(const DatRecord& record) {
  std::vector<std::uint8_t> payload;
  payload.reserve(record.data_size);
  for (const auto chunk : record.chunks) payload.insert(payload.end(), chunk.begin(), chunk.end());
  return payload;
}

}  // namespace preflight
