// The floor of large_output.sh: reads standard input to its end in 64 KiB reads, as
// the suite reads a baker's pipe, and keeps nothing.
#include <cerrno>
#include <unistd.h>

int main() {
  static char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;
    if (n == 0) return 0;
  }
}
