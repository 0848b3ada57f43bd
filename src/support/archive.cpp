#include "archive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "check.h"
#include "unique_fd.h"
#include "utf8.h"

namespace preflight {

// Archive layout. Every integer is an unsigned 32-bit little-endian word; every
// byte not named here is zero. The file is a sequence of BLOCK_SIZE blocks; a
// chained block starts with `next_block`, the absolute offset of the next block of
// its chain, 0 ending the chain.
//
//   offset  length      content
//   0       320         zero
//   320     80          header: magic 0x00005442 ("BT\0\0"), block_size 1024,
//                       file_size, the word 1, 16 zero bytes,
//                       directory_offset 1024, 44 zero bytes
//   400     624         zero
//   1024    4           next_block 2048
//   1028    1020        directory node bytes 0..1019
//   2048    4           next_block 0
//   2052    696         directory node bytes 1020..1715
//   2748    324         zero
//   3072    1024 * n    the record's payload chain (absent for an empty list)
//
// Directory node (NODE_SIZE bytes): 62 zero words, entry_count (0 or 1), then
// 61 entry slots of 24 bytes; slot k at node offset 252 + 24k, so slots 0..31 sit
// in the first directory block and 32..60 in the second, none split. An entry is
// six words: 0, id, data_offset (DATA_START), data_size (payload length), 0, 0.
//
// Payload chain: n = max(1, ceil(L / 1020)) consecutive blocks from DATA_START;
// each holds next_block (the following block's offset, 0 in the last) and up to
// BLOCK_DATA_SIZE payload bytes. An empty payload still takes one all-zero block;
// a payload that fills its last block exactly gets no further empty block.

namespace {

constexpr std::uint32_t MAGIC = 0x00005442;
constexpr std::uint32_t HEADER_OFFSET = 320;
constexpr std::uint32_t DIRECTORY_OFFSET = 1024;
constexpr std::uint32_t SECOND_DIRECTORY_BLOCK = 2048;
// Words before entry_count in the directory node.
constexpr std::uint32_t NODE_LEADING_WORDS = 62;
constexpr std::uint32_t ENTRY_WORDS = 6;

void put_u32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  std::uint8_t bytes[4];
  put_u32(bytes, value);
  out.insert(out.end(), bytes, bytes + 4);
}

std::vector<std::uint8_t> directory_node(const ArchiveRecord* record) {
  std::vector<std::uint8_t> node;
  node.reserve(NODE_SIZE);
  node.resize(std::size_t{NODE_LEADING_WORDS} * 4, 0);
  append_u32(node, record != nullptr ? 1 : 0);
  if (record != nullptr) {
    const std::uint32_t words[ENTRY_WORDS] = {
        0, record->id, DATA_START, static_cast<std::uint32_t>(record->payload.size()), 0, 0};
    for (std::uint32_t word : words) append_u32(node, word);
  }
  node.resize(NODE_SIZE, 0);
  return node;
}

// Retries EINTR; a zero-byte write would loop for ever, so it is an error too.
void write_all(int fd, const std::vector<std::uint8_t>& bytes, const std::string& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_sys("write dat", "write", path, errno);
    if (n == 0) fail("write dat: write " + decode_lossy(path) + ": failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::optional<std::uint32_t> dat_length(std::uint64_t payload_size) {
  if (payload_size > MAX_PAYLOAD) return std::nullopt;
  std::uint64_t blocks = payload_size == 0 ? 1 : (payload_size + BLOCK_DATA_SIZE - 1) / BLOCK_DATA_SIZE;
  return static_cast<std::uint32_t>(DATA_START + BLOCK_SIZE * blocks);
}

std::vector<std::uint8_t> dat_image(const std::vector<ArchiveRecord>& records) {
  const ArchiveRecord* record = records.empty() ? nullptr : &records.front();
  std::uint32_t length = DATA_START;
  if (record != nullptr) {
    auto fits = dat_length(record->payload.size());
    if (!fits) {
      fail("write dat: a payload of " + std::to_string(record->payload.size()) +
           " bytes does not fit an archive (at most " + std::to_string(MAX_PAYLOAD) + ")");
    }
    length = *fits;
  }

  std::vector<std::uint8_t> image(length, 0);

  std::uint8_t* header = image.data() + HEADER_OFFSET;
  put_u32(header + 0, MAGIC);
  put_u32(header + 4, BLOCK_SIZE);
  put_u32(header + 8, length);
  put_u32(header + 12, 1);
  put_u32(header + 32, DIRECTORY_OFFSET);

  const std::vector<std::uint8_t> node = directory_node(record);
  put_u32(image.data() + DIRECTORY_OFFSET, SECOND_DIRECTORY_BLOCK);
  std::memcpy(image.data() + DIRECTORY_OFFSET + 4, node.data(), BLOCK_DATA_SIZE);
  put_u32(image.data() + SECOND_DIRECTORY_BLOCK, 0);
  std::memcpy(image.data() + SECOND_DIRECTORY_BLOCK + 4, node.data() + BLOCK_DATA_SIZE,
              NODE_SIZE - BLOCK_DATA_SIZE);

  if (record != nullptr) {
    const std::vector<std::uint8_t>& payload = record->payload;
    std::size_t at = DATA_START;
    std::size_t remaining = payload.size();
    const std::uint8_t* next_byte = payload.data();
    do {
      std::size_t chunk = std::min<std::size_t>(remaining, BLOCK_DATA_SIZE);
      put_u32(image.data() + at,
              remaining <= BLOCK_DATA_SIZE ? 0 : static_cast<std::uint32_t>(at + BLOCK_SIZE));
      if (chunk > 0) std::memcpy(image.data() + at + 4, next_byte, chunk);
      next_byte += chunk;
      remaining -= chunk;
      at += BLOCK_SIZE;
    } while (remaining > 0);
  }
  return image;
}

void write_dat(const std::filesystem::path& path, const std::vector<ArchiveRecord>& records) {
  const std::vector<std::uint8_t> image = dat_image(records);
  const std::string& name = path.native();

  int fd;
  do {
    fd = ::open(name.c_str(),
                O_WRONLY | O_CREAT | O_TRUNC |
                    O_CLOEXEC |   // a child started by the other case must not inherit this
                    O_NOFOLLOW,   // never truncate through a link planted under this name
                0666);            // the kernel applies the umask
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail_sys("create dat", "open", name, errno);
  UniqueFd guard(fd);

  write_all(fd, image, name);
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) fail_sys("sync dat", "fsync", name, errno);
}

}  // namespace preflight
