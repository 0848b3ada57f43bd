#include "capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "check.h"

namespace preflight {

namespace {

std::string spill_shown(const Capture& capture) { return "spill file in " + capture.spill_dir; }

// A file with no name in `dir`, open for reading and writing: nothing else can open it
// by a path, and it goes when its last descriptor closes, however the case ends.
// Where the file system has no O_TMPFILE, a file made exclusively and unlinked at once.
// O_CLOEXEC: the other case's baker must not inherit it.
UniqueFd open_spill_file(const std::string& dir, std::string_view context) {
  int fd;
  do {
    fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return UniqueFd(fd);
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    fail_sys(context, "open", "spill file in " + dir, errno);
  }
  std::string name = dir + "/.capture-XXXXXX";
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) fail_sys(context, "mkostemp", name, errno);
  UniqueFd file(fd);
  if (unlink(name.c_str()) != 0) fail_sys(context, "unlink", name, errno);
  return file;
}

void write_all(int fd, std::string_view bytes, const Capture& capture, std::string_view context) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_sys(context, "write", spill_shown(capture), errno);
    if (n == 0) fail_sys(context, "write", spill_shown(capture), EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Fills `buffer` from `offset` on, short only at the end of the file.
std::size_t read_at(const Capture& capture, char* buffer, std::size_t count, std::uint64_t offset,
                    std::string_view context) {
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = pread(capture.spill->fd, buffer + got, count - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_sys(context, "pread", spill_shown(capture), errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

Capture in_memory(std::string bytes) {
  Capture capture;
  capture.size = bytes.size();
  capture.memory = std::move(bytes);
  return capture;
}

void append(Capture& capture, std::string_view bytes, std::string_view context) {
  if (bytes.empty()) return;
  if (!capture.spill && (capture.spill_dir.empty() || capture.memory.size() + bytes.size() <= SPILL_THRESHOLD)) {
    capture.memory.append(bytes);
    capture.size += bytes.size();
    return;
  }
  if (!capture.spill) {
    UniqueFd file = open_spill_file(capture.spill_dir, context);
    write_all(file.fd, capture.memory, capture, context);
    capture.spill = std::make_shared<const UniqueFd>(std::move(file));
    std::string().swap(capture.memory);  // gives the memory back, not just the size
  }
  // Written at once, not gathered: a read from a pipe brings at most its buffer, and
  // the page cache does the gathering.
  write_all(capture.spill->fd, bytes, capture, context);
  capture.size += bytes.size();
}

void for_each_piece(const Capture& capture, const std::function<void(std::string_view)>& each,
                    std::string_view context) {
  if (!capture.spill) {
    each(capture.memory);
    return;
  }
  std::vector<char> buffer(SPILL_READ_CHUNK);
  for (std::uint64_t offset = 0; offset < capture.size;) {
    const std::size_t n = read_at(capture, buffer.data(), buffer.size(), offset, context);
    if (n == 0) break;
    each({buffer.data(), n});
    offset += n;
  }
}

std::string bytes_at(const Capture& capture, std::uint64_t offset, std::size_t count,
                     std::string_view context) {
  if (offset >= capture.size) return "";
  count = static_cast<std::size_t>(std::min<std::uint64_t>(count, capture.size - offset));
  if (!capture.spill) return capture.memory.substr(static_cast<std::size_t>(offset), count);
  std::string bytes(count, '\0');
  bytes.resize(read_at(capture, bytes.data(), count, offset, context));
  return bytes;
}

bool contains(const Capture& capture, std::string_view term, std::string_view context) {
  if (term.empty()) return true;
  if (!capture.spill) return capture.memory.find(term) != std::string::npos;
  // Each window is the last term.size() - 1 bytes of the one before and the next piece,
  // so a match split between two pieces is whole in the second window.
  const std::size_t carry = term.size() - 1;
  std::vector<char> window(carry + SPILL_READ_CHUNK);
  std::size_t held = 0;
  for (std::uint64_t offset = 0; offset < capture.size;) {
    const std::size_t n = read_at(capture, window.data() + held, SPILL_READ_CHUNK, offset, context);
    if (n == 0) break;
    offset += n;
    held += n;
    // memmem: linear in the window whatever the bytes (glibc's two-way search).
    if (memmem(window.data(), held, term.data(), term.size()) != nullptr) return true;
    const std::size_t kept = std::min(carry, held);
    std::memmove(window.data(), window.data() + held - kept, kept);
    held = kept;
  }
  return false;
}

std::string whole_text(const Capture& capture, std::string_view context) {
  if (!capture.spill) return capture.memory;
  return bytes_at(capture, 0, static_cast<std::size_t>(capture.size), context);
}

}  // namespace preflight
