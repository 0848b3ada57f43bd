// The baker of large_output.sh's suite copy: prints LOUD_BAKER_BYTES (default 1 GiB)
// of text lines on standard output in 64 KiB writes, then the rejection's term and id
// on the last line, and exits 1. So the rejection case passes only by finding the
// term at the very end, and the acceptance case fails quoting the whole stream.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

bool write_all(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(1, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main() {
  const char* given = std::getenv("LOUD_BAKER_BYTES");
  std::uint64_t left = given != nullptr ? std::strtoull(given, nullptr, 10) : std::uint64_t{1} << 30;
  std::string block;
  while (block.size() < 65536) block += "baking landblock 0xA9B4: cell 0x0100 of 0xFFFF, nothing to say\n";
  block.resize(65536);
  while (left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    if (!write_all(block.data(), n)) return 2;
    left -= n;
  }
  const std::string last = "\npre-flight: modder-allocated record id 0x01FF0001\n";
  return write_all(last.data(), last.size()) ? 1 : 2;
}
