// A child for the capture stress test: writes BYTES bytes of pattern_byte to each of
// standard output and standard error, switching streams between writes of very
// different sizes, so that a reader draining one pipe before the other blocks it.
//
//   interleaved_writer BYTES
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <unistd.h>

#include "byte_pattern.h"

namespace {

// Sizes well below and well above a pipe's 64 KiB, and the stream of each write in runs
// of either one. The two tables' lengths are coprime, so every size goes to both streams.
constexpr std::size_t CHUNKS[] = {1, 4096, 3, 1 << 20, 7, 65537, 13, 300000, 2, 65536, 511, 2 << 20};
constexpr int STREAMS[] = {1, 1, 2, 2, 2, 1, 2, 1, 1, 1, 2};

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: interleaved_writer BYTES\n", stderr);
    return 2;
  }
  const std::uint64_t total = std::strtoull(argv[1], nullptr, 10);
  std::uint64_t written[3] = {0, 0, 0};
  std::string chunk;
  for (std::uint64_t step = 0; written[1] < total || written[2] < total; ++step) {
    int stream = STREAMS[step % std::size(STREAMS)];
    if (written[stream] == total) stream = 3 - stream;
    const std::uint64_t size =
        std::min<std::uint64_t>(CHUNKS[step % std::size(CHUNKS)], total - written[stream]);
    chunk.resize(size);
    for (std::uint64_t i = 0; i < size; ++i) {
      chunk[i] = static_cast<char>(preflight::pattern_byte(stream, written[stream] + i));
    }
    if (!write_all(stream, reinterpret_cast<const std::uint8_t*>(chunk.data()), size)) {
      // Standard error may be the stream that failed; the exit code still tells.
      return 1;
    }
    written[stream] += size;
  }
  return 0;
}
