#include "fd_output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "check.h"

namespace preflight {

FdBuffer::FdBuffer(int fd_, std::string name_) : fd(fd_), name(std::move(name_)) {}

bool FdBuffer::await_room() const {
  pollfd p = {fd, POLLOUT, 0};
  int n;
  do {
    n = ::poll(&p, 1, -1);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

FdBuffer::int_type FdBuffer::overflow(int_type c) {
  if (failure) return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof())) pending += traits_type::to_char_type(c);
  return traits_type::not_eof(c);
}

std::streamsize FdBuffer::xsputn(const char* s, std::streamsize n) {
  if (failure) return 0;
  pending.append(s, static_cast<std::size_t>(n));
  return n;
}

int FdBuffer::sync() {
  if (failure) return -1;
  for (std::size_t done = 0; done < pending.size();) {
    const ssize_t n = ::write(fd, pending.data() + done, pending.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A parent may hand over a non-blocking descriptor (the flag lives in the shared
    // file description): a full pipe is then a wait for room, not a lost report.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && await_room()) continue;
    if (n <= 0) {
      // A zero-byte write of a non-empty buffer is no progress: as good as an error.
      const int err = n < 0 ? errno : EIO;
      failure = "write " + name + ": " + describe_errno(err);
      pending.clear();
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  pending.clear();
  return 0;
}

const std::optional<std::string>& FdOutput::finish() {
  stream.flush();
  return buffer.error();
}

}  // namespace preflight
