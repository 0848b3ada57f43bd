#include "capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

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

// `shown` names the file in the message of a failed write.
void write_all(int fd, std::string_view bytes, std::string_view context, const std::string& shown) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail_sys(context, "write", shown, n < 0 ? errno : EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void pwrite_all(int fd, std::string_view bytes, std::uint64_t offset, std::string_view context,
                const std::string& shown) {
  while (!bytes.empty()) {
    const ssize_t n = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail_sys(context, "write", shown, n < 0 ? errno : EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
}

// A piece of the stream in the spill file: `length` bytes at file offset `at`.
struct FilePiece {
  std::uint64_t at;
  std::uint64_t length;
};

// Where the stream's bytes [from, to) are in the spill file (kept_head, then the ring),
// in order: at most three pieces. The bytes must be ones the file holds.
std::vector<FilePiece> file_pieces(const Capture& capture, std::uint64_t from, std::uint64_t to) {
  const std::uint64_t head = kept_head(capture.keep_max);
  const std::uint64_t ring = capture.keep_max - head;
  std::vector<FilePiece> pieces;
  if (from < head) {
    const std::uint64_t end = std::min(to, head);
    pieces.push_back({from, end - from});
    from = end;
  }
  while (from < to) {
    const std::uint64_t slot = (from - head) % ring;
    const std::uint64_t n = std::min(to - from, ring - slot);
    pieces.push_back({head + slot, n});
    from += n;
  }
  return pieces;
}

// Writes the stream's bytes `bytes`, which begin at its offset `offset`, where the spill
// file keeps them: what falls in its head at the same offset, the rest into the ring,
// of which only the last bytes that fit it matter.
void spill_write(const Capture& capture, std::string_view bytes, std::uint64_t offset,
                 std::string_view context) {
  const std::uint64_t head = kept_head(capture.keep_max);
  const std::uint64_t ring = capture.keep_max - head;
  if (offset < head) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), head - offset));
    pwrite_all(capture.spill->fd, bytes.substr(0, n), offset, context, spill_shown(capture));
    bytes.remove_prefix(n);
    offset += n;
  }
  if (bytes.empty() || ring == 0) return;
  if (bytes.size() > ring) {
    offset += bytes.size() - ring;
    bytes.remove_prefix(static_cast<std::size_t>(bytes.size() - ring));
  }
  for (const FilePiece& piece : file_pieces(capture, offset, offset + bytes.size())) {
    pwrite_all(capture.spill->fd, bytes.substr(0, piece.length), piece.at, context, spill_shown(capture));
    bytes.remove_prefix(piece.length);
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

bool found_in(std::string_view text, std::string_view term) {
  // memmem: linear in the text whatever the bytes (glibc's two-way search).
  return memmem(text.data(), text.size(), term.data(), term.size()) != nullptr;
}

// Looks for the watched terms not yet seen in `bytes`, and in where they meet the
// bytes before them, then moves `edge` on.
void watch(Capture& capture, std::string_view bytes) {
  std::size_t longest = 0;
  for (std::size_t i = 0; i < capture.watched.size(); ++i) {
    const std::string& term = capture.watched[i];
    longest = std::max(longest, term.size());
    if (capture.seen[i] || term.empty()) continue;
    // The seam: the last term.size() - 1 bytes before, the first term.size() - 1 now.
    const std::size_t before = std::min(capture.edge.size(), term.size() - 1);
    const std::string seam = capture.edge.substr(capture.edge.size() - before) +
                             std::string(bytes.substr(0, term.size() - 1));
    capture.seen[i] = found_in(bytes, term) || found_in(seam, term);
  }
  if (longest <= 1) return;
  const std::size_t keep = longest - 1;
  if (bytes.size() >= keep) {
    capture.edge.assign(bytes.substr(bytes.size() - keep));
  } else {
    capture.edge += bytes;
    if (capture.edge.size() > keep) capture.edge.erase(0, capture.edge.size() - keep);
  }
}

// Adds `bytes` to the ring of the last KEPT_TAIL bytes.
void add_to_ring(Capture& capture, std::string_view bytes) {
  if (bytes.size() >= KEPT_TAIL) {
    capture.ring.assign(bytes.substr(bytes.size() - KEPT_TAIL));
    capture.ring_start = 0;
    return;
  }
  const std::size_t room = KEPT_TAIL - capture.ring.size();
  const std::size_t grow = std::min(room, bytes.size());
  capture.ring.append(bytes.substr(0, grow));
  bytes.remove_prefix(grow);
  // Full: overwrite the oldest bytes, wrapping at the end.
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), KEPT_TAIL - capture.ring_start);
    capture.ring.replace(capture.ring_start, n, bytes.substr(0, n));
    capture.ring_start = (capture.ring_start + n) % KEPT_TAIL;
    bytes.remove_prefix(n);
  }
}

