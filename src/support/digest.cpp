#include "digest.h"

#include <nettle/sha2.h>

#include <cstdint>

#include "files.h"

namespace preflight {

std::string sha256_hex(std::string_view bytes) {
  // Nettle's context is a plain struct on the stack: no library state to set up, no
  // configuration read, nothing that can fail.
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&context, sizeof digest, digest);

  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  text.reserve(std::size_t{2} * sizeof digest);
  for (const std::uint8_t byte : digest) {
    text += HEX[byte >> 4];
    text += HEX[byte & 0x0F];
  }
  return text;
}

std::string sha256_hex_of_file(const std::filesystem::path& path) {
  return sha256_hex(read_file(path, "read for hash"));
}

}  // namespace preflight
