// The baker of reproducible.sh's large-output suite copy: runs the stand-in with its
// own arguments, then, when that baked, adds BIG_OUTPUT_BYTES (default 256 MiB) of a
// fixed pattern to OUT/big.bin. The same bytes every time: a reproducible bake whose
// output is far larger than anything the suite holds in memory.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool write_all(int fd, const char* data, std::size_t size) {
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
  const pid_t child = ::fork();
  if (child < 0) return 2;
  if (child == 0) {
    argv[0] = const_cast<char*>(STANDIN_PATH);
    ::execv(STANDIN_PATH, argv);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
  std::string out;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--out") out = argv[i + 1];
  }
  const char* given = std::getenv("BIG_OUTPUT_BYTES");
  std::uint64_t left = given != nullptr ? std::strtoull(given, nullptr, 10) : std::uint64_t{256} << 20;
  const int fd = ::open((out + "/big.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return 2;
  std::string block(std::size_t{1} << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
  while (left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    if (!write_all(fd, block.data(), n)) return 2;
    left -= n;
  }
  return ::close(fd) == 0 ? 0 : 2;
}