// The ring's bytes, oldest first.
std::string ring_text(const Capture& capture) {
  return capture.ring.substr(capture.ring_start) + capture.ring.substr(0, capture.ring_start);
}

void fail_cut(std::string_view context) { fail(std::string(context) + ": the stream was not kept whole"); }

}  // namespace

Capture in_memory(std::string bytes) {
  Capture capture;
  capture.size = bytes.size();
  capture.memory = std::move(bytes);
  return capture;
}

Capture spilling(std::string dir, std::vector<std::string> watched, std::uint64_t keep_max) {
  Capture capture;
  capture.mode = CaptureMode::Spilling;
  capture.spill_dir = std::move(dir);
  capture.keep_max = keep_max;
  capture.seen.assign(watched.size(), false);
  capture.watched = std::move(watched);
  return capture;
}

Capture head_and_tail(std::vector<std::string> watched) {
  Capture capture;
  capture.mode = CaptureMode::HeadAndTail;
  capture.seen.assign(watched.size(), false);
  capture.watched = std::move(watched);
  return capture;
}

bool whole(const Capture& capture) {
  switch (capture.mode) {
    case CaptureMode::InMemory:
      return true;
    case CaptureMode::HeadAndTail:
      return capture.size <= SPILL_THRESHOLD;
    case CaptureMode::Spilling:
      break;
  }
  return capture.size <= SPILL_THRESHOLD || capture.size <= capture.keep_max;
}

KeptSpan kept_span(const Capture& capture) {
  if (capture.mode != CaptureMode::Spilling || capture.size <= capture.keep_max) return {capture.size, 0, 0};
  const std::uint64_t head = kept_head(capture.keep_max);
  const std::uint64_t tail = capture.keep_max - head;
  return {head, tail, capture.size - head - tail};
}

void append(Capture& capture, std::string_view bytes, std::string_view context) {
  if (bytes.empty()) return;
  if (!capture.watched.empty()) watch(capture, bytes);
  const std::uint64_t before = capture.size;
  capture.size += bytes.size();
  if (capture.mode == CaptureMode::InMemory || capture.size <= SPILL_THRESHOLD) {
    capture.memory.append(bytes);
    return;
  }
  if (capture.mode == CaptureMode::Spilling) {
    // Before the memory below moves on: what it held so far goes first.
    if (!capture.spill) {
      capture.spill = std::make_shared<const UniqueFd>(open_spill_file(capture.spill_dir, context));
      spill_write(capture, capture.memory, 0, context);
    }
    // Written at once, not gathered: a read from a pipe brings at most its buffer, and
    // the page cache does the gathering.
    spill_write(capture, bytes, before, context);
  }
  // The head fills up to the threshold; everything goes through the ring, whose bytes
  // a message reads only once the stream is past the threshold. The ring starts with
  // the head's last bytes as the stream first goes past it, also when a read ended
  // exactly at the threshold.
  if (before <= SPILL_THRESHOLD) {
    const std::size_t head = SPILL_THRESHOLD - static_cast<std::size_t>(before);
    capture.memory.append(bytes.substr(0, head));
    add_to_ring(capture, capture.memory.size() > KEPT_TAIL
                             ? std::string_view(capture.memory).substr(capture.memory.size() - KEPT_TAIL)
                             : std::string_view(capture.memory));
    bytes.remove_prefix(head);
  }
  add_to_ring(capture, bytes);
}

void for_each_piece(const Capture& capture, const std::function<void(std::string_view)>& each,
                    std::string_view context) {
  if (!whole(capture)) fail_cut(context);
  if (!capture.spill) {
    each(capture.memory);
    return;
  }
  // Whole: the ring has not wrapped, so the file is the stream at its own offsets.
  std::string buffer(SPILL_READ_CHUNK, '\0');
  for (std::uint64_t offset = 0; offset < capture.size;) {
    const std::size_t n = read_at(capture, buffer.data(), buffer.size(), offset, context);
    if (n == 0) break;
    each({buffer.data(), n});
    offset += n;
  }
}

