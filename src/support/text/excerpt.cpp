#include "excerpt.h"

#include "utf8.h"

namespace preflight {

namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where a head of at most `head` bytes ends: back to where a UTF-8 sequence begins, when
// that is at most 3 bytes back. `start` holds the first head + 1 bytes (or all of them).
std::size_t head_end(std::string_view start, std::size_t head) {
  std::size_t end = head;
  for (int back = 0; back < 3 && end > 0 && end < start.size() && continuation(start[end]); ++back) --end;
  return end;
}

// How many of the first bytes of `end` (the last bytes of the whole) to skip so that
// the tail begins where a UTF-8 sequence does, when that is at most 3 bytes on.
std::size_t tail_skip(std::string_view end) {
  std::size_t skip = 0;
  while (skip < 3 && skip < end.size() && continuation(end[skip])) ++skip;
  return skip;
}

}  // namespace

std::string left_out_note(std::uint64_t left_out, std::uint64_t total, std::string_view where,
                          bool whole_kept) {
  std::string note = "\n[... " + std::to_string(left_out) + " of " + std::to_string(total) + " bytes left out";
  if (!where.empty()) {
    note += whole_kept ? "; the whole is kept in " : "; its first and last parts are kept in ";
    note += where;
  }
  return note + " ...]\n";
}

std::string quoted_stream(const Capture& stream, std::string_view where, std::string_view context,
                          const ExcerptBounds& bounds) {
  if (stream.size <= bounds.whole_max) return decode_lossy(whole_text(stream, context));
  std::string head = bytes_at(stream, 0, bounds.head + 1, context);
  head.resize(head_end(head, bounds.head));
  const std::uint64_t tail_from = stream.size - bounds.tail;
  std::string tail = bytes_at(stream, tail_from, bounds.tail, context);
  const std::size_t skip = tail_skip(tail);
  tail.erase(0, skip);
  const std::uint64_t left_out = tail_from + skip - head.size();
  return decode_lossy(head) + left_out_note(left_out, stream.size, where, kept_span(stream).left_out == 0) +
         decode_lossy(tail);
}

std::string shown_path(std::string_view path) {
  if (path.size() <= PATH_SHOWN_MAX) return std::string(path);
  constexpr std::size_t HALF = PATH_SHOWN_MAX / 2;
  return std::string(path.substr(0, HALF)) + "/[... " + std::to_string(path.size() - 2 * HALF) +
         " bytes left out ...]/" + std::string(path.substr(path.size() - HALF));
}

std::string quoted_text(std::string_view text, std::string_view where, const ExcerptBounds& bounds) {
  if (text.size() <= bounds.whole_max) return std::string(text);
  const std::size_t head = head_end(text, bounds.head);
  const std::size_t tail = text.size() - bounds.tail + tail_skip(text.substr(text.size() - bounds.tail));
  return std::string(text.substr(0, head)) + left_out_note(tail - head, text.size(), where) +
         std::string(text.substr(tail));
}

}  // namespace preflight
