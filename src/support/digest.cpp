#include "digest.h"

#include <cerrno>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "check.h"
#include "unique_fd.h"

namespace preflight {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // One-shot EVP digest: it has no failure mode for SHA-256 over memory that we
  // could act on, so a failure here is a broken library, not a case failure.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("EVP_Digest(SHA-256) failed");
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    text += HEX[digest[i] >> 4];
    text += HEX[digest[i] & 0x0F];
  }
  return text;
}

std::string sha256_hex_of_file(const std::filesystem::path& path) {
  const std::string& name = path.native();
  int fd;
  do {
    fd = ::open(name.c_str(),
                O_RDONLY | O_CLOEXEC);  // a child started by the other case must not inherit this
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail_sys("read for hash", "open", name, errno);
  UniqueFd guard(fd);

  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_sys("read for hash", "read", name, errno);
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return sha256_hex(bytes);
}

}  // namespace preflight
