// The child of the capture benchmarks: writes N zero bytes to standard output in
// 64 KiB writes, then exits.
//
//   emit_bytes N
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::uint64_t left = std::strtoull(argv[1], nullptr, 10);
  static const char zeros[65536] = {};
  while (left > 0) {
    const ssize_t n = ::write(1, zeros, std::min<std::uint64_t>(left, sizeof zeros));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 1;
    left -= static_cast<std::uint64_t>(n);
  }
  return 0;
}
