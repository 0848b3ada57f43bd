// An output stream on a descriptor that keeps the first write error: the console
// report goes to standard output, which may be a pipe whose reader has gone or a
// full disk, and a lost report must fail the run.
#pragma once

#include <optional>
#include <ostream>
#include <streambuf>
#include <string>

namespace preflight {

// Bytes wait in a buffer until the stream is flushed (the reports flush after every
// line), then go out with write(2), EINTR retried; on a non-blocking descriptor a full
// pipe is waited out. After the first failed write
// nothing more is written and the stream goes bad. Not for use on two threads.
struct FdBuffer : std::streambuf {
  FdBuffer(int fd, std::string name);

  // "write NAME: DESCRIPTION" for the first failed write, e.g.
  // "write stdout: Broken pipe (os error 32, EPIPE)"; nullopt while all went out.
  const std::optional<std::string>& error() const { return failure; }

  int fd;
  std::string name;  // how error() names the descriptor
  std::string pending;
  std::optional<std::string> failure;

 protected:
  // Waits until the descriptor can take more; false when even that fails.
  bool await_room() const;
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;
};

struct FdOutput {
  FdOutput(int fd, std::string name) : buffer(fd, std::move(name)), stream(&buffer) {}
  FdOutput(const FdOutput&) = delete;
  FdOutput& operator=(const FdOutput&) = delete;

  // Flushes what is pending; the error of the first failed write, if any.
  const std::optional<std::string>& finish();

  FdBuffer buffer;
  std::ostream stream;
};

}  // namespace preflight
