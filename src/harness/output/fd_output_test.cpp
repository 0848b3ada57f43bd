// The console stream: every byte out, or the first write error kept.
#include "fd_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace preflight {
namespace {

struct PipeEnds {
  int read_end = -1;
  int write_end = -1;
  PipeEnds() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read_end = ends[0];
    write_end = ends[1];
  }
  ~PipeEnds() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  PipeEnds(const PipeEnds&) = delete;
  PipeEnds& operator=(const PipeEnds&) = delete;
};

// A parent may leave standard output non-blocking; a reader that is slow to drain
// the pipe must cost time, not the report.
TEST(FdOutput, WaitsOutAFullNonBlockingPipe) {
  PipeEnds pipe;
  ASSERT_EQ(::fcntl(pipe.write_end, F_SETFL, O_NONBLOCK), 0);
  const std::string line(1000, 'x');
  constexpr int LINES = 300;  // several times what the pipe holds
  std::string received;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the pipe fill
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe.read_end, buffer, sizeof buffer)) > 0;) {
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  {
    FdOutput out(pipe.write_end, "stdout");
    for (int i = 0; i < LINES; ++i) out.stream << line << '\n' << std::flush;
    EXPECT_EQ(out.finish(), std::nullopt);
  }
  ::close(pipe.write_end);
  pipe.write_end = -1;
  reader.join();
  EXPECT_EQ(received.size(), LINES * (line.size() + 1));
}

TEST(FdOutput, KeepsTheFirstErrorAndWritesNothingAfterIt) {
  // The reader is gone: EPIPE, SIGPIPE being ignored as the suite ignores it.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  PipeEnds pipe;
  ::close(pipe.read_end);
  pipe.read_end = -1;
  FdOutput out(pipe.write_end, "stdout");
  out.stream << "first\n" << std::flush;
  out.stream << "second\n" << std::flush;
  EXPECT_EQ(out.finish(), "write stdout: Broken pipe (os error 32, EPIPE)");
  EXPECT_FALSE(out.stream.good());
  ::sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
}  // namespace preflight
