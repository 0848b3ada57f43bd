// The baker of deep_keep.sh's suite copy: leaves in --out a chain DEEP_BAKER_LEVELS
// (default 5,000) directories deep with one file at each level, made by descriptor
// (the deepest paths are longer than one call resolves), then exits 1. So the
// acceptance case fails and, with --artifacts, keeps twice that many entries.
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
  const char* out = nullptr;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--out") == 0) out = argv[i + 1];
  }
  if (out == nullptr) return 2;
  const char* given = std::getenv("DEEP_BAKER_LEVELS");
  const long levels = given != nullptr ? std::strtol(given, nullptr, 10) : 5000;
  int fd = open(out, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (long i = 0; i < levels && fd >= 0; ++i) {
    if (mkdirat(fd, "d", 0755) != 0) return 2;
    const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
    const int file = openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (file < 0 || write(file, "baked\n", 6) != 6) return 2;
    close(file);
  }
  if (fd < 0) return 2;
  close(fd);
  return 1;
}