void write_range(const Capture& capture, std::uint64_t from, std::uint64_t to, int fd,
                 std::string_view context, const std::string& shown) {
  to = std::min(to, capture.size);
  if (from >= to) return;
  if (!capture.spill) {
    write_all(fd, bytes_at(capture, from, static_cast<std::size_t>(to - from), context), context, shown);
    return;
  }
  const KeptSpan span = kept_span(capture);
  if (from < capture.size - span.tail && to > span.head) fail_cut(context);
  for (const FilePiece& piece : file_pieces(capture, from, to)) {
    auto offset = static_cast<loff_t>(piece.at);
    const auto end = static_cast<loff_t>(piece.at + piece.length);
    while (offset < end) {
      const ssize_t n = copy_file_range(capture.spill->fd, &offset, fd, nullptr,
                                        static_cast<std::size_t>(end - offset), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) continue;
      if (n == 0) fail_sys(context, "copy_file_range", shown, EIO);  // the spill file shrank
      // Not between these two files (another file system on an old kernel, a file
      // system without it): the rest piece by piece.
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        fail_sys(context, "copy_file_range", shown, errno);
      }
      std::string buffer(SPILL_READ_CHUNK, '\0');
      while (offset < end) {
        const std::size_t want = static_cast<std::size_t>(std::min<loff_t>(end - offset, SPILL_READ_CHUNK));
        const std::size_t got = read_at(capture, buffer.data(), want, static_cast<std::uint64_t>(offset), context);
        if (got == 0) fail_sys(context, "pread", spill_shown(capture), EIO);
        write_all(fd, {buffer.data(), got}, context, shown);
        offset += static_cast<loff_t>(got);
      }
    }
  }
}

std::string bytes_at(const Capture& capture, std::uint64_t offset, std::size_t count,
                     std::string_view context) {
  if (offset >= capture.size) return "";
  count = static_cast<std::size_t>(std::min<std::uint64_t>(count, capture.size - offset));
  if (offset + count <= capture.memory.size()) return capture.memory.substr(static_cast<std::size_t>(offset), count);
  const std::uint64_t ring_from = capture.size - capture.ring.size();
  if (capture.size > SPILL_THRESHOLD && offset >= ring_from) {
    return ring_text(capture).substr(static_cast<std::size_t>(offset - ring_from), count);
  }
  const KeptSpan span = kept_span(capture);
  if (!capture.spill || (offset < capture.size - span.tail && offset + count > span.head)) fail_cut(context);
  std::string bytes(count, '\0');
  std::size_t got = 0;
  for (const FilePiece& piece : file_pieces(capture, offset, offset + count)) {
    const std::size_t n = read_at(capture, bytes.data() + got, static_cast<std::size_t>(piece.length), piece.at, context);
    got += n;
    if (n < piece.length) break;
  }
  bytes.resize(got);
  return bytes;
}

bool contains(const Capture& capture, std::string_view term, std::string_view context) {
  for (std::size_t i = 0; i < capture.watched.size(); ++i) {
    if (capture.watched[i] == term) return capture.seen[i];
  }
  if (term.empty()) return true;
  if (!whole(capture)) fail_cut(context);
  if (!capture.spill) return found_in(capture.memory, term);
  // Each window is the last term.size() - 1 bytes of the one before and the next piece,
  // so a match split between two pieces is whole in the second window.
  const std::size_t carry = term.size() - 1;
  std::string window(carry + SPILL_READ_CHUNK, '\0');
  std::size_t held = 0;
  for (std::uint64_t offset = 0; offset < capture.size;) {
    const std::size_t n = read_at(capture, window.data() + held, SPILL_READ_CHUNK, offset, context);
    if (n == 0) break;
    offset += n;
    held += n;
    if (found_in({window.data(), held}, term)) return true;
    const std::size_t kept = std::min(carry, held);
    std::memmove(window.data(), window.data() + held - kept, kept);
    held = kept;
  }
  return false;
}

std::string whole_text(const Capture& capture, std::string_view context) {
  if (!whole(capture)) fail_cut(context);
  if (!capture.spill) return capture.memory;
  return bytes_at(capture, 0, static_cast<std::size_t>(capture.size), context);
}

}  // namespace preflight
