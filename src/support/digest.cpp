#include "digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <stdexcept>

#include "files.h"

namespace preflight {

std::string sha256_hex(std::string_view bytes) {
  // Before any other use: OpenSSL would otherwise read its configuration file (and
  // OPENSSL_CONF) on first use. The suite reads none, and a SHA-256 needs none.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // One-shot EVP digest: it has no failure mode for SHA-256 over memory that we
  // could act on, so a failure here is a broken library, not a case failure.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("EVP_Digest(SHA-256) failed");
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  text.reserve(std::size_t{2} * length);
  for (unsigned int i = 0; i < length; ++i) {
    text += HEX[digest[i] >> 4];
    text += HEX[digest[i] & 0x0F];
  }
  return text;
}

std::string sha256_hex_of_file(const std::filesystem::path& path) {
  return sha256_hex(read_file(path, "read for hash"));
}

}  // namespace preflight
