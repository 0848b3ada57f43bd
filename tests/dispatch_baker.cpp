// A test-only baker: execs the script that RIDGECAST_TEST_BAKER names, with the
// arguments it was given. The suite copy under test has this as its compiled-in
// baker, so each test chooses the baker's behaviour without rebuilding the suite.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int main(int, char** argv) {
  const char* script = std::getenv("RIDGECAST_TEST_BAKER");
  if (script == nullptr || *script == '\0') {
    std::fputs("dispatch_baker: RIDGECAST_TEST_BAKER is not set\n", stderr);
    return 125;
  }
  argv[0] = const_cast<char*>(script);
  ::execv(script, argv);
  std::fprintf(stderr, "dispatch_baker: execv %s: %s\n", script, std::strerror(errno));
  return 126;
}
